// dova3s-get: browses a server and downloads its files and subtitles.
// Every byte of the protocol is the client core's; this file turns its
// results into commands, messages and exit codes.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "client.h"
#include "local_file.h"
#include "options.h"
#include "pipeline.h"
#include "progress.h"

#ifndef DOVA3S_VERSION_TEXT
#define DOVA3S_VERSION_TEXT "0"
#endif

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void catch_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;  // no SA_RESTART: a wait ends, and the core sees g_stop
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed standard output is a write error, not death
}

int failed(const std::string& msg) {
  fprintf(stderr, "dova3s-get: %s\n", msg.c_str());
  return kFailed;
}

// Names from the server shown on a terminal: no control bytes reach it.
std::string printable(const std::string& s) {
  std::string o = s;
  for (char& c : o)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return o;
}

std::string quoted(const std::string& s) { return "\"" + printable(s) + "\""; }

struct session {
  const get_options& o;
  client_conn c;

  client_err start() {
    client_options co;
    co.connect_ms = std::min(o.timeout_ms, 10000);
    co.read_ms = o.timeout_ms;
    co.little = o.little;
    co.max_read = o.max_read;
    co.cancel = &g_stop;
    client_err e = c.connect(o.host, o.port, co);
    if (!e.ok()) return e;
    handshake_info hi;
    return c.handshake(&hi);
  }

  // The record of file id, from its folder's listing (or, for an id without
  // "/", the file roots in Files).
  client_err find(const std::string& id, file_record* out) {
    size_t slash = id.rfind('/');
    std::vector<file_record> recs;
    client_err e =
        slash == std::string::npos ? c.files(&recs) : c.open_folder(id.substr(0, slash), &recs);
    if (!e.ok()) return e;
    for (file_record& r : recs) {
      if (r.full_name == id) {
        *out = std::move(r);
        return {};
      }
    }
    std::vector<folder_record> dirs;
    std::string parent = slash == std::string::npos ? "" : id.substr(0, slash);
    if (c.sub_folders(parent, &dirs).ok()) {
      for (const folder_record& d : dirs) {
        if (d.full_name == id) {
          return client_error(client_fault::not_found, quoted(id) + " on " + c.peer() +
                                                           " is a folder; ls " + printable(id) +
                                                           " shows what it holds");
        }
      }
    }
    return client_error(
        client_fault::not_found,
        "no file " + quoted(id) + " on " + c.peer() + ": " +
            (slash == std::string::npos ? std::string("no root file has that name")
                                        : "its folder " + quoted(parent) + " lists none") +
            " (ls shows the identifiers)");
  }
};

// ---- ls ----

int cmd_ls(session& s) {
  const get_options& o = s.o;
  std::vector<folder_record> dirs;
  std::vector<file_record> files;
  std::string ddoc, fdoc;
  client_err e = o.id.empty() ? s.c.folders(&dirs, &ddoc) : s.c.sub_folders(o.id, &dirs, &ddoc);
  if (e.ok() && !o.id.empty()) e = s.c.open_folder(o.id, &files, &fdoc);
  if (!e.ok()) return failed("ls " + printable(o.id.empty() ? "(roots)" : o.id) + ": " + e.message);
  if (o.json) {
    printf("%s\n", ddoc.c_str());
    if (!o.id.empty()) printf("%s\n", fdoc.c_str());
    return fflush(stdout) == 0 ? kOk : kFailed;
  }
  std::vector<uint64_t> sizes(files.size(), 0);
  if (o.long_list) {
    for (size_t i = 0; i < files.size(); ++i) {
      e = s.c.open_file(files[i], &sizes[i]);
      if (!e.ok()) return failed("ls -l " + printable(o.id) + ": " + e.message);
    }
  }
  size_t w = 4;
  for (const auto& d : dirs) w = std::max(w, printable(d.name).size());
  for (const auto& f : files) w = std::max(w, printable(f.name).size());
  w = std::min<size_t>(w, 48);
  for (const auto& d : dirs) {
    if (o.long_list)
      printf("folder  %14s  %-*s  %s\n", "-", static_cast<int>(w), printable(d.name).c_str(),
             printable(d.full_name).c_str());
    else
      printf("folder  %-*s  %s\n", static_cast<int>(w), printable(d.name).c_str(),
             printable(d.full_name).c_str());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const file_record& f = files[i];
    if (o.long_list)
      printf("file    %14llu  %-*s  %s\n", static_cast<unsigned long long>(sizes[i]),
             static_cast<int>(w), printable(f.name).c_str(), printable(f.full_name).c_str());
    else
      printf("file    %-*s  %s\n", static_cast<int>(w), printable(f.name).c_str(),
             printable(f.full_name).c_str());
  }
  if (dirs.empty() && files.empty())
    fprintf(stderr, "dova3s-get: %s lists nothing under %s: no such folder, or an empty one\n",
            s.c.peer().c_str(), o.id.empty() ? "its roots" : quoted(o.id).c_str());
  return fflush(stdout) == 0 ? kOk : kFailed;
}

// ---- get ----

int cmd_get(session& s) {
  const get_options& o = s.o;
  const std::string where = "get " + printable(o.id);
  file_record rec;
  client_err e = s.find(o.id, &rec);
  if (!e.ok()) return failed(where + ": " + e.message);
  std::string path = o.out;
  if (path.empty() && !safe_local_name(rec.name, &path))
    return failed(where + ": the server's name " + quoted(rec.name) +
                  " cannot be a file name; choose one with -o");
  uint64_t size = 0;
  const int64_t asked_us = monotonic_us();
  e = s.c.open_file(rec, &size);
  if (!e.ok()) return failed(where + ": " + e.message);
  pipeline_depth depth(o.block, monotonic_us() - asked_us);

  download_target out;
  uint64_t pos = 0;
  std::string why;
  if (!out.open(path, o.resume, size, &pos, &why)) return failed(where + ": " + why);
  if (out.complete_already()) {
    if (!o.silent)
      fprintf(stderr, "%s is complete already (%llu bytes); nothing to fetch\n", path.c_str(),
              static_cast<unsigned long long>(size));
    return kOk;
  }
  const uint64_t first = pos;
  progress_line bar(!o.silent && isatty(STDERR_FILENO), pos, size);
  std::vector<char> buf(std::min<uint64_t>(o.block, std::max<uint64_t>(size, 1)));
  auto keep = [&](const std::string& msg) {
    bar.finish();
    std::string m = where + ": " + msg;
    if (!out.is_stream() && pos > 0)
      m += "; kept " + std::to_string(pos) + " bytes in " + out.part() +
           " (the same command with -C continues)";
    return failed(m);
  };
  // Requests in flight to cover the wire's round trip: the server sends the
  // next blocks while this one is written out.
  uint64_t asked = pos;
  auto ask = [&]() {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), size - asked));
    client_err r = s.c.send_seek_read(asked, n);
    if (r.ok()) asked += n;
    return r;
  };
  while (pos < size) {
    if (g_stop) return keep("interrupted");
    while (asked < size && s.c.pending_blocks() < depth.depth())
      if (!(e = ask()).ok()) return keep(e.message);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), size - pos));
    e = s.c.recv_block(buf.data(), n);
    if (!e.ok()) return keep(e.message);
    depth.received(n, monotonic_us());
    if (asked < size && !(e = ask()).ok()) return keep(e.message);
    if (!out.write(buf.data(), n, &why)) return keep(why);
    pos += n;
    bar.update(pos);
  }
  bar.finish();
  if (!out.commit(&why)) return keep(why);
  s.c.end();
  if (!o.silent) {
    std::string from = first > 0 ? ", continued from byte " + std::to_string(first) : "";
    std::string to = path == "-" ? "standard output" : path;
    fprintf(stderr, "saved %s from %s to %s (%s, %llu bytes%s)\n", quoted(o.id).c_str(),
            s.c.peer().c_str(), to.c_str(), human_bytes(size).c_str(),
            static_cast<unsigned long long>(size), from.c_str());
    if (size == 0)
      fprintf(stderr,
              "note: the server reports 0 bytes: the file is empty, or the server could not "
              "open it\n");
  }
  return kOk;
}

// ---- subs ----

int cmd_subs(session& s) {
  const get_options& o = s.o;
  const std::string where = "subs " + printable(o.id);
  file_record rec;
  client_err e = s.find(o.id, &rec);
  if (!e.ok()) return failed(where + ": " + e.message);
  std::vector<subtitle_file> subs;
  e = s.c.subtitles(rec, &subs);
  if (!e.ok()) return failed(where + ": " + e.message);
  int status = kOk;
  for (const subtitle_file& sf : subs) {
    std::string name;
    if (!safe_local_name(sf.name, &name)) {
      fprintf(stderr, "dova3s-get: %s: skipped a subtitle whose name %s cannot be a file name\n",
              where.c_str(), quoted(sf.name).c_str());
      status = kFailed;
      continue;
    }
    std::string path = o.dir.empty() ? name : o.dir + "/" + name;
    download_target out;
    uint64_t start = 0;
    std::string why;
    if (!out.open(path, false, sf.data.size(), &start, &why) ||
        !out.write(sf.data.data(), sf.data.size(), &why) || !out.commit(&why)) {
      fprintf(stderr, "dova3s-get: %s: %s\n", where.c_str(), why.c_str());
      status = kFailed;
      continue;
    }
    if (!o.silent)
      fprintf(stderr, "saved %s (%zu bytes)\n", printable(path).c_str(), sf.data.size());
  }
  s.c.end();
  if (subs.empty() && !o.silent)
    fprintf(stderr, "%s has no subtitle files for %s\n", s.c.peer().c_str(), quoted(o.id).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  get_options o;
  std::string why;
  if (!parse_options(argc, argv, &o, &why)) {
    fprintf(stderr, "dova3s-get: %s\n(dova3s-get --help shows the usage)\n", why.c_str());
    return kUsage;
  }
  if (o.help) {
    print_usage(stdout);
    return kOk;
  }
  if (o.version) {
    printf("dova3s-get %s\n", DOVA3S_VERSION_TEXT);
    return kOk;
  }
  catch_signals();
  session s{o, {}};
  client_err e = s.start();
  if (!e.ok()) {
    std::string what = o.command + (o.id.empty() ? "" : " " + printable(o.id));
    if (e.fault == client_fault::bad_address) {
      fprintf(stderr, "dova3s-get: %s\n", e.message.c_str());
      return kUsage;
    }
    return failed(what + ": " + e.message);
  }
  if (o.command == "ls") return cmd_ls(s);
  if (o.command == "get") return cmd_get(s);
  return cmd_subs(s);
}
