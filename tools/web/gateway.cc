#include "web/gateway.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/listing.h"
#include "text.h"
#include "web/dlna/content_directory.h"
#include "web/dlna/media_server.h"
#include "web/headers.h"
#include "web/m3u.h"
#include "web/page.h"
#include "web/probe/prober.h"
#include "web/range.h"
#include "web/srt_vtt.h"
#include "web/subtitle_rank.h"
#include "web/types.h"
#include "web/url_id.h"

struct gateway::request {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string method, path, range;
  int status = 0;
  std::atomic<uint64_t> bytes{0};
  // A MediaServer control request's body, and what runs once the answer
  // went out (an event subscription's first event).
  bool wants_body = false, body_too_long = false;
  std::string body;
  std::function<void()> after;
};

namespace {

using req_ptr = std::shared_ptr<gateway::request>;

// The most one read of a stream asks the backend for: libmicrohttpd holds a
// buffer of this size per streaming response.
constexpr size_t kStreamBlock = 256u << 10;

// ---- responses ----

struct reply {
  int status = MHD_HTTP_OK;
  std::string type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string json_text(const std::string& s) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* v = yyjson_mut_strncpy(d, s.data(), s.size());
  yyjson_mut_doc_set_root(d, v);
  size_t n = 0;
  // Invalid UTF-8 in a message (a server's name) is written as it is
  // rather than failing the whole answer.
  char* t = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &n);
  std::string out = t != nullptr ? std::string(t, n) : "\"\"";
  free(t);
  yyjson_mut_doc_free(d);
  return out;
}

reply error_reply(int status, const std::string& message) {
  reply r;
  r.status = status;
  r.body = "{\"error\":" + json_text(message) + "}";
  return r;
}

// A fault of the dova3s side: the server is down, slow, talks nonsense or
// (named) cannot be found. A player takes 404 for a file that is gone, so
// that stays for names a reachable server lacks.
reply backend_error(const client_err& e) {
  return error_reply(MHD_HTTP_BAD_GATEWAY, "the dova3s server cannot be used: " + e.message);
}

void common_headers(MHD_Response* r) {
  MHD_add_response_header(r, "Content-Security-Policy", "default-src 'self'");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

MHD_Result send_reply(MHD_Connection* c, gateway::request* rq, const reply& r) {
  MHD_Response* resp = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  common_headers(resp);
  MHD_add_response_header(resp, "Content-Type", r.type.c_str());
  for (const auto& h : r.headers) MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  rq->status = r.status;
  rq->bytes = rq->method == "HEAD" ? 0 : r.body.size();
  return ok;
}

// ---- streams ----

// The first piece of a body: players that seek read a few KiB of a response
// and drop it, so the first bytes go out as soon as they are here, and the
// pieces grow from there.
constexpr size_t kFirstPiece = 32u << 10;

struct stream {
  std::unique_ptr<media_file> f;
  uint64_t first = 0;  // file offset of the response's first byte
  req_ptr rq;
  const std::atomic<bool>* stopping = nullptr;
  size_t piece = kFirstPiece;
};

ssize_t stream_read(void* cls, uint64_t pos, char* buf, size_t max) {
  stream* s = static_cast<stream*>(cls);
  if (*s->stopping) return MHD_CONTENT_READER_END_WITH_ERROR;
  size_t got = 0;
  size_t n = std::min(max, s->piece);
  s->piece = std::min(s->piece * 2, kStreamBlock);
  client_err e = s->f->read(buf, n, s->first + pos, &got);
  // A fault in the middle of a body can only cut the connection: the
  // player sees a short answer and asks again.
  if (!e.ok() || got == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  s->rq->bytes += got;
  return static_cast<ssize_t>(got);
}

void stream_free(void* cls) { delete static_cast<stream*>(cls); }

// ---- the request ----

struct ctx {
  gateway* g;
  MHD_Connection* c;
  gateway::request* rq;
  req_ptr keep;

  const char* header(const char* name) const {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  }
  // The raw (still encoded) value of a query argument.
  bool arg(const char* name, std::string* raw) const {
    const char* v = nullptr;
    size_t n = 0;
    if (MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, name, strlen(name), &v, &n) !=
        MHD_YES)
      return false;
    *raw = v != nullptr ? std::string(v, n) : "";
    return true;
  }
};

// The address URLs in a playlist point at: the request's Host when it is a
// plain host, else the address and port the request came in on (the
// socket's own: a request may come before start() has noted the port).
std::string self_host(const ctx& x) {
  const char* h = x.header("Host");
  if (h != nullptr && plain_host(h)) return h;
  std::string addr = x.g->o_.listen_addr;
  int port = x.g->o_.listen_port;
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(x.c, MHD_CONNECTION_INFO_CONNECTION_FD);
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (ci != nullptr && getsockname(ci->connect_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
      sa.sin_family == AF_INET) {
    char b[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sa.sin_addr, b, sizeof b) != nullptr) addr = b;
    port = ntohs(sa.sin_port);
  }
  return addr + ":" + std::to_string(port);
}

std::string last_part(const std::string& id) { return id.substr(id.rfind('/') + 1); }

reply page(const std::string& path) {
  std::string name = path == "/" ? "index.html" : path.substr(1);
  for (size_t i = 0; i < kPageFileCount; ++i) {
    if (name != kPageFiles[i].name) continue;
    reply r;
    r.type = page_type(name);
    r.body.assign(reinterpret_cast<const char*>(kPageFiles[i].data), kPageFiles[i].size);
    r.headers.push_back({"Cache-Control", "no-cache"});
    return r;
  }
  return error_reply(MHD_HTTP_NOT_FOUND, "nothing is served at this address");
}

reply api(const ctx& x, const std::string& path) {
  listing l;
  std::string missing;
  client_err e;
  if (path == "/api/roots") {
    e = x.g->back_.with_conn([&](client_conn& c) { return list_roots(c, &l); });
  } else if (path == "/api/folder") {
    std::string raw, id, why;
    if (!x.arg("id", &raw)) return error_reply(MHD_HTTP_BAD_REQUEST, "id= names no folder");
    if (!id_from_query(raw, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
    e = x.g->back_.with_conn([&](client_conn& c) { return list_folder(c, id, &l, &missing); });
  } else {
    return error_reply(MHD_HTTP_NOT_FOUND, "no such API");
  }
  if (!e.ok()) return backend_error(e);
  if (!missing.empty()) return error_reply(MHD_HTTP_NOT_FOUND, missing);
  reply r;
  // The server's records unchanged, as dova3s-get --json ls prints them.
  r.body = "{\"folders\":" + l.ddoc + ",\"files\":" + l.fdoc + "}";
  r.headers.push_back({"Cache-Control", "no-cache"});
  return r;
}

// The listing's record of file id, when its folder lists it. An OpenFile the
// server refuses shows only as size 0, which an empty file gives too; and a
// name the server cannot take as an identifier (a backslash in it) opens
// by its record.
// With `cover`, also the folder's cover picture beside it (cover.jpg or
// folder.jpg, any case), when there is one.
client_err listed_file(gateway* g, const std::string& id, file_record* found, bool* listed,
                       file_record* cover = nullptr) {
  *listed = false;
  return g->back_.with_conn([&](client_conn& c) {
    listing l;
    std::string missing;
    size_t slash = id.rfind('/');
    client_err e = slash == std::string::npos ? list_roots(c, &l)
                                              : list_folder(c, id.substr(0, slash), &l, &missing);
    for (file_record& f : l.files) {
      if (cover != nullptr && slash != std::string::npos && cover->full_name.empty()) {
        std::string lower = f.name;
        for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        if (lower == "cover.jpg" || lower == "folder.jpg") *cover = f;
      }
      if (f.full_name != id || *listed) continue;
      *found = f;
      *listed = true;
    }
    return e;
  });
}

bool one_part(const std::string& id) { return id.find('/') == std::string::npos; }

reply no_file(const std::string& id) {
  return error_reply(MHD_HTTP_NOT_FOUND, "no file \"" + shown_text(id) + "\" on the dova3s server" +
                                             (one_part(id) ? ": no root file has that name" : ""));
}

// The server opens its first file root for any one-part name it lacks, so
// such a name is served only when the roots list a file of exactly that name.
bool root_file_listed(const ctx& x, const std::string& id, reply* r) {
  file_record rec;
  bool listed = false;
  client_err e = listed_file(x.g, id, &rec, &listed);
  if (!e.ok())
    *r = backend_error(e);
  else if (!listed)
    *r = no_file(id);
  return e.ok() && listed;
}

bool holds_refused(const std::string& id) {
  return id.find("..") != std::string::npos || id.find('\\') != std::string::npos;
}

// The server refuses identifiers holding these anywhere, and inside a
// folder the record's FullName holds them too: such a file opens by
// neither and shows only as size 0.
bool refused_name(const std::string& id) { return !one_part(id) && holds_refused(id); }

// A one-part name the server refuses as an identifier (also one that looks
// like a drive letter) opens only through its search for a bare name.
bool bare_name_only(const std::string& id) {
  bool drive = id.size() > 1 && id[1] == ':' &&
               ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z'));
  return one_part(id) && (holds_refused(id) || drive);
}

// A root file whose name the server refuses as an identifier opens only by
// the server's search for a bare name, which looks into the folder roots
// first: an entry of that name at the top of one would be opened instead.
client_err shadowing_entry(gateway* g, const std::string& name, std::string* found) {
  return g->back_.with_conn([&](client_conn& c) {
    listing roots;
    client_err e = list_roots(c, &roots);
    for (size_t i = 0; e.ok() && i < roots.dirs.size() && found->empty(); ++i) {
      const std::string& root = roots.dirs[i].full_name;
      std::vector<folder_record> dirs;
      std::vector<file_record> files;
      if (!(e = c.sub_folders(root, &dirs)).ok() || !(e = c.open_folder(root, &files)).ok()) break;
      auto named = [&](const auto& r) { return r.name == name; };
      if (std::any_of(dirs.begin(), dirs.end(), named) ||
          std::any_of(files.begin(), files.end(), named))
        *found = root + "/" + name;
    }
    return e;
  });
}

reply refused_file(const std::string& id) {
  return error_reply(MHD_HTTP_FORBIDDEN, "the dova3s server cannot open \"" + shown_text(id) +
                                             "\": it opens no name holding \"..\" or \"\\\" "
                                             "inside a folder");
}

MHD_Result media(const ctx& x, const std::string& tail) {
  std::string id, why;
  if (!id_from_path(tail, &id, &why)) return send_reply(x.c, x.rq, error_reply(400, why));
  reply not_root;
  if (one_part(id) && !root_file_listed(x, id, &not_root)) return send_reply(x.c, x.rq, not_root);
  const header_fn header = [&x](const char* n) { return x.header(n); };
  if (x.g->dlna_ && media_server::refuses(header))
    return send_reply(x.c, x.rq, error_reply(406, "only byte ranges are served, no time seeks"));
  std::unique_ptr<media_file> f;
  client_err e = x.g->back_.open(id, &f);
  if (!e.ok()) return send_reply(x.c, x.rq, backend_error(e));
  uint64_t size = f->size();
  if (size == 0) {
    file_record rec;
    bool listed = false;
    e = listed_file(x.g, id, &rec, &listed);
    if (!e.ok()) return send_reply(x.c, x.rq, backend_error(e));
    if (!listed) return send_reply(x.c, x.rq, no_file(id));
    std::string other;
    if (bare_name_only(id) && (e = shadowing_entry(x.g, id, &other)).ok() && !other.empty())
      return send_reply(
          x.c, x.rq,
          error_reply(MHD_HTTP_FORBIDDEN, "the dova3s server cannot open the root file \"" +
                                              shown_text(id) + "\": for this name it opens \"" +
                                              shown_text(other) + "\" instead"));
    if (!e.ok()) return send_reply(x.c, x.rq, backend_error(e));
    if (!(e = x.g->back_.open_record(rec, &f)).ok()) return send_reply(x.c, x.rq, backend_error(e));
    size = f->size();
    if (size == 0 && refused_name(id)) return send_reply(x.c, x.rq, refused_file(id));
  }
  const char* type = media_type(id);
  std::string download;
  bool attach = x.arg("download", &download) && download == "1";
  std::string disp = content_disposition(last_part(id), attach);
  const char* rh = x.header("Range");
  if (rh != nullptr) x.rq->range = shown_text(std::string(rh).substr(0, 100));
  byte_range br = parse_range(rh, size);
  if (br.kind == byte_range::unsatisfiable) {
    reply r =
        error_reply(MHD_HTTP_RANGE_NOT_SATISFIABLE, "the range lies past the end of the file");
    r.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    r.headers.push_back({"Accept-Ranges", "bytes"});
    return send_reply(x.c, x.rq, r);
  }
  uint64_t first = br.kind == byte_range::part ? br.first : 0;
  uint64_t len = br.kind == byte_range::part ? br.last - br.first + 1 : size;
  MHD_Response* resp;
  if (len == 0) {
    resp = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    // HEAD gets the same response; libmicrohttpd sends its headers alone.
    auto* s = new stream{std::move(f), first, x.keep, &x.g->stopping_};
    resp = MHD_create_response_from_callback(len, kStreamBlock, stream_read, s, stream_free);
    if (resp == nullptr) delete s;
  }
  if (resp == nullptr) return MHD_NO;
  common_headers(resp);
  MHD_add_response_header(resp, "Content-Type", type);
  MHD_add_response_header(resp, "Accept-Ranges", "bytes");
  MHD_add_response_header(resp, "Content-Disposition", disp.c_str());
  if (x.g->dlna_)
    for (const auto& h : x.g->dlna_->media_headers(id, type, header, "http://" + self_host(x)))
      MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
  int status = MHD_HTTP_OK;
  if (br.kind == byte_range::part) {
    status = MHD_HTTP_PARTIAL_CONTENT;
    std::string cr = "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" +
                     std::to_string(size);
    MHD_add_response_header(resp, "Content-Range", cr.c_str());
  }
  MHD_Result ok = MHD_queue_response(x.c, static_cast<unsigned>(status), resp);
  MHD_destroy_response(resp);
  x.rq->status = status;
  return ok;
}

// The subtitles the server finds beside file id, or the reply saying why
// there are none to give.
bool video_subtitles(const ctx& x, const std::string& id, std::vector<subtitle_file>* list,
                     reply* err) {
  if (one_part(id) && !root_file_listed(x, id, err)) return false;
  client_err e = x.g->back_.with_conn([&](client_conn& c) {
    file_record rec;
    rec.full_name = id;
    return c.subtitles(rec, list);
  });
  // The server closes the connection for a name it cannot resolve.
  if (e.fault == client_fault::closed && refused_name(id))
    *err = refused_file(id);
  else if (e.fault == client_fault::closed)
    *err = error_reply(MHD_HTTP_NOT_FOUND, "the dova3s server finds no file \"" + shown_text(id) +
                                               "\" (or its subtitles are too long to send)");
  else if (!e.ok())
    *err = backend_error(e);
  return e.ok();
}

reply subtitle_reply(const std::string& name, const std::string& data, bool as_vtt) {
  reply r;
  // WebVTT is UTF-8 by definition; of the others the encoding is unknown.
  r.type = as_vtt || is_vtt(name) ? "text/vtt; charset=utf-8" : media_type(name);
  r.body = as_vtt ? srt_to_vtt(data) : data;
  r.headers.push_back({"Content-Disposition", content_disposition(name, false)});
  return r;
}

// /subtitle/<video id>/<name>: the file as it is; /webvtt/<video id>/<stem>.vtt:
// a SubRip file's WebVTT form. The path ends in the name, which players
// show as the track's title and take the format from.
reply subtitle(const ctx& x, const std::string& tail, bool vtt) {
  size_t slash = tail.rfind('/');
  std::string id, name, why;
  if (slash == std::string::npos || !id_from_path(tail.substr(0, slash), &id, &why) ||
      !id_from_path(tail.substr(slash + 1), &name, &why))
    return error_reply(MHD_HTTP_BAD_REQUEST,
                       why.empty() ? "the address names no subtitle after the video" : why);
  std::vector<subtitle_file> list;
  reply err;
  if (!video_subtitles(x, id, &list, &err)) return err;
  for (const subtitle_file& s : list) {
    if (!vtt && s.name == name) return subtitle_reply(name, s.data, false);
    if (vtt && is_srt(s.name) && vtt_name(s.name) == name)
      return subtitle_reply(name, s.data, true);
  }
  return error_reply(MHD_HTTP_NOT_FOUND, "no subtitle of that name beside this file");
}

reply subs(const ctx& x, const std::string& tail) {
  std::string id, why;
  if (!id_from_path(tail, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
  std::vector<subtitle_file> list;
  reply err;
  if (!video_subtitles(x, id, &list, &err)) return err;
  std::string raw_name;
  if (x.arg("name", &raw_name)) {
    // The first form of these URLs, kept for links made before the paths.
    std::string name;
    if (!id_from_query(raw_name, &name, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
    for (const subtitle_file& s : list) {
      if (s.name != name) continue;
      if (is_srt(name) || is_vtt(name)) return subtitle_reply(name, s.data, is_srt(name));
      reply r = subtitle_reply(name, s.data, false);
      r.headers.back().second = content_disposition(name, true);
      return r;
    }
    return error_reply(MHD_HTTP_NOT_FOUND, "no subtitle of that name beside this file");
  }
  std::vector<std::string> names;
  for (const subtitle_file& s : list) names.push_back(s.name);
  const std::vector<ranked_sub> ranked = rank_subtitles(last_part(id), names);
  const int pick = default_subtitle(ranked);
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* arr = yyjson_mut_arr(d);
  yyjson_mut_doc_set_root(d, arr);
  for (size_t i = 0; i < ranked.size(); ++i) {
    const ranked_sub& s = ranked[i];
    const std::string file = subtitle_path(id, s.name), vtt = subtitle_vtt_path(id, s.name);
    const std::string& url = vtt.empty() ? file : vtt;
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, arr);
    yyjson_mut_obj_add_strncpy(d, o, "name", s.name.data(), s.name.size());
    yyjson_mut_obj_add_strncpy(d, o, "url", url.data(), url.size());
    yyjson_mut_obj_add_str(d, o, "type", vtt.empty() ? media_type(s.name) : "text/vtt");
    yyjson_mut_obj_add_strncpy(d, o, "file_url", file.data(), file.size());
    yyjson_mut_obj_add_str(d, o, "match", sub_match_name(s.match));
    if (!s.label.empty()) yyjson_mut_obj_add_strncpy(d, o, "label", s.label.data(), s.label.size());
    if (!s.lang.empty()) yyjson_mut_obj_add_strncpy(d, o, "lang", s.lang.data(), s.lang.size());
    yyjson_mut_obj_add_bool(d, o, "default", static_cast<int>(i) == pick);
  }
  size_t n = 0;
  char* t = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &n);
  reply r;
  r.body = t != nullptr ? std::string(t, n) : "[]";
  free(t);
  yyjson_mut_doc_free(d);
  return r;
}

// How far a playlist with subfolders walks: levels below the folder, and
// records (files and folders) looked at in all.
constexpr int kM3uDepth = 8;
constexpr size_t kM3uRecords = 10000;

struct m3u_walk {
  backend* back = nullptr;
  std::string base;  // "http://host:port"
  bool recursive = false;
  size_t seen = 0;
  bool cut = false;
  std::vector<m3u_entry> entries;

  // A folder's playable files in name order, each video with its default
  // subtitle (found among the folder's own files, by the server's rule: the
  // name holds the stem), then its subfolders the same way.
  client_err add(client_conn& c, const std::string& id, int depth, std::string* missing) {
    listing l;
    client_err e = list_folder(c, id, &l, missing);
    if (!e.ok() || !missing->empty()) return e;
    auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    std::sort(l.files.begin(), l.files.end(), by_name);
    std::sort(l.dirs.begin(), l.dirs.end(), by_name);
    std::vector<std::string> subs;
    for (const file_record& f : l.files)
      if (is_subtitle_ext(f.name.c_str())) subs.push_back(f.name);
    for (const file_record& f : l.files) {
      if (++seen > kM3uRecords) {
        cut = true;
        return e;
      }
      const char* type = media_type(f.name);
      if (!playable_type(type)) continue;
      // An entry the server cannot open would play as nothing.
      std::unique_ptr<media_file> opened;
      if (refused_name(f.full_name) && (!back->open_record(f, &opened).ok() || opened->size() == 0))
        continue;
      m3u_entry m{f.name, base + "/media/" + id_to_path(f.full_name), ""};
      if (strncmp(type, "video/", 6) == 0) m.subtitle = default_subtitle_url(f, subs);
      entries.push_back(std::move(m));
    }
    if (!recursive) return e;
    for (const folder_record& d : l.dirs) {
      if (++seen > kM3uRecords) {
        cut = true;
        return e;
      }
      if (depth >= kM3uDepth) {
        cut = true;
        continue;
      }
      std::string gone;  // a folder that went away meanwhile is left out
      if (!(e = add(c, d.full_name, depth + 1, &gone)).ok() || cut) return e;
    }
    return e;
  }

  std::string default_subtitle_url(const file_record& f, const std::vector<std::string>& subs) {
    std::string stem = f.name.substr(0, f.name.rfind('.'));
    std::vector<std::string> mine;
    for (const std::string& n : subs)
      if (n.find(stem) != std::string::npos) mine.push_back(n);
    std::vector<ranked_sub> ranked = rank_subtitles(f.name, mine);
    int i = default_subtitle(ranked);
    return i < 0 ? "" : base + subtitle_path(f.full_name, ranked[static_cast<size_t>(i)].name);
  }
};

reply m3u(const ctx& x, const std::string& tail) {
  std::string id, why, rec;
  if (!id_from_path(tail, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
  m3u_walk w;
  w.back = &x.g->back_;
  w.base = "http://" + self_host(x);
  w.recursive = x.arg("recursive", &rec) && rec == "1";
  std::string missing;
  client_err e = x.g->back_.with_conn([&](client_conn& c) {
    client_err le = w.add(c, id, 0, &missing);
    // Below the roots the server looks for a one-part name in every root;
    // Folders names every root, file roots too.
    if (!le.ok() || !one_part(id) || !missing.empty()) return le;
    std::vector<folder_record> roots;
    if (!(le = c.folders(&roots)).ok()) return le;
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const folder_record& r) { return r.full_name == id; }))
      missing = "no folder or file \"" + shown_text(id) +
                "\" on the dova3s server: no root has that name";
    return le;
  });
  if (!e.ok()) return backend_error(e);
  if (!missing.empty()) return error_reply(MHD_HTTP_NOT_FOUND, missing);
  reply r;
  r.type = "audio/x-mpegurl; charset=utf-8";
  r.body = m3u_playlist(w.entries);
  if (w.cut)
    r.body += "# this playlist stops at " + std::to_string(kM3uDepth) + " folder levels and " +
              std::to_string(kM3uRecords) + " entries looked at\n";
  r.headers.push_back({"Content-Disposition", content_disposition(last_part(id) + ".m3u", false)});
  return r;
}

// The IPv4 addresses of this machine's interfaces, as they are now.
std::vector<uint32_t> machine_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET)
      out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  freeifaddrs(all);
  return out;
}

// One Host, well formed, and one this gateway answers to: a page elsewhere
// whose name a DNS server now points at the gateway still sends its own
// name as Host (DNS rebinding).
bool host_ok(const ctx& x, const char* version, reply* r) {
  struct seen {
    int hosts = 0;
    bool odd_host = false, blank = false;
  } s;
  MHD_get_connection_values(
      x.c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char*) -> MHD_Result {
        seen* s = static_cast<seen*>(cls);
        if (strcasecmp(key, "Host") == 0) ++s->hosts;
        // libmicrohttpd files "Host: a" with a folded line " b" under the
        // name "Hostb", and "Host : a" under "Host ": neither may pass as
        // some other header.
        else if (strncasecmp(key, "Host", 4) == 0)
          s->odd_host = true;
        if (key[strcspn(key, " \t")] != '\0') s->blank = true;
        return MHD_YES;
      },
      &s);
  const char* host = x.header("Host");
  const bool old_http = strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
  std::string bad = s.odd_host                     ? "a malformed or folded Host header"
                    : s.blank                      ? "a header name holds a blank"
                    : s.hosts > 1                  ? "more than one Host header"
                    : host == nullptr && !old_http ? "an HTTP/1.1 request needs a Host header"
                    : host != nullptr && !plain_host(host)
                        ? "the Host header is no host name or address with a port up to 65535"
                        : "";
  if (!bad.empty()) return *r = error_reply(MHD_HTTP_BAD_REQUEST, bad), false;
  if (host == nullptr) return true;
  if (x.g->loopback_) {
    if (loopback_host(host)) return true;
    *r = error_reply(MHD_HTTP_FORBIDDEN,
                     "this gateway listens on loopback and answers only requests for localhost or "
                     "127.0.0.1");
    return false;
  }
  std::vector<uint32_t> addrs;
  if (x.g->hosts_.listen_ip == 0) addrs = machine_addresses();
  if (host_accepted(x.g->hosts_, host, addrs)) return true;
  *r = error_reply(MHD_HTTP_FORBIDDEN,
                   "this gateway answers only requests for its own addresses and this machine's "
                   "names; dova3s-web --host-name NAME adds a name it is reached by");
  return false;
}

// The connection's own end: the address and port this requester reached.
bool local_end(const ctx& x, uint32_t* ip, int* port) {
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(x.c, MHD_CONNECTION_INFO_CONNECTION_FD);
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (ci == nullptr || getsockname(ci->connect_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET)
    return false;
  *ip = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return true;
}

MHD_Result dlna(const ctx& x, const std::string& url, const std::string& method) {
  dlna_request q;
  q.method = method;
  q.path = url;
  q.header = [&x](const char* n) { return x.header(n); };
  q.body = x.rq->body;
  q.body_too_long = x.rq->body_too_long;
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(x.c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (ci != nullptr && ci->client_addr->sa_family == AF_INET)
    q.peer_ip = ntohl(reinterpret_cast<const sockaddr_in*>(ci->client_addr)->sin_addr.s_addr);
  if (!local_end(x, &q.local_ip, &q.local_port))
    return send_reply(x.c, x.rq, error_reply(500, "the connection has no address"));
  dlna_reply d = x.g->dlna_->answer(q);
  reply r;
  r.status = d.status;
  r.type = d.type;
  r.body = std::move(d.body);
  r.headers = std::move(d.headers);
  x.rq->after = std::move(d.after);
  return send_reply(x.c, x.rq, r);
}

// ---- what is inside a file ----

// The listed record of the file a probe route names and the folder's
// cover beside it, or the answer to send instead.
bool probe_target(const ctx& x, const std::string& id, file_record* rec, file_record* cover,
                  reply* instead) {
  bool listed = false;
  client_err e = listed_file(x.g, id, rec, &listed, cover);
  if (!e.ok()) return *instead = backend_error(e), false;
  if (!listed) return *instead = no_file(id), false;
  return true;
}

// The probe's answer, or the error it comes to: 404 when the file has no
// details to give, 503 while other probes hold every turn. Audio without a
// picture of its own takes the folder's cover.
bool probed(const ctx& x, const std::string& id, probe_result* res, reply* instead) {
  file_record rec, cover;
  if (!probe_target(x, id, &rec, &cover, instead)) return false;
  *res = x.g->probe_->probe(rec, id);
  if (res->ok && res->entry.poster160.empty() && !cover.full_name.empty() &&
      cover.full_name != id && res->entry.json.find("\"video\"") == std::string::npos &&
      res->entry.json.find("\"audio\"") != std::string::npos) {
    probe_result pic = x.g->probe_->probe(cover, cover.full_name);
    res->entry.poster320 = std::move(pic.entry.poster320);
    res->entry.poster160 = std::move(pic.entry.poster160);
  }
  if (x.g->o_.verbose)
    fprintf(stderr, "dova3s-web: probe of %s: %s, %llu bytes asked, %.1f ms\n",
            shown_text(id).c_str(),
            res->ok ? (res->cached ? "cached" : "probed") : res->why.c_str(),
            static_cast<unsigned long long>(res->asked), static_cast<double>(res->us) / 1000);
  if (res->ok) return true;
  if (res->why.rfind("busy", 0) == 0) {
    *instead = error_reply(MHD_HTTP_SERVICE_UNAVAILABLE, "busy probing other files; try again");
    instead->headers.push_back({"Retry-After", "2"});
  } else {
    *instead = error_reply(MHD_HTTP_NOT_FOUND, "no details for this file");
  }
  return false;
}

reply probe_api(const ctx& x) {
  std::string raw, id, why;
  if (!x.arg("id", &raw)) return error_reply(MHD_HTTP_BAD_REQUEST, "id= names no file");
  if (!id_from_query(raw, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
  probe_result res;
  reply r;
  if (!probed(x, id, &res, &r)) return r;
  // The posters there are, so the page asks only for those.
  std::string widths;
  if (!res.entry.poster320.empty()) widths += "320";
  if (!res.entry.poster160.empty()) widths += widths.empty() ? "160" : ",160";
  r.body = res.entry.json;
  r.body.insert(r.body.size() - 1,
                std::string(r.body.size() > 2 ? "," : "") + "\"posters\":[" + widths + "]");
  r.headers.push_back({"Cache-Control", "no-cache"});
  return r;
}

reply thumb(const ctx& x, const std::string& tail) {
  std::string id, why, w;
  if (!id_from_path(tail, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
  if (!x.arg("w", &w)) w = "160";
  if (w != "160" && w != "320") return error_reply(MHD_HTTP_BAD_REQUEST, "w= is 160 or 320");
  probe_result res;
  reply r;
  if (!probed(x, id, &res, &r)) return r;
  const std::string& jpeg = w == "320" ? res.entry.poster320 : res.entry.poster160;
  if (jpeg.empty()) return error_reply(MHD_HTTP_NOT_FOUND, "no poster for this file");
  r.type = "image/jpeg";
  r.body = jpeg;
  r.headers.push_back({"Cache-Control", "no-cache"});
  return r;
}

MHD_Result route(const ctx& x, const std::string& url, const std::string& method,
                 const char* version) {
  const bool head = method == "HEAD";
  if (x.g->dlna_ && url.compare(0, 6, "/dlna/") == 0 && url.size() <= kUrlMax)
    return dlna(x, url, method);
  if (method != "GET" && !head) {
    reply r = error_reply(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
    r.headers.push_back({"Allow", "GET, HEAD"});
    return send_reply(x.c, x.rq, r);
  }
  if (url.size() > kUrlMax)
    return send_reply(x.c, x.rq, error_reply(414, "the address is too long"));
  // "xapp.js" or "?x" would otherwise be read as a path.
  if (url.empty() || url[0] != '/')
    return send_reply(x.c, x.rq,
                      error_reply(MHD_HTTP_BAD_REQUEST, "the request target must begin with /"));
  if (reply r; !host_ok(x, version, &r)) return send_reply(x.c, x.rq, r);
  auto under = [&](const char* p) { return url.compare(0, strlen(p), p) == 0; };
  if (under("/media/")) return media(x, url.substr(7));
  reply r = url == "/api/probe"   ? probe_api(x)
            : under("/thumb/")    ? thumb(x, url.substr(7))
            : under("/api/")      ? api(x, url)
            : under("/subs/")     ? subs(x, url.substr(6))
            : under("/subtitle/") ? subtitle(x, url.substr(10), false)
            : under("/webvtt/")   ? subtitle(x, url.substr(8), true)
            : under("/m3u/")      ? m3u(x, url.substr(5))
                                  : page(url);
  return send_reply(x.c, x.rq, r);
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char* version, const char* upload_data, size_t* upload_size,
                      void** con_cls) {
  gateway* g = static_cast<gateway*>(cls);
  if (*con_cls == nullptr) {
    // The first call has the headers only. An answer queued now would make
    // libmicrohttpd close the connection after it; the next call comes once
    // the request is whole, and players keep their connection.
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (ci != nullptr) g->heads_.head_done(ci->socket_context);
    auto* keep = new req_ptr(std::make_shared<gateway::request>());
    (*keep)->method = shown_text(method);
    (*keep)->path = shown_text(std::string(url).substr(0, 300));
    (*keep)->wants_body = g->dlna_ && strcmp(method, "POST") == 0 && strncmp(url, "/dlna/", 6) == 0;
    *con_cls = keep;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    gateway::request& r = **static_cast<req_ptr*>(*con_cls);
    // Any other body is not wanted: dropped, as is one past the limit.
    if (r.wants_body && !r.body_too_long) {
      if (r.body.size() + *upload_size > kSoapBodyMax)
        r.body_too_long = true, r.body.clear();
      else
        r.body.append(upload_data, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  req_ptr keep = *static_cast<req_ptr*>(*con_cls);
  ctx x{g, c, keep.get(), keep};
  try {
    return route(x, url, method, version);
  } catch (const std::exception& ex) {
    // The text is the gateway's own business: the log has it, the answer not.
    if (g->o_.verbose)
      fprintf(stderr, "dova3s-web: %s %s failed: %s\n", keep->method.c_str(), keep->path.c_str(),
              shown_text(ex.what()).c_str());
    return send_reply(c, keep.get(),
                      error_reply(MHD_HTTP_INTERNAL_SERVER_ERROR,
                                  "the gateway failed on this request (dova3s-web -v logs why)"));
  }
}

void on_done(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode why) {
  gateway* g = static_cast<gateway*>(cls);
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (ci != nullptr) g->heads_.request_done(ci->socket_context);
  auto* keep = static_cast<req_ptr*>(*con_cls);
  if (keep == nullptr) return;
  if ((*keep)->after && why == MHD_REQUEST_TERMINATED_COMPLETED_OK) (*keep)->after();
  if (g->o_.verbose) {
    const gateway::request& r = **keep;
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r.start)
            .count();
    fprintf(stderr, "%s %s%s%s %d %llu %.1fms%s\n", r.method.c_str(), r.path.c_str(),
            r.range.empty() ? "" : " range=", r.range.c_str(), r.status,
            static_cast<unsigned long long>(r.bytes.load()), ms,
            why == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (cut)");
  }
  delete keep;
  *con_cls = nullptr;
}

// libmicrohttpd would decode the path and the query before the handler sees
// them, turning %2F into a separator and %00 into the end of the text; the
// handlers decode each part themselves.
size_t keep_escapes(void*, MHD_Connection*, char* s) { return strlen(s); }

void track_heads(gateway* g, MHD_Connection* c, void** tag, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) return g->heads_.closed(*tag);
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (ci != nullptr) g->heads_.opened(ci->connect_fd, tag);
}

// The kernel's send buffer keeps its own sizing, which the wire's rate
// needs; what is bounded is the part not yet sent. A player that drops a
// response after a few KiB (every seek does) leaves little behind, so the
// response's read-ahead stops growing on bytes nobody reads, and the wire
// is free for the next one. A player on this host is paced by nothing
// else; over a network the wire paces the writes, and more headroom lets
// a busy host's thread wake late without the wire running dry (the unsent
// bytes are dropped when the player resets the connection).
void on_connection(void* cls, MHD_Connection* c, void** tag, MHD_ConnectionNotificationCode code) {
  track_heads(static_cast<gateway*>(cls), c, tag, code);
  if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (ci == nullptr) return;
  sockaddr_in self, peer;
  socklen_t sl = sizeof self, pl = sizeof peer;
  const bool local =
      getsockname(ci->connect_fd, reinterpret_cast<sockaddr*>(&self), &sl) == 0 &&
      getpeername(ci->connect_fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
      (self.sin_addr.s_addr == peer.sin_addr.s_addr || (ntohl(peer.sin_addr.s_addr) >> 24) == 127);
  int n = local ? kHttpUnsentLocal : kHttpUnsentRemote;
  (void)setsockopt(ci->connect_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &n, sizeof n);
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t len) {
  gateway* g = static_cast<gateway*>(cls);
  if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) return MHD_NO;
  uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
  return peer_allowed(g->o_.allow, ip) && g->heads_.admit() ? MHD_YES : MHD_NO;
}

void on_log(void* cls, const char* fmt, va_list ap) {
  gateway* g = static_cast<gateway*>(cls);
  if (!g->o_.verbose) return;
  fprintf(stderr, "dova3s-web: http: ");
  vfprintf(stderr, fmt, ap);
}

client_options backend_options(const web_options& o) {
  client_options co = o.server_opt;  // the name lookup, when the server was named
  co.connect_ms = std::min(o.timeout_ms, 10000);
  co.read_ms = o.timeout_ms;
  return co;
}

}  // namespace

gateway::gateway(const web_options& o) : o_(o), back_(o.host, o.port, backend_options(o)) {
  loopback_ = (o.listen_ip >> 24) == 127;
  hosts_.listen_ip = o.listen_ip;
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    std::string n = host_key(name);
    hosts_.names.push_back(n);
    hosts_.names.push_back(n.substr(0, n.find('.')) + ".local");
  }
  hosts_.names.insert(hosts_.names.end(), o.host_names.begin(), o.host_names.end());
  probe_setup ps;
  if (!o.no_probe) ps.child = probe_child_path();
  ps.cache_dir = probe_cache_dir();
  ps.server = o.host + ":" + std::to_string(o.port);
  // The tests' files that make the child crash, hang or try to leave its
  // sandbox; never on otherwise.
  const char* hooks = getenv("DOVA3S_WEB_PROBE_TEST_HOOKS");
  ps.test_hooks = hooks != nullptr && strcmp(hooks, "1") == 0;
  probe_ = std::make_unique<prober>(o.host, o.port, backend_options(o), std::move(ps));
  if (o.dlna) {
    dlna_ = std::make_unique<media_server>(o_, back_, DOVA3S_VERSION_TEXT);
    dlna_->set_details(
        [this](const std::vector<item_ask>& items, std::vector<item_details>* out, bool one) {
          probed_details(probe_.get(), items, out, one ? kBrowseDetailsMs : 0);
        });
  }
}

gateway::~gateway() { stop(); }

bool gateway::start(std::string* why) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o_.listen_port));
  sa.sin_addr.s_addr = htonl(o_.listen_ip);
  d_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
          MHD_USE_ERROR_LOG,
      0, on_accept, this, on_request, this, MHD_OPTION_EXTERNAL_LOGGER, on_log, this,
      MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_CONNECTION_LIMIT, kHttpConnMax + kHttpConnSpare,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kHttpConnPerIp, MHD_OPTION_CONNECTION_TIMEOUT, kHttpIdleS,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHttpRequestMax, MHD_OPTION_NOTIFY_COMPLETED, on_done,
      this, MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, this, MHD_OPTION_NOTIFY_CONNECTION,
      on_connection, this, MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(512u << 10),
      MHD_OPTION_END);
  if (d_ == nullptr) {
    *why = "cannot listen on " + o_.listen_addr + ":" + std::to_string(o_.listen_port) +
           " (in use, or not an address of this machine)";
    return false;
  }
  const MHD_DaemonInfo* di = MHD_get_daemon_info(d_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = di != nullptr ? di->port : o_.listen_port;
  return !dlna_ || dlna_->start(port_, why);
}

void gateway::stop() {
  if (d_ == nullptr) return;
  stopping_ = true;
  if (dlna_) dlna_->stop();  // byebye before the HTTP side goes
  MHD_stop_daemon(d_);
  d_ = nullptr;
}
