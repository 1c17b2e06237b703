// The gateway's side of the dova3s server: the shared reader's connection
// pool for listings, and open files that responses stream from. Every
// method may be called from any HTTP thread at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "client.h"
#include "reader.h"

// dova3s connections of the gateway: under the server's default cap per
// peer (16), so a player on the gateway's machine still gets in.
constexpr int kServerConns = 12;
// Of those, kept connected and idle beside the ones in use: a player that
// seeks opens the next response while the last one still holds its
// connection, and a connect and HandShake would cost it two round trips.
constexpr int kServerSpare = 2;
// Read-ahead memory of one response, and of all together.
constexpr size_t kResponseWindow = 8u << 20;
constexpr int64_t kGatewayWindow = 96 << 20;

// One open file, read by one response: its own read-ahead window, so a
// player's parallel ranges never wait for each other.
class media_file {
 public:
  explicit media_file(std::unique_ptr<remote_file> f) : f_(std::move(f)) {}
  // The size the server gave when the file was opened.
  uint64_t size() const { return f_->size(); }
  // Up to n bytes at off into buf, fewer only at the end of the file.
  client_err read(char* buf, size_t n, uint64_t off, size_t* got) {
    return f_->read(buf, n, off, got);
  }

 private:
  std::unique_ptr<remote_file> f_;
};

class backend {
 public:
  backend(const std::string& host, int port, const client_options& opt);
  backend(const backend&) = delete;
  backend& operator=(const backend&) = delete;

  // f with a pooled connection no open file needs meanwhile.
  client_err with_conn(const std::function<client_err(client_conn&)>& f) { return pool_.run(f); }
  // The file of identifier id (OpenFile with {"FullName":id}, then Size).
  client_err open(const std::string& id, std::unique_ptr<media_file>* out);
  // The same with the record a listing gave (OpenFile sends it as it is).
  client_err open_record(const file_record& rec, std::unique_ptr<media_file>* out);

 private:
  static pool_options options(const std::string& host, int port, const client_options& opt);
  conn_pool pool_;
};
