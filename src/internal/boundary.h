// Nothing may throw past a C caller. Every exported function runs its body
// through one of these guards: allocation failure becomes the out-of-memory
// code, anything else the transport/system code.
#pragma once

#include <new>

#include "error.h"
#include "result.h"

template <class F>
int c_call_int(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return record(RC_NO_MEMORY, "out of memory");
  } catch (...) {
    return record(RC_TRANSPORT, "internal failure");
  }
}

// For functions returning library-owned text: "" on any exception.
template <class F>
const char* c_call_text(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return record_empty(RC_NO_MEMORY, "out of memory");
  } catch (...) {
    return record_empty(RC_TRANSPORT, "internal failure");
  }
}

template <class F>
void c_call_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}
