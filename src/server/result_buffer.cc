/*
 * Copies a finished document into one static buffer and hands out its address, so each successful
 * publish overwrites the text before it.
 */
#include "result_buffer.h"

#include <string.h>

#include "error.h"
#include "result.h"

static char s_result[RESULT_CAP];

char* result_buffer() { return s_result; }

const char* result_publish(const sbuf* doc) {
  const char* text = doc->s ? doc->s : "[]";
  size_t n = doc->s ? doc->n : 2;
  if (n >= RESULT_CAP)
    return record_empty(RC_LIMIT, "answer too long for the result buffer (%zu bytes, at most %zu)",
                        n, RESULT_CAP - 1);
  // The extra byte is the terminating zero; n is below RESULT_CAP here.
  memcpy(s_result, text, n + 1);
  return s_result;
}

const char* result_publish_ok(const sbuf* doc) {
  const char* text = result_publish(doc);
  if (*text) set_error(RC_OK, "ok");
  return text;
}
