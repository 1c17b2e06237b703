// Subtitle documents: the entries beside a video, for the wire and the host
// query.
#pragma once

#include <stddef.h>

#include "sbuf.h"

struct roots;

// The whole subtitle array for the video at canonical path host; the stem
// comes from stem_src, or from host's file name when stem_src is null or
// empty. Writes into doc (emptied first): 0, -1 or -6 as above.
int subtitle_document(const char* host, const char* stem_src, roots* R, const char* root_path,
                      size_t max_doc, sbuf* doc);
// The Subtitle reply for the JSON argument json, into doc (emptied first):
// 0; -3 when the argument names no file or the document would pass
// max_doc (the connection ends); -1 when an append failed.
int subtitle_answer(roots* R, const char* json, size_t max_doc, sbuf* doc);
