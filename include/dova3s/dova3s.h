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
/* Stops the listener; live connections go on to their natural end. */
DOVA3S_API void dova3s_stop(void);
/* 1 while the server is listening, else 0. */
DOVA3S_API int dova3s_is_running(void);
/* The bound port while running (after a port-0 start, the chosen one), else 0. */
DOVA3S_API int dova3s_port(void);
/* Number of connections being served right now. */
DOVA3S_API int dova3s_connection_count(void);

/* ---- errors ---- */

/* Code of the last recorded outcome (0 or negative). */
DOVA3S_API int dova3s_last_code(void);
/* Message of the last recorded outcome; library-owned, changes on the next record. */
DOVA3S_API const char* dova3s_last_error(void);

/* ---- configuration and identity ---- */

/* Sets one setting by key and value text; 0, or -1 with a message recorded. */
DOVA3S_API int dova3s_config(const char* key, const char* value);
/* The library version, "1.0.0"; constant library-owned text. */
DOVA3S_API const char* dova3s_version(void);
/* The handshake document; library-owned text in the shared result buffer. */
DOVA3S_API const char* dova3s_handshake_json(void);

/* ---- roots ---- */

/* Registers a folder or single file; returns its slot index (0..63) or a negative code. */
DOVA3S_API int dova3s_add_root(const char* path);
/* Marks the live root with that canonical path as removed; 0 or a negative code. */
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
