// Requests that share one send, so that a pooled connection can serve
// another file without waiting a round trip first.
#include <stdio.h>

#include "client.h"
#include "plat.h"
#include "proto.h"

client_err client_conn::send_open_seek_read(const std::string& json, uint64_t expect, uint64_t pos,
                                            uint32_t n) {
  if (n > opt_.max_read)
    return client_error(client_fault::too_large,
                        "a block of " + std::to_string(n) + " bytes is more than max_read");
  // The file open before does not matter any more: a reconnect on the way
  // must not reopen it (and fail if that one changed).
  if (pending_ == 0) {
    open_json_.clear();
    open_size_ = 0;
    stale_.clear();
  }
  client_err e = before_request("OpenFile", pending_ == 0);
  if (!e.ok()) return e;
  const size_t w = PROTO_WORD;
  std::string b(w + w + json.size() + w + w + PROTO_SEEKREAD, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(b.data());
  proto_action_put(p, ACT_OPENFILE, opt_.little);
  proto_string_head(p + w, static_cast<uint32_t>(json.size()));
  json.copy(b.data() + 2 * w, json.size());
  p += 2 * w + json.size();
  proto_action_put(p, ACT_SIZE, opt_.little);
  proto_action_put(p + w, ACT_SEEKREAD, opt_.little);
  proto_seekread_put(p + 2 * w, n, pos);
  // A reconnect from here on opens this file and expects this size.
  open_json_ = json;
  open_size_ = expect;
  stale_.clear();
  reopen_due_ = false;  // this send opens it
  if (!(e = send_bytes(b.data(), b.size(), "OpenFile")).ok()) return e;
  ++pending_;
  return {};
}

client_err client_conn::recv_open_size(uint64_t expect) {
  unsigned char b[8];
  client_err e = recv_bytes(b, 8, "Size", true, plat_monotonic_ms() + options().read_ms);
  if (!e.ok()) return e;
  const uint64_t got = be64_get(b);
  if (got == expect) return {};
  stale_ = "the file open on " + peer_ + " changed (" + std::to_string(expect) + " bytes, now " +
           std::to_string(got) + "); open it again";
  return fail(client_error(client_fault::changed, stale_));
}

client_err client_conn::open_sizes(const std::vector<std::string>& jsons,
                                   std::vector<uint64_t>* sizes) {
  sizes->clear();
  if (jsons.empty()) return {};
  client_err e = begin_open();
  if (!e.ok()) return e;
  const size_t w = PROTO_WORD;
  std::string b;
  for (const std::string& json : jsons) {
    size_t at = b.size();
    b.resize(at + 3 * w + json.size());
    unsigned char* p = reinterpret_cast<unsigned char*>(b.data() + at);
    proto_action_put(p, ACT_OPENFILE, opt_.little);
    proto_string_head(p + w, static_cast<uint32_t>(json.size()));
    json.copy(b.data() + at + 2 * w, json.size());
    proto_action_put(p + 2 * w + json.size(), ACT_SIZE, opt_.little);
  }
  if (!(e = send_bytes(b.data(), b.size(), "OpenFile")).ok()) return e;
  for (size_t i = 0; i < jsons.size(); ++i) {
    uint64_t n = 0;
    // A refused size leaves replies unread: the connection cannot go on.
    if (!(e = recv_size(&n)).ok()) return fail(e);
    sizes->push_back(n);
  }
  open_json_ = jsons.back();
  open_size_ = sizes->back();
  return {};
}
