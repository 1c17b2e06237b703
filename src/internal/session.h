// Everything one client connection does: wire primitives, the connection
// loop, file arguments, identifier resolution, streaming, listings and
// subtitles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "plat.h"
#include "registry.h"
#include "sbuf.h"

// Per-connection state, owned by the thread that serves the connection.
struct conn {
  sock_t s;   // the connected socket; owned by the caller, never closed here
  roots* R;   // the registry, passed on to the handlers
  int order;  // action byte order: 0 undecided, 1 big, 2 little
  int idle_ms;
  int read_ms;
  plat_file* f;      // the open file, or null
  long long fsize;   // its size when opened; 0 when none
  long long offset;  // position of the next Read (any 64-bit value a Seek sent)
  int unknown_streak;
  char curid[1400];
  int zero_copy;  // 1: serve file bytes with sendfile; 0: buffer path
  int nonblock;   // the socket has been switched to non-blocking (kept so)
  // Received bytes not yet consumed: rbuf[rpos..rlen).
  unsigned rpos, rlen;
  unsigned char rbuf[64];
};

// Serves one connection until it ends; 0 after End, -3/-5/-6 otherwise.
int dova3s_serve_conn(sock_t s, roots* RT);

// ---- wire primitives (0 or -1) ----
int sock_set_nodelay(sock_t s);
int sock_recv_exact(sock_t s, unsigned char* buf, size_t n, int timeout_ms);
int sock_send_all(sock_t s, const unsigned char* buf, size_t n, int timeout_ms);
int read_u32(sock_t s, uint32_t* out, int timeout_ms);
int read_u64(sock_t s, uint64_t* out, int timeout_ms);
int read_string(sock_t s, char** out, int timeout_ms);  // *out heap, caller frees
int w_u64(sock_t s, uint64_t v, int timeout_ms);
int w_string(sock_t s, const char* str, int timeout_ms);
int send_string_buf(conn* c, const char* str);
int read_action(sock_t s, int* order, int32_t* out, int timeout_ms);
int action_valid(int32_t v);
// The same for a connection: through its receive buffer, which may take in
// more than the piece asked for; a connection's socket is read only so.
// Arguments wait up to read_ms, the action word up to idle_ms.
int conn_recv_exact(conn* c, unsigned char* buf, size_t n, int timeout_ms);
int conn_read_u32(conn* c, uint32_t* out);
int conn_read_u64(conn* c, uint64_t* out);
int conn_read_string(conn* c, char** out);  // *out heap, caller frees
int conn_read_action(conn* c, int32_t* out);

// ---- action handlers: 0 to go on, or the code that ends the loop ----
int act_handshake(conn* c);
int act_size(conn* c);
int act_read(conn* c);
int act_openfile(conn* c);
int act_seek(conn* c);
int act_seekread(conn* c);
int act_files(conn* c);
int act_folders(conn* c);
int act_openfolder(conn* c);
int act_subfolders(conn* c);
int act_subtitle(conn* c);

// Test switch: whether new connections try sendfile for file bytes
// (default on). The buffer path is always the fallback.
void stream_set_zero_copy(int on);
int stream_zero_copy();

// ---- file argument ----
struct filearg {
  char* fullname;  // "FullName"
  char* folder;    // "Folder"
  char* name;      // "Name"
  char* filetype;  // "FileType"
};
int parse_file_arg(const char* json, filearg* fa);  // 0 accepted, -1 refused
void filearg_free(filearg* fa);
// A parsed argument released at the end of a scope.
struct filearg_owner {
  filearg fa{};
  ~filearg_owner() { filearg_free(&fa); }
};

// ---- identifier resolution (results are heap strings the caller frees) ----
// How much of a client text is checked before it is joined under a root.
enum class escape_check {
  dotdot,         // it holds ".."
  dotdot_rooted,  // or begins with '/' or a backslash
  full,           // or holds a backslash, is absolute or begins with a drive letter
};
// Whether text could lead out of the root it is joined to, by that check.
bool leaves_root(const char* text, escape_check check);
int id_split(const char* id, char* rootname, int rn, char* rest, int rn2);
// *slot_out, when given, is the slot the identifier was found in.
int resolve_id(roots* R, const char* id, int want_dir, char** out, int* slot_out = nullptr);
int resolve_openfile(roots* R, const filearg* fa, char** out);
int resolve_openfile_core(roots* R, const filearg* fa, char** out);
// *rootout, when asked for, is the canonical path of the root the folder
// was found in (null for the root listing).
int resolve_listing_target(roots* R, const char* sub_id, char** hostout, char** idout,
                           char** rootout = nullptr);
// Opens a resolved regular file read-only, then confirms that the opened
// descriptor still lies under one of the live roots' paths (a folder may
// have been swapped for a link since resolution). Null when not openable.
plat_file* open_confined(roots* R, const char* path);

// ---- listings ----
// The record writers append one record; 0, or -1 when an append failed.
int folder_json(sbuf* b, const char* name, const char* fullname, int hassub);
int file_json(sbuf* b, const char* name, const char* filetype, const char* folder,
              const char* fullname);
// Each writes one whole array into out: 0; -4 when the folder cannot be opened
// (out untouched); -5 when an append failed (out emptied, nothing usable).
// hostdir is canonical: a folder that no longer is hostdir (a link swapped
// in) counts as one that cannot be opened. Names that are not UTF-8 are
// left out, and so are links whose canonical target is not under root (the
// canonical path of the root the folder lies in; hostdir itself when null).
int listing_folders_host(const char* hostdir, const char* prefixid, sbuf* out,
                         const char* root = nullptr);
int listing_files_host(const char* hostdir, const char* prefixid, const char* foldername, sbuf* out,
                       const char* root = nullptr);
// How a folder root's "HasSubFolder" is decided in a root listing (file
// roots always give false).
enum class root_hassub {
  any_entry,      // Folders: the folder holds any entry, hidden ones too
  visible_entry,  // host query: an entry whose name does not begin with '.'
  assumed,        // OpenFolder/SubFolders without identifier: always true
};
// One folder record per live root, in slot order, under the registry lock.
// Writes one whole array into out: 0, or -5 when an append failed.
int listing_roots(roots* R, sbuf* out, root_hassub rule);
// The Files answer: the file roots and the files directly inside the
// folder roots, under the registry lock. 0, or -5 when an append failed.
int listing_root_files(roots* R, sbuf* out);
// The OpenFolder (files != 0) or SubFolders answer for one identifier;
// every failure gives "[]". 0, or -5 when an append failed.
int listing_target(roots* R, const char* id, int files, sbuf* out);

// ---- subtitles ----
// Where a subtitle file handed out may really lie (links are followed):
// under root_path when given; else under a live folder root of R, or beside
// a live single-file root of R with that root's own stem in its name.
struct sub_scope {
  roots* R;               // wire: the live roots; or null
  const char* root_path;  // host query: this folder; or null
  size_t max_doc;         // longest document worth building
};
// Appends the subtitle entries of folder dir (ending in its separator)
// whose names contain stem. 0; -1 when an append failed; -6 when the
// document (with its closing ']') would pass scope.max_doc.
int subtitle_scan(const char* dir, const char* stem, sbuf* doc, const sub_scope& scope);
// The whole subtitle array for the video at canonical path host; the stem
// comes from stem_src, or from host's file name when stem_src is null or
// empty. Writes into doc (emptied first): 0, -1 or -6 as above.
int subtitle_document(const char* host, const char* stem_src, roots* R, const char* root_path,
                      size_t max_doc, sbuf* doc);
// The Subtitle reply for the JSON argument json, into doc (emptied first):
// 0; -3 when the argument names no file or the document would pass
// max_doc (the connection ends); -1 when an append failed.
int subtitle_answer(roots* R, const char* json, size_t max_doc, sbuf* doc);
// The Subtitle action once its argument is read: 0 when the reply went out;
// anything else ends the connection.
int do_subtitle(conn* c, const char* json);
