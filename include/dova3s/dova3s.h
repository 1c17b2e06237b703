/*
 * dova3s: a small read-only media-sharing server, as a shared library.
 *
 * Conventions of this interface:
 *  - Every function is plain C (C99 or later, or C++); nothing here
 *    allocates memory that the caller must free.
 *  - Functions returning int give 0 (or a count or slot index) on success
 *    and one of the negative DOVA3S_ERR_* codes below on failure.
 *  - Functions that record an outcome store the same code and a message in
 *    a process-wide slot read by dova3s_last_code() / dova3s_last_error().
 *  - Returned text is owned by the library. Texts from the JSON query
 *    functions share one buffer and stay valid until the next such call;
 *    the caller serialises those calls.
 *  - NULL is accepted wherever a text is expected and treated as missing.
 */
#ifndef DOVA3S_DOVA3S_H
#define DOVA3S_DOVA3S_H

#if defined(__GNUC__)
#define DOVA3S_API __attribute__((visibility("default")))
#else
#define DOVA3S_API
#endif

/* The version of this header; dova3s_version() gives the library's. */
#define DOVA3S_VERSION_MAJOR 1
#define DOVA3S_VERSION_MINOR 0
#define DOVA3S_VERSION_PATCH 0
#define DOVA3S_VERSION_STRING "1.0.0"
/* major * 10000 + minor * 100 + patch, for #if comparisons. */
#define DOVA3S_VERSION_NUMBER 10000

/* Result codes. */
#define DOVA3S_OK 0               /* success */
#define DOVA3S_ERR_INVALID (-1)   /* argument missing, malformed or out of range */
#define DOVA3S_ERR_ALREADY (-2)   /* already running or starting; root already added */
#define DOVA3S_ERR_TRANSPORT (-3) /* socket, bind, listen or thread start failed */
#define DOVA3S_ERR_NOT_FOUND (-4) /* cannot resolve, no status, not a root, not a file */
#define DOVA3S_ERR_NO_MEMORY (-5) /* out of memory */
#define DOVA3S_ERR_LIMIT (-6)     /* too long, too many, or above a configured limit */
#define DOVA3S_ERR_REFUSED (-7)   /* the path would leave its root */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- lifecycle ---- */

/* Registers the roots, listens on bind_ip:port (0 = any free port) and
 * starts serving. Returns 0 or a negative code; always records. */
DOVA3S_API int dova3s_start(const char* bind_ip, int port, const char* const* roots, int nroots);
/* Stops the listener; live connections go on to their natural end. Returns
 * once the listener and every thread waiting for a next connection have
 * ended: after it, once dova3s_connection_count() reads 0, no thread of the
 * library runs its code and the library may be unloaded. */
DOVA3S_API void dova3s_stop(void);
/* 1 while the server is listening, else 0. */
DOVA3S_API int dova3s_is_running(void);
/* The bound port while running (after a port-0 start, the chosen one), else 0. */
DOVA3S_API int dova3s_port(void);
/* Number of connections being served right now, counted from the moment a
 * connection is accepted and handed on. */
DOVA3S_API int dova3s_connection_count(void);

/* ---- errors ---- */

/* Code of the last recorded outcome (0 or negative). */
DOVA3S_API int dova3s_last_code(void);
/* Message of the last recorded outcome; library-owned, changes on the next record. */
DOVA3S_API const char* dova3s_last_error(void);

/* ---- configuration and identity ---- */

/* Sets one setting by key and value text; 0, or -1 with a message recorded.
 * A null or empty value restores the default. Keys:
 *   platform          text of the handshake, first 63 bytes ("velantix-c")
 *   action_byteorder  auto | big | little (auto)
 *   idle_timeout_ms   1000..3600000 (120000)
 *   read_timeout_ms   1000..3600000 (30000)
 *   max_string        256..1048576 (65536)
 *   max_read          1024..67108864 (4194304)
 *   sub_max_bytes     1024..67108864 (8388608)
 *   max_connections   1..4096 (128): connections served at once
 *   max_per_peer      1..4096 (16): connections served at once from one
 *                     IPv4 address
 *   allow_peers       comma-separated IPv4 addresses and CIDR blocks
 *                     ("192.168.1.20, 10.0.0.0/8"; at most 64 items) that
 *                     may connect; empty: any peer. A malformed list is
 *                     refused and the message names the bad item.
 * A connection over either cap, or from a peer not allowed, is closed as
 * soon as it is accepted, before a byte is read, and is not counted. The
 * caps and the list apply to connections accepted after the change. */
DOVA3S_API int dova3s_config(const char* key, const char* value);
/* The library version, "1.0.0"; constant library-owned text. */
DOVA3S_API const char* dova3s_version(void);
/* The handshake document; library-owned text in the shared result buffer. */
DOVA3S_API const char* dova3s_handshake_json(void);

/* ---- roots ---- */

/* Registers a folder or single file; returns its slot index (0..63) or a negative code.
 * A path whose root was removed gets its old slot and name back, unless a live root holds
 * that name now; only new paths take new slots (64 over the process's life). */
DOVA3S_API int dova3s_add_root(const char* path);
/* Marks the live root with that canonical path as removed; 0 or a negative code.
 * A path that no longer resolves (its folder or file was deleted) removes the
 * live root whose stored canonical path it is, written with repeated or
 * trailing '/' or not; -4 "cannot resolve" when it is none's. */
DOVA3S_API int dova3s_remove_root(const char* path);
/* Number of live roots. */
DOVA3S_API int dova3s_root_count(void);
/* Root record of slot i as JSON (shared result buffer), or "" for no live root there. */
DOVA3S_API const char* dova3s_root_json(int i);

/* ---- queries ---- */

/* Resolves client_path inside root into out (outlen bytes); 0 or a negative code. */
DOVA3S_API int dova3s_resolve(const char* root, const char* client_path, char* out, int outlen);
/* Folder or file listing below root_path as JSON (shared result buffer), or "" on failure.
   Links whose target lies outside root_path, or that lead nowhere, are left out. */
DOVA3S_API const char* dova3s_listing_json(const char* root_path, const char* sub_id, int files);
/* Subtitles beside a video as a JSON array with Base64 contents (shared result buffer), or "". */
DOVA3S_API const char* dova3s_subtitles_json(const char* root_path, const char* file_json);

/* ---- frame construction ---- */

/* Writes the count-byte body of a Read reply (src bytes, then zeros); count, or -1/-6. */
DOVA3S_API int dova3s_frame_read_bytes(const unsigned char* src, int srclen, unsigned int count,
                                       unsigned char* out, int outlen);
/* Writes the 12-byte SeekRead argument (count, position; big-endian); 12 or -1. */
DOVA3S_API int dova3s_frame_seekread(unsigned int count, unsigned long long position,
                                     unsigned char* out, int outlen);
/* Name of an action code ("Unknown" for any other); constant library-owned text. */
DOVA3S_API const char* dova3s_frame_action_name(int action);

#ifdef __cplusplus
}
#endif

#endif /* DOVA3S_DOVA3S_H */
