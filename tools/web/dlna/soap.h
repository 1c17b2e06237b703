// Control requests and their answers: a SOAP 1.1 envelope holding one
// action, read with expat, and the replies and faults written back.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The largest body read, and the deepest nesting: an action with its
// arguments is four levels deep, a header a few more.
constexpr size_t kSoapBodyMax = 16 * 1024;
constexpr int kSoapDepthMax = 8;

using soap_args = std::vector<std::pair<std::string, std::string>>;

struct soap_call {
  std::string service;  // the action element's namespace: the service type
  std::string action;
  soap_args args;  // by local name, in the order sent
  // The argument's text, nullptr when it was not sent.
  const std::string* arg(std::string_view name) const;
};

// body as one action call. false with *why on anything else: not XML, a
// DTD (so no entity is ever declared or expanded), deeper than
// kSoapDepthMax, longer than kSoapBodyMax, no envelope, no action or two,
// or an argument holding elements.
bool soap_read(std::string_view body, soap_call* out, std::string* why);

// A SOAPACTION header ("urn:...:ContentDirectory:1#Browse", quoted or not)
// as the service type and the action; false when it has no "#".
bool soap_action_parse(std::string_view header, std::string* service, std::string* action);

// The envelope of action's answer, each value escaped.
std::string soap_response(const std::string& service, const std::string& action,
                          const soap_args& out);
// A UPnP error as the fault envelope a control point reads.
std::string soap_fault(int code, const std::string& description);
