/*
 * Compares the end of the kept bytes with a fresh copy from the server, fetched in steps of at
 * most block bytes.
 */
#include "resume_check.h"

#include <string.h>

#include <algorithm>
#include <vector>

int resume_matches(const remote_bytes& fetch, const download_target& out, uint64_t have,
                   uint32_t block, std::string* why) {
  // For have 100000, from is 34464 and n 65536; for 500, from is 0 and n 500.
  const uint64_t from = have > kResumeCheckBytes ? have - kResumeCheckBytes : 0;
  const size_t n = static_cast<size_t>(have - from);
  std::vector<char> local(n), remote(n);
  if (!out.read_back(from, local.data(), n, why)) return -1;
  for (size_t done = 0; done < n;) {
    // A block of 0 counts as 1, or the loop would never advance.
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(std::max<uint32_t>(block, 1), n - done));
    client_err e = fetch(from + done, remote.data() + done, k);
    if (!e.ok()) return *why = e.message, -1;
    done += k;
  }
  if (memcmp(local.data(), remote.data(), n) == 0) return 1;
  const std::string& kept = out.complete_already() ? out.path() : out.part();
  *why = "the remote file changed since " + kept + " was written (its bytes " +
         std::to_string(from) + " to " + std::to_string(have) +
         " differ): the kept bytes are not a part of it; remove " + kept +
         ", or download without -C";
  return 0;
}
