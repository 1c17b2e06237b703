// The MediaServer's control side: ContentDirectory, ConnectionManager and
// the registrar Windows asks, answered from the gateway's backend. Every
// method may be called from any HTTP thread at once.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/dlna/soap.h"

class backend;
struct subtitle_file;

struct dlna_env {
  std::string base_url;    // "http://ADDR:PORT" as this requester reached the gateway
  std::string user_agent;  // may be empty
};

struct control_reply {
  int status;
  std::string body;  // a SOAP envelope or fault
};

class content_directory {
 public:
  explicit content_directory(backend& back);
  ~content_directory();
  content_directory(const content_directory&) = delete;
  content_directory& operator=(const content_directory&) = delete;

  // service: "ContentDirectory", "ConnectionManager" or
  // "X_MS_MediaReceiverRegistrar"; soap_action: the SOAPACTION header's
  // value; body: at most kSoapBodyMax bytes (soap.h).
  control_reply handle(const dlna_env& env, const std::string& service,
                       const std::string& soap_action, std::string_view body);
  uint32_t system_update_id() const;
  // GetProtocolInfo's Source list, for events too.
  std::string protocol_info() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The URL of the SRT a TV shows with video_id: the best of the subtitle
// files beside it (by name, as a listing or the server's subtitle answer
// gives them) that carries the video's stem alone or with a label; "" when
// there is none.
std::string caption_url(const std::string& base_url, const std::string& video_id,
                        const std::vector<std::string>& names);
std::string caption_url(const std::string& base_url, const std::string& video_id,
                        const std::vector<subtitle_file>& subs);
