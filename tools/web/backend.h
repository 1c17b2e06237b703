// The gateway's side of the dova3s server: connections for listings, and
// open files that responses stream from. Every method may be called from
// any HTTP thread at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"

// One open file, read by one response at a time.
class media_file {
 public:
  virtual ~media_file() = default;
  // The size the server gave when the file was opened.
  virtual uint64_t size() const = 0;
  // Up to n bytes at off into buf, fewer only at the end of the file.
  virtual client_err read(char* buf, size_t n, uint64_t off, size_t* got) = 0;
};

class backend {
 public:
  backend(const std::string& host, int port, const client_options& opt);
  ~backend();
  backend(const backend&) = delete;
  backend& operator=(const backend&) = delete;

  // f with a connection that has shaken hands, made when none is idle; the
  // connection goes back to the idle ones afterwards.
  client_err with_conn(const std::function<client_err(client_conn&)>& f);
  // The file of identifier id (OpenFile with {"FullName":id}, then Size).
  client_err open(const std::string& id, std::unique_ptr<media_file>* out);
  // The same with the record a listing gave (OpenFile sends it as it is).
  client_err open_record(const file_record& rec, std::unique_ptr<media_file>* out);

  std::string peer() const { return host_ + ":" + std::to_string(port_); }

 private:
  client_err take(std::unique_ptr<client_conn>* out);
  void give(std::unique_ptr<client_conn> c);

  const std::string host_;
  const int port_;
  const client_options opt_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<client_conn>> idle_;
  struct reader_state;
  std::unique_ptr<reader_state> reader_;
};
