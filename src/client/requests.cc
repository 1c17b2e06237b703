// The requests of the protocol and how their replies are read.
#include <stdint.h>
#include <stdio.h>

#include "client.h"
#include "plat.h"
#include "proto.h"
#include "text.h"

namespace {

// Why a server answers a listing with a close: its answer would not fit.
const char kListingHint[] =
    "the listing is probably longer than the server's max_string (65,536 bytes by default, "
    "about 600 files); its host raises it with dova3s-serve --set max_string=1048576 (the "
    "widest, about 10,000 files), and a file in it can still be fetched by its identifier";

// Keeps the kind of fault and only puts the place before its message; a success passes through
// unchanged.
client_err with_where(client_err e, const std::string& where) {
  if (!e.ok()) e.message = where + ": " + e.message;
  return e;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// {"FullName":...}: the smallest file argument the server takes.
std::string fullname_arg(const std::string& full_name) {
  std::string j = "{\"FullName\":\"";
  // Taken as unsigned char because a plain char may be signed: a UTF-8 byte such as 0xc3 would
  // then be negative, pass the test for control characters and be escaped wrongly.
  for (unsigned char c : full_name) {
    if (c == '"' || c == '\\') {
      j += '\\';
      j += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      j += u;
    } else {
      j += static_cast<char>(c);
    }
  }
  return j + "\"}";
}

}  // namespace

client_err client_conn::handshake(handshake_info* out) {
  client_err e = before_request("HandShake");
  if (!e.ok()) return e;
  std::string doc;
  if (!(e = send_action(ACT_HANDSHAKE, "HandShake")).ok()) return e;
  if (!(e = recv_string(&doc, "HandShake", "")).ok()) return e;
  handshake_info hi;
  e = parse_handshake(doc, &hi);
  if (!e.ok()) return fail(with_where(e, "the handshake of " + peer_));
  // Only an exact match is accepted, so a newer server is refused just as an older one is.
  if (hi.version != PROTO_VERSION) {
    char m[96];
    snprintf(m, sizeof m, "speaks protocol version %d; this client speaks version %d", hi.version,
             PROTO_VERSION);
    return fail(client_error(client_fault::protocol, peer_ + " " + m));
  }
  // Set last, so a reply that does not parse or names another version never marks the handshake as
  // done.
  shook_ = true;
  *out = std::move(hi);
  return {};
}

// The shared exchange of the four listing requests: action word, argument if there is one, then
// one string in reply. It returns the raw text; take_records turns it into records.
client_err client_conn::listing(int32_t code, const char* what, const std::string* id,
                                std::string* doc) {
  client_err e = before_request(what);
  if (!e.ok()) return e;
  if (!(e = send_action(code, what)).ok()) return e;
  // A null id means the request has no argument. An empty one is still sent, since the server
  // waits for a string after the action word; open_folder relies on this for the roots.
  if (id != nullptr && !(e = send_string(*id, what)).ok()) return e;
  return recv_string(doc, what, kListingHint);
}

// Parses d and hands over both results only on success: out gets the records, and doc, which may
// be null, takes the text itself, so d must not be used afterwards.
template <class Rec>
client_err client_conn::take_records(client_err (*parse)(const std::string&, std::vector<Rec>*),
                                     std::string& d, const std::string& what, std::vector<Rec>* out,
                                     std::string* doc) {
  std::vector<Rec> recs;
  client_err e = parse(d, &recs);
  if (!e.ok()) return fail(with_where(e, "the " + what + " answer of " + peer_));
  *out = std::move(recs);
  if (doc) *doc = std::move(d);
  return {};
}

client_err client_conn::folders(std::vector<folder_record>* out, std::string* doc) {
  std::string d;
  client_err e = listing(ACT_FOLDERS, "Folders", nullptr, &d);
  if (!e.ok()) return e;
  return take_records(parse_folder_records, d, "Folders", out, doc);
}

client_err client_conn::files(std::vector<file_record>* out, std::string* doc) {
  std::string d;
  client_err e = listing(ACT_FILES, "Files", nullptr, &d);
  if (!e.ok()) return e;
  return take_records(parse_file_records, d, "Files", out, doc);
}

client_err client_conn::open_folder(const std::string& id, std::vector<file_record>* out,
                                    std::string* doc) {
  std::string d;
  // Kept in a named string because listing gets only a pointer to its characters.
  std::string what = "OpenFolder " + quoted(id);
  client_err e = listing(ACT_OPENFOLDER, what.c_str(), &id, &d);
  if (!e.ok()) return e;
  if (!id.empty()) return take_records(parse_file_records, d, what, out, doc);
  // Without an identifier the server answers with the roots' folder records.
  std::vector<folder_record> roots;
  // The roots are parsed to check the answer but are not file records, so out ends up empty and
  // the caller finds them only in doc.
  e = take_records(parse_folder_records, d, what, &roots, doc);
  if (e.ok()) out->clear();
  return e;
}

client_err client_conn::sub_folders(const std::string& id, std::vector<folder_record>* out,
                                    std::string* doc) {
  std::string d;
  std::string what = "SubFolders " + quoted(id);
  client_err e = listing(ACT_SUBFOLDERS, what.c_str(), &id, &d);
  if (!e.ok()) return e;
  return take_records(parse_folder_records, d, what, out, doc);
}

client_err client_conn::open_file(const file_record& rec, uint64_t* size) {
  // The record's own JSON is preferred when the listing gave one; a record filled in by hand needs
  // only full_name.
  if (!rec.json.empty()) return open_file_json(rec.json, size);
  return open_file_json(fullname_arg(rec.full_name), size);
}

client_err client_conn::begin_open() {
  client_err e = before_request("OpenFile");
  if (!e.ok()) return e;
  open_json_.clear();
  open_size_ = 0;
  stale_.clear();
  reopen_due_ = false;
  return {};
}

client_err client_conn::open_file_json(const std::string& json, uint64_t* size) {
  client_err e = begin_open();
  if (!e.ok()) return e;
  if (!(e = send_action(ACT_OPENFILE, "OpenFile")).ok()) return e;
  if (!(e = send_string(json, "OpenFile")).ok()) return e;
  uint64_t n = 0;
  if (!(e = size_request(&n)).ok()) return e;
  open_json_ = json;
  open_size_ = n;
  *size = n;
  return {};
}

// Repeats the last OpenFile on a renewed connection and checks that the size is still the same. It
// does not call before_request, unlike the public requests.
client_err client_conn::reopen_file() {
  client_err e;
  if (!(e = send_action(ACT_OPENFILE, "OpenFile")).ok()) return e;
  if (!(e = send_string(open_json_, "OpenFile")).ok()) return e;
  uint64_t sz = 0;
  if (!(e = size_request(&sz)).ok()) return e;
  // Cleared even if the size turns out different: the file is open on this connection then, and it
  // is stale_ that stops the reads.
  reopen_due_ = false;
  if (sz != open_size_) {
    // Opened at 1000 bytes and now 1200, the file is marked stale. Read and SeekRead then fail
    // with this text until open_file_json clears it.
    stale_ = "the file open on " + peer_ + " changed while the connection was away (" +
             std::to_string(open_size_) + " bytes, now " + std::to_string(sz) + "); open it again";
    return client_error(client_fault::changed, stale_);
  }
  return {};
}

client_err client_conn::size(uint64_t* out) {
  client_err e = before_request("Size", true, true);
  if (!e.ok()) return e;
  return size_request(out);
}

client_err client_conn::size_request(uint64_t* out) {
  client_err e = send_action(ACT_SIZE, "Size");
  if (!e.ok()) return e;
  return recv_size(out);
}

client_err client_conn::recv_size(uint64_t* out) {
  unsigned char b[8];
  client_err e = recv_bytes(b, 8, "Size", true, plat_monotonic_ms() + options().read_ms);
  if (!e.ok()) return e;
  const uint64_t n = be64_get(b);
  if (n > static_cast<uint64_t>(INT64_MAX))
    return client_error(client_fault::protocol,
                        peer_ + " gave a size of " + std::to_string(n) +
                            " bytes, more than any file holds; the file is refused");
  *out = n;
  note("< size " + std::to_string(*out));
  return {};
}

namespace {

// Built before a byte is sent, so an oversized request costs the caller an error and not the
// connection.
client_err too_large(uint32_t n, uint32_t limit) {
  char m[160];
  snprintf(m, sizeof m,
           "a block of %u bytes is more than max_read (%u bytes); the server would end the "
           "connection",
           n, limit);
  return client_error(client_fault::too_large, m);
}

}  // namespace

client_err client_conn::read(void* buf, uint32_t n) {
  if (!stale_.empty()) return client_error(client_fault::changed, stale_);
  if (n > opt_.max_read) return too_large(n, opt_.max_read);
  if (pending_ > 0) return before_request("Read");
  // A new connection would read from the start of the file again.
  client_err e = before_request("Read", false);
  if (!e.ok()) return e;
  // The server keeps the place for Read, and a renewed connection has none, so going on would
  // return bytes from the wrong part of the file without any sign of it.
  if (reopen_due_)
    return client_error(client_fault::closed,
                        "the connection to " + peer_ +
                            " was renewed since the file was opened: Read has lost its place "
                            "(SeekRead has none to lose)");
  // Only the count travels; SeekRead sends a position as well.
  unsigned char b[PROTO_WORD];
  be32_put(b, n);
  if (!(e = send_action(ACT_READ, "Read")).ok()) return e;
  if (!(e = send_bytes(b, sizeof b, "Read")).ok()) return e;
  e = recv_bytes(buf, n, "Read", true, plat_monotonic_ms() + reply_budget_ms(options().read_ms, n));
  if (e.ok()) note("< " + std::to_string(n) + " bytes (Read)");
  return e;
}

// For use with nothing pending: recv_block takes the oldest block due, which is the one asked for
// here only if no earlier SeekRead is still unanswered.
client_err client_conn::seek_read(uint64_t pos, void* buf, uint32_t n) {
  client_err e = send_seek_read(pos, n);
  if (!e.ok()) return e;
  return recv_block(buf, n);
}

// Blocks come in the order they were asked, and only their number is kept, not their lengths. The
// caller must pass the n of the oldest unanswered send_seek_read; another n would leave the next
// reply starting at the wrong byte.
client_err client_conn::recv_block(void* buf, uint32_t n) {
  if (pending_ == 0) return client_error(client_fault::too_large, "no SeekRead is pending");
  client_err e = recv_bytes(buf, n, "SeekRead", true,
                            plat_monotonic_ms() + reply_budget_ms(options().read_ms, n));
  // Counted off only when the whole block is in; after a failure it still counts as pending.
  if (e.ok()) --pending_;
  if (e.ok()) note("< " + std::to_string(n) + " bytes (SeekRead)");
  return e;
}

// Sends without waiting, so several requests can be in flight: two calls in a row take pending_
// from 0 to 2, and two recv_block calls bring it back.
client_err client_conn::send_seek_read(uint64_t pos, uint32_t n) {
  if (!stale_.empty()) return client_error(client_fault::changed, stale_);
  if (n > opt_.max_read) return too_large(n, opt_.max_read);
  // With blocks pending, a new connection would lose them: no reconnect.
  client_err e = before_request("SeekRead", pending_ == 0, pending_ == 0);
  if (!e.ok()) return e;
  // The word and both arguments in one send: one segment on the wire.
  unsigned char b[PROTO_WORD + PROTO_SEEKREAD];
  // The action word follows the connection's byte order setting, while the arguments are written
  // without regard to it.
  proto_action_put(b, ACT_SEEKREAD, opt_.little);
  proto_seekread_put(b + PROTO_WORD, n, pos);
  note("> SeekRead " + std::to_string(n) + " bytes at " + std::to_string(pos));
  if (!(e = send_bytes(b, sizeof b, "SeekRead")).ok()) return e;
  // Only a request that went out whole is counted, since recv_block waits for a reply to each one
  // counted.
  ++pending_;
  return {};
}

client_err client_conn::subtitles(const file_record& rec, std::vector<subtitle_file>* out,
                                  std::string* doc) {
  // The same choice of argument as in open_file: the listing's JSON, else one built from
  // full_name.
  std::string arg = rec.json;
  if (arg.empty()) arg = fullname_arg(rec.full_name);
  client_err e = before_request("Subtitle");
  if (!e.ok()) return e;
  std::string d;
  std::string what = "Subtitle for " + quoted(rec.full_name);
  if (!(e = send_action(ACT_SUBTITLE, what.c_str())).ok()) return e;
  if (!(e = send_string(arg, what.c_str())).ok()) return e;
  e = recv_string(&d, what.c_str(),
                  "the server found no such file, or the subtitles are longer than its "
                  "max_string (65,536 bytes by default)");
  if (!e.ok()) return e;
  // The Base64 texts are decoded during this parse, so out receives the finished files, or is left
  // alone if one of them is bad.
  return take_records(parse_subtitles, d, what, out, doc);
}
