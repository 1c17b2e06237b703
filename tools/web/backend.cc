/*
 * Builds the gateway's one connection pool from fixed limits and the client's options, then opens
 * files through it, wrapping each in a media_file that the caller owns.
 */
#include "web/backend.h"

// Static because the constructor calls it to initialise pool_, before the object is complete;
// wait_ms reuses the client's read timeout.
pool_options backend::options(const std::string& host, int port, const client_options& opt) {
  pool_options po;
  po.host = host;
  po.port = port;
  po.opt = opt;
  po.conns = kServerConns;
  po.wait_ms = opt.read_ms;
  po.file_window = kResponseWindow;
  po.pool_window = kGatewayWindow;
  po.spare = kServerSpare;
  return po;
}

backend::backend(const std::string& host, int port, const client_options& opt)
    : pool_(options(host, port, opt)) {}

// On an error *out keeps whatever it held before, so check the result first.
client_err backend::open(const std::string& id, std::unique_ptr<media_file>* out) {
  std::unique_ptr<remote_file> f;
  client_err e = remote_file::open_id(&pool_, id, &f);
  if (e.ok()) *out = std::make_unique<media_file>(std::move(f));
  return e;
}

client_err backend::open_record(const file_record& rec, std::unique_ptr<media_file>* out) {
  std::unique_ptr<remote_file> f;
  client_err e = remote_file::open(&pool_, rec, &f);
  if (e.ok()) *out = std::make_unique<media_file>(std::move(f));
  return e;
}
