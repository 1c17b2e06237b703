/* The file of the failing file system (eio_fs.c) and what its tests expect
   of it: one file whose reads fail with EIO from kEioBad on, as a disk
   pulled out or a network mount whose server went away. */
#pragma once

#include <stdint.h>

#define EIO_FS_NAME "film.bin"

enum { kEioSize = 3 << 20, kEioBad = 1 << 20 };

/* Byte i of the file; never 0, so that a zero on the wire is never the
   file's. */
static inline unsigned char eio_byte(uint64_t i) {
  return (unsigned char)(1 + (i * 7 + (i >> 8)) % 255);
}
