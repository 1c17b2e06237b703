// A control request's body as any host on the LAN may send it, through the
// MediaServer's SOAP reader, and its search criteria through their parser.
//
// Input: the body's bytes; the same bytes as a SOAPACTION value and as a
// Search's criteria.
//
// Oracle: no sanitizer report; what a call reads back carries an action
// and at most as many arguments as the body could hold; every argument,
// escaped again, holds no markup character; a refusal says why.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "web/dlna/search.h"
#include "web/dlna/soap.h"
#include "web/dlna/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  soap_call call;
  std::string why;
  if (soap_read(in, &call, &why)) {
    if (call.action.empty() || call.args.size() > size / 4) abort();
    for (const auto& a : call.args) {
      std::string e = xml_escape(a.second);
      if (e.find_first_of("<>\"'") != std::string::npos) abort();
      if (a.first.empty()) abort();
    }
  } else if (why.empty()) {
    abort();
  }
  std::string service, action;
  if (soap_action_parse(in, &service, &action) && (service.empty() || action.empty())) abort();
  search_criteria sc;
  if (sc.parse(std::string(in), &why)) {
    sc.matches("object.item.videoItem", "Film.mkv");
    sc.matches("object.container.storageFolder", "");
  }
  return 0;
}
