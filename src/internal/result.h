// Result codes shared by every layer. Internal building blocks return 0 or
// -1 (a plain failure flag); the layer that knows the context picks a code.
#pragma once

enum rc : int {
  RC_OK = 0,
  RC_INVALID = -1,    // missing, malformed or out-of-range argument
  RC_ALREADY = -2,    // already running or starting; root already added
  RC_TRANSPORT = -3,  // socket, bind, listen, thread start, connection I/O
  RC_NOT_FOUND = -4,  // cannot resolve, no status, not a root, not a file
  RC_NO_MEMORY = -5,  // allocation failed
  RC_LIMIT = -6,      // too long, too many, above a configured limit
  RC_REFUSED = -7,    // the path would leave its root
};
