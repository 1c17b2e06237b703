// The page's files, compiled in by embed_page.cmake: nothing is read from
// disk at run time.
#pragma once

#include <stddef.h>

struct page_file {
  const char* name;  // "index.html"
  const unsigned char* data;
  size_t size;
};

extern const page_file kPageFiles[];
extern const size_t kPageFileCount;
