// The MediaServer's control side: ContentDirectory, ConnectionManager and
// the registrar Windows asks, answered from the gateway's backend. Every
// method may be called from any HTTP thread at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/dlna/media_profile.h"
#include "web/dlna/soap.h"

class backend;

// The fourth field of every media protocolInfo, and contentFeatures.dlna.org:
// byte ranges, no time seeking; streaming, background and connection stall.
constexpr char kDlnaFlags[] =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

constexpr int kListingKeepMs = 3000;

struct dlna_env {
  std::string base_url;    // "http://ADDR:PORT" as this requester reached the gateway
  std::string user_agent;  // may be empty
};

// Fills out[i] (as long as items) with what is known of items[i]; an
// item left as it is goes out without details. `one` when a single item is
// asked (a TV showing one item's information), which may wait a little for
// its probe; a page of a listing never waits.
using details_fn = std::function<void(const std::vector<item_ask>& items,
                                      std::vector<item_details>* out, bool one)>;

struct control_reply {
  int status;
  std::string body;  // a SOAP envelope or fault
};

class content_directory {
 public:
  // A folder's listing serves the later pages asked within keep_ms of it,
  // so that a TV's walk comes from one listing (and one round trip to the
  // server); a first page (StartingIndex 0) always lists afresh.
  explicit content_directory(backend& back, int keep_ms = kListingKeepMs);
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
  // The URL of the SRT a TV shows with video_id, as its DIDL-Lite gives it;
  // "" when there is none (or its folder cannot be listed now).
  std::string caption_url(const dlna_env& env, const std::string& video_id);
  // Where the details of a page's items come from (the gateway's prober);
  // set before the first request, or never.
  void set_details(details_fn f);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
