// The process-wide last-error slot, written only by host calls.
#pragma once

void set_error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// set_error, then the outcome the caller returns: the code itself, or for
// functions that answer with text, the empty text.
int record(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* record_empty(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
