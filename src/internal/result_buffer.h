// The one result buffer behind the host functions that return JSON. Only
// host calls write it (the host serialises them); connections never do.
#pragma once

#include <stddef.h>

#include "sbuf.h"

constexpr size_t RESULT_CAP = 262144;

char* result_buffer();  // RESULT_CAP bytes

// Copies a finished document (no storage counts as "[]") into the result
// buffer and returns it. A document that does not fit is never handed out
// cut: the buffer stays as it was, -6 is recorded and "" returned.
const char* result_publish(const sbuf* doc);
// result_publish that also records 0 "ok" when the document went out.
const char* result_publish_ok(const sbuf* doc);
