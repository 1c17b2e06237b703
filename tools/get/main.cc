// dova3s-get: browses a server and downloads its files and subtitles.
// Every byte of the protocol is the client core's; this file turns its
// results into commands, messages and exit codes.
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "client.h"
#include "common/listing.h"
#include "dnssd.h"
#include "local_file.h"
#include "options.h"
#include "progress.h"
#include "reader.h"
#include "resume_check.h"
#include "sbuf.h"
#include "subs_out.h"
#include "text.h"
#include "web/subtitle_rank.h"

#ifndef DOVA3S_VERSION_TEXT
#define DOVA3S_VERSION_TEXT "0"
#endif

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;
// The most a download keeps asked ahead: a long fat wire's product, and
// a bound on the memory that holds it.
constexpr size_t kWindowMax = 64u << 20;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int sig) { g_stop = sig; }

void catch_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;  // no SA_RESTART: a wait ends, and the core sees g_stop
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed standard output is a write error, not death
}

// A run a signal cut short ends as the shell expects of one: 128 + the
// signal (130 for Ctrl-C), whatever failed after it.
int exit_status(int rc) { return g_stop != 0 ? 128 + g_stop : rc; }

// Every missing folder of dir, as mkdir -p makes them.
bool make_folders(const std::string& dir, std::string* why) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string p = dir.substr(0, i);
    if (mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = "cannot create the folder " + p + ": " + strerror(errno);
      return false;
    }
  }
  struct stat st;
  if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    *why = dir + " is not a folder";
    return false;
  }
  return true;
}

int failed(const std::string& msg) {
  fprintf(stderr, "dova3s-get: %s\n", msg.c_str());
  return kFailed;
}

// Names from the server shown on a terminal: no control bytes reach it.
std::string printable(const std::string& s) { return shown_text(s); }

std::string quoted(const std::string& s) { return "\"" + printable(s) + "\""; }

void trace_line(void*, const char* line) { fprintf(stderr, "%s\n", printable(line).c_str()); }

struct session {
  const get_options& o;
  client_conn c;
  std::string host;  // as connect takes it: an address, or a name the hook looks up
  int port = 0;

  client_err start() {
    client_options co;
    co.connect_ms = std::min(o.timeout_ms, 10000);
    co.read_ms = o.timeout_ms;
    co.little = o.little;
    co.max_read = o.max_read;
    co.cancel = &g_stop;
    if (o.verbose) co.trace = trace_line;
    client_err e = server_target(o.server, kDefaultPort, &co, &host, &port);
    if (!e.ok()) return e;
    e = c.connect(host, port, co);
    if (!e.ok()) return e;
    handshake_info hi;
    return c.handshake(&hi);
  }

  // The server closes the connection instead of sending a listing longer
  // than its max_string; the next request reconnects.
  static bool too_long(const client_err& e) {
    return e.fault == client_fault::closed || e.fault == client_fault::protocol;
  }

  // A file of a folder too long to list: OpenFile takes the FullName alone.
  client_err by_name(const std::string& id, file_record* out) {
    if (!o.silent)
      fprintf(stderr,
              "dova3s-get: the folder of %s is too long for %s to list; asking for the file by "
              "its identifier\n",
              quoted(id).c_str(), c.peer().c_str());
    file_record r;
    r.full_name = id;
    r.name = id.substr(id.rfind('/') + 1);
    *out = std::move(r);
    return {};
  }

  // The record of file id, from its folder's listing (or, for an id without
  // "/", the file roots in Files).
  client_err find(const std::string& id, file_record* out) {
    size_t slash = id.rfind('/');
    std::vector<file_record> recs;
    client_err e =
        slash == std::string::npos ? c.files(&recs) : c.open_folder(id.substr(0, slash), &recs);
    if (!e.ok() && slash != std::string::npos && too_long(e)) return by_name(id, out);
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

// Columns on a terminal, as the C library's tables for UTF-8 give them;
// where the machine has none, by a short table: a wide (East Asian)
// character takes two, a combining mark none. An invalid byte takes one
// (the terminal shows one replacement for it).
int char_width(uint32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 != static_cast<locale_t>(0)) {
    const locale_t was = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(c));
    uselocale(was);
    return w < 0 ? 1 : w;
  }
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f))
    return 0;
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) ||
      (c >= 0x3041 && c <= 0x33ff) || (c >= 0x3400 && c <= 0x4dbf) ||
      (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd))
    return 2;
  return 1;
}

size_t display_width(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xc0) == 0x80;
      c = (c << 6) | (t & 0x3f);
    }
    if (!ok) {
      w += 1;
      i += 1;
      continue;
    }
    w += char_width(c);
    i += len;
  }
  return w;
}

// s, then spaces up to w columns.
std::string padded(const std::string& s, size_t w) {
  size_t have = display_width(s);
  return s + std::string(have < w ? w - have : 0, ' ');
}

// The roots, or what folder id holds; a file's id lists that file.
client_err list(session& s, const std::string& id, listing* r, std::string* missing) {
  return id.empty() ? list_roots(s.c, r) : list_folder(s.c, id, r, missing);
}

template <class Rec>
void sort_by_name(std::vector<Rec>* v) {
  std::sort(v->begin(), v->end(), [](const Rec& a, const Rec& b) {
    return a.name != b.name ? a.name < b.name : a.full_name < b.full_name;
  });
}

int cmd_ls(session& s) {
  const get_options& o = s.o;
  const std::string where = "ls " + (o.id.empty() ? std::string("(roots)") : printable(o.id));
  listing r;
  std::string missing;
  client_err e = list(s, o.id, &r, &missing);
  if (!e.ok()) return failed(where + ": " + e.message);
  if (!missing.empty()) return failed(where + ": " + missing);
  if (o.json) {
    // The server's records unchanged, in one document.
    printf("{\"folders\":%s,\"files\":%s}\n", r.ddoc.c_str(), r.fdoc.c_str());
    return fflush(stdout) == 0 ? kOk : kFailed;
  }
  sort_by_name(&r.dirs);
  sort_by_name(&r.files);
  std::vector<std::string> sizes(r.files.size());
  if (o.long_list) {
    for (size_t i = 0; i < r.files.size(); ++i) {
      uint64_t n = 0;
      e = s.c.open_file(r.files[i], &n);
      if (!e.ok()) return failed("ls -l " + printable(o.id) + ": " + e.message);
      sizes[i] = o.human ? human_bytes(n) : std::to_string(n);
    }
  }
  size_t w = 4, sw = 1;
  for (const auto& d : r.dirs) w = std::max(w, display_width(printable(d.name)));
  for (const auto& f : r.files) w = std::max(w, display_width(printable(f.name)));
  for (const auto& z : sizes) sw = std::max(sw, z.size());
  w = std::min<size_t>(w, 48);
  auto line = [&](const char* kind, const std::string& size, const std::string& name,
                  const std::string& id) {
    std::string l = kind;
    if (o.long_list) l += std::string(sw - std::min(sw, size.size()), ' ') + size + "  ";
    l += padded(printable(name), w) + "  " + printable(id);
    printf("%s\n", l.c_str());
  };
  for (const auto& d : r.dirs) line("folder  ", "-", d.name, d.full_name);
  for (size_t i = 0; i < r.files.size(); ++i)
    line("file    ", sizes[i], r.files[i].name, r.files[i].full_name);
  if (r.dirs.empty() && r.files.empty() && !o.silent)
    fprintf(stderr, "dova3s-get: %s is empty\n",
            o.id.empty() ? ("the server " + s.c.peer()).c_str() : quoted(o.id).c_str());
  return fflush(stdout) == 0 ? kOk : kFailed;
}

// ---- get ----

// An empty answer must not replace what is on the disk: the server sends
// size 0 for a file it could not open, too. The name kept, in *kept.
bool kept_from_empty(const std::string& path, std::string* kept) {
  struct stat st;
  for (const std::string& p : {path, path + ".part"}) {
    if (lstat(p.c_str(), &st) == 0) {
      *kept = p;
      return true;
    }
  }
  return false;
}

// The size once more, after the bytes were read: a file cut short or
// replaced meanwhile, or a server that answered zeros past a new end, must
// not be saved as complete. A fresh OpenFile, so that the server looks at
// the file as it is now.
client_err unchanged(conn_pool& pool, const file_record& rec, uint64_t size, uint64_t* now_out) {
  uint64_t now = 0;
  client_err e = pool.run([&](client_conn& c) { return c.open_file(rec, &now); });
  *now_out = now;
  if (!e.ok() || now == size) return e;
  return client_error(client_fault::changed, "the remote file changed while it was read (" +
                                                 std::to_string(size) + " bytes when opened, " +
                                                 std::to_string(now) + " now)");
}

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
  // The download reads through the client core's reader, over the
  // session's connection: one connection, its window of SeekReads sized
  // from the round trip and rate it measures.
  const std::string peer = s.c.peer();
  pool_options po;
  po.host = s.host;
  po.port = s.port;
  po.opt = s.c.options();
  po.conns = 1;
  po.wait_ms = o.timeout_ms;
  po.block = std::min(o.block, o.max_read);
  po.file_window = kWindowMax;
  po.pool_window = kWindowMax;
  // A lost connection ends the download with its part kept, for -C.
  po.reconnect = false;
  conn_pool pool(po);
  pool.adopt(std::move(s.c));
  std::unique_ptr<remote_file> f;
  e = remote_file::open(&pool, rec, &f);
  if (!e.ok()) return failed(where + ": " + e.message);
  const uint64_t size = f->size();
  if (size == 0 && path != "-") {
    std::string kept;
    if (kept_from_empty(path, &kept))
      return failed(where +
                    ": the server reports 0 bytes: the file is empty, or the server may "
                    "have refused it; kept the existing " +
                    kept);
  }

  download_target out;
  uint64_t pos = 0;
  std::string why;
  size_t slash = path.rfind('/');
  if (path != "-" && slash != std::string::npos && !make_folders(path.substr(0, slash), &why))
    return failed(where + ": " + why);
  if (!out.open(path, o.resume, size, &pos, &why)) return failed(where + ": " + why);
  if (pos > 0) {
    auto fetch = [&](uint64_t at, char* buf, uint32_t n) {
      size_t got = 0;
      client_err r = f->read(buf, n, at, &got);
      if (r.ok() && got != n)
        r = client_error(client_fault::protocol, "the file ends before the bytes kept");
      return r;
    };
    int same = resume_matches(fetch, out, pos, std::min(o.block, o.max_read), &why);
    if (same != 1) {
      out.give_back();
      return failed(where + ": " + why);
    }
  }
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
  // Bytes past a file's new end are none of its bytes (sent from the page
  // cache, they may even have turned to zeros on the way): the part keeps
  // what the file still holds, which -C then checks and finishes.
  auto changed = [&](const client_err& err, uint64_t now) {
    std::string ignored;
    if (now > 0 && now < pos && out.shorten(now, &ignored)) pos = now;
    return keep(err.message);
  };
  // The server ends the connection when the file no longer holds the bytes
  // asked for, and the reader's new connection finds another size: a fresh
  // Size tells that from a network fault, and what the file holds now.
  auto lost = [&](const client_err& err) {
    if (err.fault == client_fault::closed || err.fault == client_fault::io ||
        err.fault == client_fault::changed) {
      uint64_t now = 0;
      client_err why_lost = unchanged(pool, rec, size, &now);
      if (why_lost.fault == client_fault::changed) return changed(why_lost, now);
    }
    return keep(err.message);
  };
  while (pos < size) {
    if (g_stop) return keep("interrupted");
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos));
    size_t got = 0;
    e = f->read(buf.data(), n, pos, &got);
    if (!e.ok()) return lost(e);
    if (!out.write(buf.data(), got, &why)) return keep(why);
    pos += got;
    bar.update(pos);
  }
  uint64_t now = 0;
  if (!(e = unchanged(pool, rec, size, &now)).ok())
    return e.fault == client_fault::changed ? changed(e, now) : keep(e.message);
  bar.finish();
  if (!out.commit(&why)) return keep(why);
  if (!o.silent) {
    std::string from = first > 0 ? ", continued from byte " + std::to_string(first) : "";
    std::string to = path == "-" ? "standard output" : path;
    fprintf(stderr, "saved %s from %s to %s (%s, %llu bytes%s)\n", quoted(o.id).c_str(),
            peer.c_str(), to.c_str(), human_bytes(size).c_str(),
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
  {
    std::string why;
    if (!subs.empty() && !make_folders(o.dir, &why)) return failed(where + ": " + why);
  }
  subtitle_writer writer(o.dir, o.force);
  // In the order players offer them, so the video's own subtitle also takes
  // the plain name when two share one.
  std::vector<std::string> names;
  for (const subtitle_file& sf : subs) names.push_back(sf.name);
  std::vector<bool> done(subs.size(), false);
  for (const ranked_sub& rs : rank_subtitles(o.id.substr(o.id.rfind('/') + 1), names)) {
    size_t k = 0;
    while (done[k] || subs[k].name != rs.name) ++k;
    done[k] = true;
    const subtitle_file& sf = subs[k];
    std::string name;
    if (!safe_local_name(sf.name, &name)) {
      fprintf(stderr, "dova3s-get: %s: skipped a subtitle whose name %s cannot be a file name\n",
              where.c_str(), quoted(sf.name).c_str());
      status = kFailed;
      continue;
    }
    std::string path, why;
    subtitle_writer::outcome got = writer.save(name, sf.data, &path, &why);
    if (got == subtitle_writer::kept) {
      fprintf(stderr,
              "dova3s-get: %s: kept the existing %s; the subtitle %s was not saved (--force "
              "replaces it)\n",
              where.c_str(), printable(path).c_str(), quoted(sf.name).c_str());
      status = kFailed;
      continue;
    }
    if (got == subtitle_writer::failed) {
      fprintf(stderr, "dova3s-get: %s: %s\n", where.c_str(), printable(why).c_str());
      status = kFailed;
      continue;
    }
    if (!o.silent) {
      std::string how = rs.match == sub_match::exact      ? "exact"
                        : rs.match == sub_match::labelled ? "labelled " + printable(rs.label)
                                                          : "another name holding the stem";
      fprintf(stderr, "saved %s (%zu bytes, %s)\n", printable(path).c_str(), sf.data.size(),
              how.c_str());
    }
  }
  s.c.end();
  if (subs.empty() && !o.silent)
    fprintf(stderr, "%s has no subtitle files for %s\n", s.c.peer().c_str(), quoted(o.id).c_str());
  return status;
}

}  // namespace

// A text from the network as JSON: never bytes that are not UTF-8.
void put_json_text(sbuf* b, const std::string& s, bool* ok) {
  std::string clean = clean_text(reinterpret_cast<const uint8_t*>(s.data()), s.size(), s.size());
  *ok &= json_put_string(b, clean.c_str()) == 0;
}

// A server's name as JSON, control characters escaped, not replaced: the
// text between the quotes is a name dova3s-get takes back.
void put_json_name(sbuf* b, const std::string& s, bool* ok) {
  if (!utf8_valid(s.c_str())) return put_json_text(b, s, ok);
  *ok &= json_put_string(b, s.c_str()) == 0;
}

// Every server announced within the time, one a line or one JSON document.
int cmd_discover(const get_options& o) {
  std::vector<dnssd_service> found;
  client_err e = dnssd_browse(o.timeout_ms, &found, &g_stop);
  if (e.fault == client_fault::interrupted) return kFailed;
  if (!e.ok()) {
    fprintf(stderr, "dova3s-get: %s\n", e.message.c_str());
    return kFailed;
  }
  if (o.json) {
    sbuf_owner doc;
    sbuf* b = doc.get();
    bool ok = sb_puts(b, "{\"servers\":[") == 0;
    for (const dnssd_service& s : found) {
      ok &= sb_puts(b, &s == &found.front() ? "{\"name\":" : ",{\"name\":") == 0;
      put_json_name(b, s.name, &ok);
      ok &= sb_puts(b, ",\"host\":") == 0;
      put_json_text(b, s.host_name, &ok);
      ok &= sb_printf(b, ",\"address\":\"%s\",\"port\":%d,\"version\":", s.address.c_str(),
                      s.port) == 0;
      ok &= (s.txt.version >= 0 ? sb_printf(b, "%d", s.txt.version) : sb_puts(b, "null")) == 0;
      ok &= sb_puts(b, ",\"platform\":") == 0;
      if (s.txt.has_platform)
        put_json_text(b, s.txt.platform, &ok);
      else
        ok &= sb_puts(b, "null") == 0;
      ok &= sb_putc(b, '}') == 0;
    }
    ok &= sb_puts(b, "]}\n") == 0;
    if (!ok) return failed("discover: out of memory");
    fputs(sb_text(b), stdout);
  } else {
    for (const dnssd_service& s : found) {
      std::string where = s.address + ":" + std::to_string(s.port);
      std::string v = s.txt.version >= 0 ? "v" + std::to_string(s.txt.version) : "v?";
      // Pasted into a shell, the name is the server's again.
      const std::string name = printable(shell_word(escaped_service_name(s.name)));
      printf("%s %s %-21s %-3s %s\n", padded(name, 24).c_str(),
             padded(printable(s.host_name), 24).c_str(), where.c_str(), v.c_str(),
             printable(s.txt.platform).c_str());
    }
  }
  if (fflush(stdout) != 0)
    return failed("discover: cannot write the list: " + std::string(strerror(errno)));
  if (found.empty()) {
    fprintf(stderr, "dova3s-get: no server announces itself on the network\n");
    return kFailed;
  }
  return kOk;
}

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
  if (o.command == "discover") return exit_status(cmd_discover(o));
  session s{o, {}, {}, 0};
  client_err e = s.start();
  if (!e.ok()) {
    if (e.fault == client_fault::interrupted) return exit_status(kFailed);
    std::string what = o.command + (o.id.empty() ? "" : " " + printable(o.id));
    if (e.fault == client_fault::bad_address) {
      fprintf(stderr, "dova3s-get: %s\n", e.message.c_str());
      return kUsage;
    }
    return failed(what + ": " + e.message);
  }
  int rc = o.command == "ls" ? cmd_ls(s) : o.command == "get" ? cmd_get(s) : cmd_subs(s);
  return exit_status(rc);
}
