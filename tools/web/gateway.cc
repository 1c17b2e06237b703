#include "web/gateway.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/listing.h"
#include "web/headers.h"
#include "web/m3u.h"
#include "web/page.h"
#include "web/probe/prober.h"
#include "web/range.h"
#include "web/srt_vtt.h"
#include "web/types.h"
#include "web/url_id.h"

struct gateway::request {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string method, path, range;
  int status = 0;
  std::atomic<uint64_t> bytes{0};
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

// A fault of the dova3s side: the server is down, slow or talks nonsense.
reply backend_error(const client_err& e) {
  if (e.fault == client_fault::not_found) return error_reply(MHD_HTTP_NOT_FOUND, e.message);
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
client_err listed_file(gateway* g, const std::string& id, file_record* found, bool* listed) {
  *listed = false;
  return g->back_.with_conn([&](client_conn& c) {
    listing l;
    std::string missing;
    size_t slash = id.rfind('/');
    client_err e = slash == std::string::npos ? list_roots(c, &l)
                                              : list_folder(c, id.substr(0, slash), &l, &missing);
    for (file_record& f : l.files) {
      if (f.full_name != id) continue;
      *found = std::move(f);
      *listed = true;
      break;
    }
    return e;
  });
}

MHD_Result media(const ctx& x, const std::string& tail) {
  std::string id, why;
  if (!id_from_path(tail, &id, &why)) return send_reply(x.c, x.rq, error_reply(400, why));
  std::unique_ptr<media_file> f;
  client_err e = x.g->back_.open(id, &f);
  if (!e.ok()) return send_reply(x.c, x.rq, backend_error(e));
  uint64_t size = f->size();
  if (size == 0) {
    file_record rec;
    bool listed = false;
    e = listed_file(x.g, id, &rec, &listed);
    if (!e.ok()) return send_reply(x.c, x.rq, backend_error(e));
    if (!listed)
      return send_reply(x.c, x.rq,
                        error_reply(MHD_HTTP_NOT_FOUND,
                                    "no file \"" + shown_text(id) + "\" on the dova3s server"));
    if (!(e = x.g->back_.open_record(rec, &f)).ok()) return send_reply(x.c, x.rq, backend_error(e));
    size = f->size();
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

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != tail[i]) return false;
  }
  return true;
}

reply subs(const ctx& x, const std::string& tail) {
  std::string id, why;
  if (!id_from_path(tail, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
  std::vector<subtitle_file> list;
  client_err e = x.g->back_.with_conn([&](client_conn& c) {
    file_record rec;
    rec.full_name = id;
    return c.subtitles(rec, &list);
  });
  // The server closes the connection for a name it cannot resolve.
  if (e.fault == client_fault::closed)
    return error_reply(MHD_HTTP_NOT_FOUND, "the dova3s server finds no file \"" + shown_text(id) +
                                               "\" (or its subtitles are too long to send)");
  if (!e.ok()) return backend_error(e);
  std::string raw_name;
  if (x.arg("name", &raw_name)) {
    std::string name;
    if (!id_from_query(raw_name, &name, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
    for (const subtitle_file& s : list) {
      if (s.name != name) continue;
      reply r;
      if (ends_with(name, ".srt") || ends_with(name, ".vtt")) {
        r.type = "text/vtt; charset=utf-8";
        r.body = ends_with(name, ".srt") ? srt_to_vtt(s.data) : s.data;
        r.headers.push_back({"Content-Disposition", content_disposition(name, false)});
      } else {
        r.type = media_type(name);
        r.body = s.data;
        r.headers.push_back({"Content-Disposition", content_disposition(name, true)});
      }
      return r;
    }
    return error_reply(MHD_HTTP_NOT_FOUND, "no subtitle of that name beside this file");
  }
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* arr = yyjson_mut_arr(d);
  yyjson_mut_doc_set_root(d, arr);
  const std::string base = "/subs/" + id_to_path(id) + "?name=";
  for (const subtitle_file& s : list) {
    bool text = ends_with(s.name, ".srt") || ends_with(s.name, ".vtt");
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(d, arr);
    yyjson_mut_obj_add_strncpy(d, o, "name", s.name.data(), s.name.size());
    std::string url = base + pct_encode(s.name);
    yyjson_mut_obj_add_strncpy(d, o, "url", url.data(), url.size());
    yyjson_mut_obj_add_str(d, o, "type", text ? "text/vtt" : media_type(s.name));
  }
  size_t n = 0;
  char* t = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &n);
  reply r;
  r.body = t != nullptr ? std::string(t, n) : "[]";
  free(t);
  yyjson_mut_doc_free(d);
  return r;
}

reply m3u(const ctx& x, const std::string& tail) {
  std::string id, why;
  if (!id_from_path(tail, &id, &why)) return error_reply(MHD_HTTP_BAD_REQUEST, why);
  listing l;
  std::string missing;
  client_err e =
      x.g->back_.with_conn([&](client_conn& c) { return list_folder(c, id, &l, &missing); });
  if (!e.ok()) return backend_error(e);
  if (!missing.empty()) return error_reply(MHD_HTTP_NOT_FOUND, missing);
  std::sort(l.files.begin(), l.files.end(),
            [](const file_record& a, const file_record& b) { return a.name < b.name; });
  const std::string base = "http://" + self_host(x) + "/media/";
  std::vector<m3u_entry> entries;
  for (const file_record& f : l.files)
    if (playable_type(media_type(f.name)))
      entries.push_back({f.name, base + id_to_path(f.full_name)});
  reply r;
  r.type = "audio/x-mpegurl; charset=utf-8";
  r.body = m3u_playlist(entries);
  r.headers.push_back({"Content-Disposition", content_disposition(last_part(id) + ".m3u", false)});
  return r;
}

// ---- what is inside a file ----

// The listed record of the file a probe route names and, beside it, the
// folder's cover picture (cover.jpg or folder.jpg, any case), or the
// answer to send instead.
bool probe_target(const ctx& x, const std::string& id, file_record* rec, file_record* cover,
                  reply* instead) {
  bool listed = false;
  client_err e = x.g->back_.with_conn([&](client_conn& c) {
    listing l;
    std::string missing;
    size_t slash = id.rfind('/');
    client_err le = slash == std::string::npos ? list_roots(c, &l)
                                               : list_folder(c, id.substr(0, slash), &l, &missing);
    for (file_record& f : l.files) {
      if (f.full_name == id) {
        *rec = f;
        listed = true;
      }
      std::string lower = f.name;
      for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      if (slash != std::string::npos && (lower == "cover.jpg" || lower == "folder.jpg") &&
          cover->full_name.empty())
        *cover = f;
    }
    return le;
  });
  if (!e.ok()) return *instead = backend_error(e), false;
  if (!listed)
    return *instead = error_reply(MHD_HTTP_NOT_FOUND,
                                  "no file \"" + shown_text(id) + "\" on the dova3s server"),
           false;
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

MHD_Result route(const ctx& x, const std::string& url, const std::string& method) {
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    reply r = error_reply(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
    r.headers.push_back({"Allow", "GET, HEAD"});
    return send_reply(x.c, x.rq, r);
  }
  if (url.size() > kUrlMax)
    return send_reply(x.c, x.rq, error_reply(414, "the address is too long"));
  // DNS rebinding: a page elsewhere whose name now points at 127.0.0.1
  // still sends its own name as Host.
  const char* host = x.header("Host");
  if (x.g->loopback_ && host != nullptr && !loopback_host(host))
    return send_reply(x.c, x.rq,
                      error_reply(MHD_HTTP_FORBIDDEN,
                                  "this gateway listens on loopback and answers only requests "
                                  "for localhost or 127.0.0.1"));
  auto under = [&](const char* p) { return url.compare(0, strlen(p), p) == 0; };
  if (under("/media/")) return media(x, url.substr(7));
  reply r = url == "/api/probe" ? probe_api(x)
            : under("/thumb/")  ? thumb(x, url.substr(7))
            : under("/api/")    ? api(x, url)
            : under("/subs/")   ? subs(x, url.substr(6))
            : under("/m3u/")    ? m3u(x, url.substr(5))
                                : page(url);
  return send_reply(x.c, x.rq, r);
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char*, size_t* upload_size, void** con_cls) {
  gateway* g = static_cast<gateway*>(cls);
  if (*con_cls == nullptr) {
    // The first call has the headers only. An answer queued now would make
    // libmicrohttpd close the connection after it; the next call comes once
    // the request is whole, and players keep their connection.
    auto* keep = new req_ptr(std::make_shared<gateway::request>());
    (*keep)->method = shown_text(method);
    (*keep)->path = shown_text(std::string(url).substr(0, 300));
    *con_cls = keep;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;  // a body is not wanted: dropped
    return MHD_YES;
  }
  req_ptr keep = *static_cast<req_ptr*>(*con_cls);
  ctx x{g, c, keep.get(), keep};
  try {
    return route(x, url, method);
  } catch (const std::exception& ex) {
    return send_reply(c, keep.get(),
                      error_reply(500, std::string("the gateway failed: ") + ex.what()));
  }
}

void on_done(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode why) {
  gateway* g = static_cast<gateway*>(cls);
  auto* keep = static_cast<req_ptr*>(*con_cls);
  if (keep == nullptr) return;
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

// A small send buffer per HTTP connection: a player that drops a response
// after a few KiB (every seek does) leaves little behind it in the kernel,
// so the response's read-ahead stops growing on bytes nobody reads, and the
// wire is free for the next one.
void on_connection(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  int n = kHttpSendBuffer;
  if (ci != nullptr) (void)setsockopt(ci->connect_fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t len) {
  gateway* g = static_cast<gateway*>(cls);
  if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) return MHD_NO;
  uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
  return peer_allowed(g->o_.allow, ip) ? MHD_YES : MHD_NO;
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
  probe_setup ps;
  ps.child = probe_child_path();
  ps.cache_dir = probe_cache_dir();
  ps.server = o.host + ":" + std::to_string(o.port);
  // The tests' files that make the child crash, hang or try to leave its
  // sandbox; never on otherwise.
  const char* hooks = getenv("DOVA3S_WEB_PROBE_TEST_HOOKS");
  ps.test_hooks = hooks != nullptr && strcmp(hooks, "1") == 0;
  probe_ = std::make_unique<prober>(o.host, o.port, backend_options(o), std::move(ps));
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
      MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_CONNECTION_LIMIT, kHttpConnMax,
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
  return true;
}

void gateway::stop() {
  if (d_ == nullptr) return;
  stopping_ = true;
  MHD_stop_daemon(d_);
  d_ = nullptr;
}
