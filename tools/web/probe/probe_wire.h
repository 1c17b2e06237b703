// The pipe between the gateway and its sandboxed probe child.
//
// The gateway starts the child with the file's size and name; the child
// asks for byte ranges and answers with the details and the posters:
//
//   gateway -> child   'S' size:u64 name_len:u16 name
//                      'B' n:u32 bytes          (the answer to each 'R'; n 0: nothing more)
//   child -> gateway   'R' offset:u64 n:u32     (at most kProbeAskMax)
//                      'D' n:u32 json           (the details, once)
//                      'P' width:u16 n:u32 jpeg (a poster, once per width)
//                      'E'                      (done)
//
// Integers are little-endian (both ends are one machine). Every length is
// bounded here, so a child taken over by a hostile file cannot make the
// gateway allocate or read without end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr uint32_t kProbeAskMax = 256u << 10;
constexpr uint32_t kProbeDetailsMax = 16u << 10;
constexpr uint32_t kProbePosterMax = 512u << 10;
constexpr size_t kProbeNameMax = 1024;

// Whole reads and writes on a blocking descriptor; false on EOF or error.
bool probe_read(int fd, void* buf, size_t n);
bool probe_write(int fd, const void* buf, size_t n);

void probe_put_u16(std::string* out, uint16_t v);
void probe_put_u32(std::string* out, uint32_t v);
void probe_put_u64(std::string* out, uint64_t v);
uint16_t probe_get_u16(const unsigned char* p);
uint32_t probe_get_u32(const unsigned char* p);
uint64_t probe_get_u64(const unsigned char* p);
