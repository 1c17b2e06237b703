// The player side of the wire protocol: one connection to one server.
//
// A client_conn is owned and used by one thread at a time. Every wait is
// bounded by the options; nothing here prints, exits or throws on a network
// or protocol fault: each call returns a client_err, empty on success, with a
// message a person can act on ("connection refused by 10.0.0.5:8766: nothing
// listens on that port"). Out-parameters are written only on success.
//
// The wire's framing is proto.h's; only the action word follows
// client_options::little.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "proto.h"

enum class client_fault {
  none,
  bad_address,  // the host or port cannot be used as given (a usage error)
  refused,      // nothing listens there
  unreachable,  // the connect failed for another reason (no route, ...)
  timed_out,    // a bounded wait expired
  closed,       // the server closed the connection
  io,           // a send or receive failed; os_errno says why
  protocol,     // the server's bytes break the protocol
  not_found,    // the server answered, but without the name asked for
  too_large,    // a request the server would refuse (a count above max_read)
  interrupted,  // options().cancel was raised during a wait
  changed,      // the file open before a reconnect has another size now
};

struct client_err {
  client_fault fault = client_fault::none;
  int os_errno = 0;     // the OS reason where there is one
  std::string message;  // one line, no trailing newline

  bool ok() const { return fault == client_fault::none; }
};

inline client_err client_error(client_fault f, std::string message, int os_errno = 0) {
  client_err e;
  e.fault = f;
  e.os_errno = os_errno;
  e.message = std::move(message);
  return e;
}

struct client_options {
  int connect_ms = 5000;  // the name lookup, and the TCP connect
  // The longest a reply of up to 64 KiB may take, from the first wait for
  // it to its last byte; a longer reply gets the time it needs at
  // kReplyFloorRate when that is more. A trickling server cannot stretch a
  // reply past this. Also the longest wait while a request goes out.
  int read_ms = 30000;
  // A connection left unused this long is opened afresh before the next
  // request (and its file re-opened): the server drops silent connections,
  // after 120 s by default. 0 keeps connections whatever their age.
  int idle_ms = 110000;
  // Action words little-endian. The server learns the order from the
  // first word, so a little-endian connection starts with HandShake.
  bool little = false;
  // The largest Read / SeekRead count sent; the server ends a connection
  // that asks for more than its own max_read (4 MiB by default).
  uint32_t max_read = PROTO_MAX_READ_DEFAULT;
  // The longest reply string accepted; servers send at most 1 MiB.
  uint32_t max_string = PROTO_MAX_STRING_CEIL;
  // When set, a wait that a signal interrupts ends the call with
  // client_fault::interrupted once *cancel is non-zero (a Ctrl-C handler).
  const volatile std::sig_atomic_t* cancel = nullptr;
  // When set, called with one line per request sent ("> OpenFolder
  // \"Movies\"") and per reply header received ("< 1204 bytes"), as a
  // tool's -v shows them.
  void (*trace)(void* ctx, const char* line) = nullptr;
  void* trace_ctx = nullptr;
  // When set, called at every connect with the server as connect was given
  // it, to put an address and port in its place (a service name). failed
  // is empty, or the "address:port" it gave last, which refused the
  // connect or did not answer it: the hook may keep what it found, and
  // looks again then, so that a server that moved is found again. Given
  // failed back, the connect fails as it did.
  client_err (*resolve)(const client_options& opt, const std::string& failed, std::string* host,
                        int* port) = nullptr;
};

// The slowest delivery a long reply is allowed, in bytes per second.
constexpr uint32_t kReplyFloorRate = 64u << 10;

// How long a reply of n bytes may take under read_ms.
int64_t reply_budget_ms(int read_ms, uint64_t n);

struct handshake_info {
  int version = 0;
  std::string platform;
  std::string json;  // the document as received
};

struct folder_record {
  std::string name;
  std::string full_name;  // the identifier to list it with
  bool has_sub = false;   // the folder holds any entry, not only folders
};

struct file_record {
  std::string name;
  std::string content_type;
  std::string file_type;
  std::string folder;
  std::string full_name;
  std::string json;  // the record exactly as the listing gave it: what OpenFile sends
};

struct subtitle_file {
  std::string name;  // as the server gave it; see safe_local_name before using it as a path
  std::string data;  // decoded bytes
};

class client_conn {
 public:
  client_conn() = default;
  ~client_conn();  // sends End if still connected (bounded), then closes
  client_conn(client_conn&& o) noexcept;
  client_conn& operator=(client_conn&& o) noexcept;
  client_conn(const client_conn&) = delete;
  client_conn& operator=(const client_conn&) = delete;

  // host: an IPv4 literal or a host name, looked up (IPv4 only) within
  // connect_ms on each connect. Replaces any earlier connection.
  client_err connect(const std::string& host, int port, const client_options& opt = {});
  // A new connection to the same server with the same options, then
  // HandShake if one was made before and OpenFile of the file that was
  // open, so a failed read can simply be repeated. A request on a
  // connection that failed (or sat unused past idle_ms) does this itself;
  // only a read reopens the file then, so that a listing or another open
  // never fails for the file. A file that comes back with another size
  // (or none) may no longer match the bytes read before: reads then give
  // client_fault::changed until the caller opens a file again.
  client_err reconnect() { return renew(true); }
  bool connected() const { return fd_ >= 0; }
  // Closes without End (the server sees the connection drop).
  void close();
  // End, then close. Idempotent.
  client_err end();

  const std::string& peer() const { return peer_; }  // "host:port", for messages
  const client_options& options() const { return opt_; }

  client_err handshake(handshake_info* out);

  // Listings. doc, when given, receives the server's JSON unchanged.
  client_err folders(std::vector<folder_record>* out, std::string* doc = nullptr);
  client_err files(std::vector<file_record>* out, std::string* doc = nullptr);
  // An empty id lists the roots (as folder records; out then stays empty
  // for open_folder, whose records are files).
  client_err open_folder(const std::string& id, std::vector<file_record>* out,
                         std::string* doc = nullptr);
  client_err sub_folders(const std::string& id, std::vector<folder_record>* out,
                         std::string* doc = nullptr);

  // OpenFile with rec.json (or, when that is empty, {"FullName":...}),
  // then Size. OpenFile has no reply: a file the server could not open
  // shows only as size 0, which an empty file gives too.
  client_err open_file(const file_record& rec, uint64_t* size);
  // The same with a JSON file argument of the caller's own.
  client_err open_file_json(const std::string& json, uint64_t* size);
  client_err size(uint64_t* out);
  // Exactly n bytes into buf (the server pads with zeros past the end of
  // the file). n above options().max_read is refused without sending.
  // read continues at the server's position, which a new connection does
  // not have: it never reconnects by itself; seek_read does.
  client_err read(void* buf, uint32_t n);
  client_err seek_read(uint64_t pos, void* buf, uint32_t n);
  // Pipelined SeekRead: send_seek_read sends the request only, recv_block
  // takes the oldest pending block. A few requests sent ahead keep the
  // server busy while the caller writes a block. While blocks are pending
  // no other request may be made; a fault drops them all.
  client_err send_seek_read(uint64_t pos, uint32_t n);
  client_err recv_block(void* buf, uint32_t n);
  int pending_blocks() const { return pending_; }

  // Switching a connection to another file without a round trip of its
  // own (pipeline.cc): OpenFile with json, Size and SeekRead go out in one
  // send. The Size reply comes before the block: take it first with
  // recv_open_size, which fails with client_fault::changed (and closes the
  // connection) when the file no longer has the size `expect`, so that one
  // open never mixes bytes of two versions.
  client_err send_open_seek_read(const std::string& json, uint64_t expect, uint64_t pos,
                                 uint32_t n);
  client_err recv_open_size(uint64_t expect);
  // The sizes of many files in one round trip: OpenFile and Size for each
  // argument of jsons, all in one send, then the replies in order (0 for a
  // file the server could not open, as open_file gives). The last file is
  // left open.
  client_err open_sizes(const std::vector<std::string>& jsons, std::vector<uint64_t>* sizes);
  // The argument of the last OpenFile sent, empty when none.
  const std::string& open_json() const { return open_json_; }

  // The size Size gave after the last open_file, 0 when none is open.
  // Sizes of 2^63 and above are refused as a protocol fault: no file is
  // that long, and callers keep sizes in signed offsets.
  uint64_t open_size() const { return open_size_; }

  // Subtitle with the record; names as the server gave them, data decoded.
  client_err subtitles(const file_record& rec, std::vector<subtitle_file>* out,
                       std::string* doc = nullptr);

 private:
  client_err open_socket();
  // A socket connected to host:port (an address, or a host name looked up).
  client_err connect_to(const std::string& host, int port, int* out);
  client_err renew(bool reopen);
  // reopen: the request reads the open file, which a new connection must
  // open again first.
  client_err before_request(const char* what, bool may_reconnect = true, bool reopen = false);
  // OpenFile of the open file again on this connection, and Size to see
  // whether it is still the file it was.
  client_err reopen_file();
  client_err size_request(uint64_t* out);
  // The reply to a Size sent before; sizes past INT64_MAX are refused.
  client_err recv_size(uint64_t* out);
  // What every OpenFile does first: the connection, and no file open.
  client_err begin_open();
  client_err send_action(int32_t code, const char* what);
  client_err send_bytes(const void* p, size_t n, const char* what);
  client_err send_string(const std::string& s, const char* what);
  // Waits end at deadline_ms (monotonic), whatever arrives before it.
  client_err recv_bytes(void* p, size_t n, const char* what, bool first, int64_t deadline_ms);
  // hint: appended to the message when the server closes instead of answering.
  client_err recv_string(std::string* out, const char* what, const std::string& hint);
  client_err listing(int32_t code, const char* what, const std::string* id, std::string* doc);
  // The records of the answer d to what, d itself into doc when given; a
  // document that does not parse closes the connection.
  template <class Rec>
  client_err take_records(client_err (*parse)(const std::string&, std::vector<Rec>*),
                          std::string& d, const std::string& what, std::vector<Rec>* out,
                          std::string* doc);
  client_err fail(client_err e);  // closes the connection, returns e
  void mark_used();
  void note(const std::string& line) const;

  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  std::string peer_;
  client_options opt_;
  bool shook_ = false;
  std::string open_json_;  // the argument of the last OpenFile, to repeat on reconnect
  uint64_t open_size_ = 0;
  int64_t last_used_ms_ = 0;
  bool failed_ = false;      // the last fault closed the connection: the next request reconnects
  int pending_ = 0;          // SeekRead requests sent whose blocks are not received yet
  std::string stale_;        // why reads are refused after a reconnect found the file changed
  bool reopen_due_ = false;  // this connection has not opened open_json_ yet
  int rcv_ms_ = 0;           // the receive time-out set on fd_
};

// ---- records (records.cc) ----
// Parse the server's documents with yyjson in strict mode. Each returns an
// empty error or a protocol fault whose message names what is wrong.
client_err parse_handshake(const std::string& doc, handshake_info* out);
client_err parse_folder_records(const std::string& doc, std::vector<folder_record>* out);
// Each record's json member is its own text cut from doc, byte for byte.
client_err parse_file_records(const std::string& doc, std::vector<file_record>* out);
client_err parse_subtitles(const std::string& doc, std::vector<subtitle_file>* out);

// ---- Base64 (base64_decode.cc) ----
// Standard alphabet with "=" padding, one unbroken text; false on any other
// character, a misplaced "=", or a length that is not a multiple of four.
bool base64_decode(const char* s, size_t n, std::string* out);

// ---- local names (local_name.cc) ----
// The longest name safe_local_name gives: 255 less room for ".part".
constexpr size_t kLocalNameMax = 250;
// A name from the server made safe as one component of a local path: "/",
// "\\" and control characters (C0, DEL and C1) become "_", a leading "."
// becomes "_", and "", "." and ".." are refused (false). Never longer than
// kLocalNameMax bytes.
bool safe_local_name(const std::string& name, std::string* out);
// Text from the server fit for a terminal: control characters become "?".
std::string shown_text(const std::string& s);

// ---- server names (service_name.cc) ----
// Equal without regard to case: Unicode simple case folding (C.UTF-8's
// tables, ASCII alone where the machine lacks them).
bool same_service_name(const std::string& a, const std::string& b);
// A name holding control characters (C0, DEL) with them as \t, \n, \r or
// \xHH and each backslash doubled, so that it can be typed back; any other
// name as it is.
std::string escaped_service_name(const std::string& s);
// Those escapes, and JSON's (\" \/ \b \f \u00HH), read back: false when s
// holds none, or one that is not such an escape.
bool unescaped_service_name(const std::string& s, std::string* out);
// s as one word of a POSIX shell: as it is when nothing in it is special,
// else single-quoted, a "'" as '\''.
std::string shell_word(const std::string& s);

// ---- addresses (connection.cc) ----
// "HOST", "HOST:PORT"; host an IPv4 literal or a host name ("localhost"
// becomes 127.0.0.1). false with a message on anything else.
bool parse_host_port(const std::string& s, int default_port, std::string* host, int* port,
                     std::string* why);
