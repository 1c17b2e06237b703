// The process-wide last-error slot, written only by host calls.
#pragma once

void set_error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
