// A datagram on the SSDP port as anyone on the LAN may send it, through the
// search reader and the choice of answers.
//
// Input: the datagram's bytes.
//
// Oracle: no sanitizer report; a search is read only from a datagram of at
// most the size the socket reads; what it asks for is at most every type of
// the device, each answered with the device's own text, so nothing of the
// datagram reaches an answer.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "web/dlna/ssdp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string uuid = "4f1c2b3a-1111-5222-8333-444455556666";
  static const auto all = ssdp_targets(uuid);
  std::string_view d(reinterpret_cast<const char*>(data), size);
  ssdp_search s;
  if (!parse_msearch(d, &s)) return 0;
  if (size > kSsdpDatagramMax || s.st.empty() || s.st.find('\n') != std::string::npos) abort();
  auto m = ssdp_matches(uuid, s.st);
  if (m.size() > all.size()) abort();
  for (const ssdp_target& t : m) {
    bool ours = false;
    for (const ssdp_target& a : all) ours = ours || (a.type == t.type && a.usn == t.usn);
    if (!ours) abort();
    std::string answer = ssdp_answer(t, "http://10.0.0.1:8767/dlna/device.xml", "x", "d");
    if (answer.find("\r\n\r\n") != answer.size() - 4) abort();
  }
  return 0;
}
