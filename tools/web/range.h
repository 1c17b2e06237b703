// The Range header of a GET, as players send it.
#pragma once

#include <stdint.h>

#include <string>

struct byte_range {
  enum kind_t {
    whole,          // no Range, or one this gateway answers with the whole file (200)
    part,           // one satisfiable range: 206 with first..last
    unsatisfiable,  // 416 with "bytes */size"
  };
  kind_t kind = whole;
  uint64_t first = 0, last = 0;  // inclusive, within the file when kind is part
};

// header: the Range value, null when there is none. Forms: "bytes=a-b",
// "bytes=a-", "bytes=-n". Several ranges, another unit or a malformed value
// answer the whole file, which a player can always use; a range wholly past
// the end (or a suffix of 0 bytes) is unsatisfiable.
byte_range parse_range(const char* header, uint64_t size);
