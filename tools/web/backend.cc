#include "web/backend.h"

#include <algorithm>

namespace {

// Listing connections kept between requests; more are made when requests
// overlap, and closed afterwards.
constexpr size_t kIdleKept = 4;

class conn_file : public media_file {
 public:
  conn_file(std::unique_ptr<client_conn> c, uint64_t size) : c_(std::move(c)), size_(size) {}
  uint64_t size() const override { return size_; }
  client_err read(char* buf, size_t n, uint64_t off, size_t* got) override {
    if (off >= size_) return *got = 0, client_err{};
    uint64_t want = std::min<uint64_t>({n, size_ - off, c_->options().max_read});
    client_err e = c_->seek_read(off, buf, static_cast<uint32_t>(want));
    if (e.ok()) *got = want;
    return e;
  }

 private:
  std::unique_ptr<client_conn> c_;
  uint64_t size_;
};

}  // namespace

struct backend::reader_state {};

backend::backend(const std::string& host, int port, const client_options& opt)
    : host_(host), port_(port), opt_(opt) {}

backend::~backend() = default;

client_err backend::take(std::unique_ptr<client_conn>* out) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      *out = std::move(idle_.back());
      idle_.pop_back();
      return {};
    }
  }
  auto c = std::make_unique<client_conn>();
  client_err e = c->connect(host_, port_, opt_);
  handshake_info hi;
  if (e.ok()) e = c->handshake(&hi);
  if (!e.ok()) return e;
  *out = std::move(c);
  return {};
}

void backend::give(std::unique_ptr<client_conn> c) {
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < kIdleKept) idle_.push_back(std::move(c));
}

client_err backend::with_conn(const std::function<client_err(client_conn&)>& f) {
  std::unique_ptr<client_conn> c;
  client_err e = take(&c);
  if (!e.ok()) return e;
  e = f(*c);
  give(std::move(c));
  return e;
}

client_err backend::open(const std::string& id, std::unique_ptr<media_file>* out) {
  file_record rec;
  rec.full_name = id;
  return open_record(rec, out);
}

client_err backend::open_record(const file_record& rec, std::unique_ptr<media_file>* out) {
  std::unique_ptr<client_conn> c;
  client_err e = take(&c);
  if (!e.ok()) return e;
  uint64_t size = 0;
  if (!(e = c->open_file(rec, &size)).ok()) return e;
  *out = std::make_unique<conn_file>(std::move(c), size);
  return {};
}
