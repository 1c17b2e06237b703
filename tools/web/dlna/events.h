// Event subscriptions (SUBSCRIBE, renewal, UNSUBSCRIBE) and the thread
// that sends the events, so no HTTP thread ever waits on a subscriber.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/dlna/description.h"

// Subscriptions held in all. A new one when all are taken replaces the
// oldest of the same address; from an address holding none it is refused.
constexpr size_t kSubscriptionsMax = 32;
// The longest subscription granted (also for "infinite" or none asked).
constexpr int kSubscriptionMaxS = 1800;
// Events waiting to be sent; past this the oldest waiting is dropped.
constexpr size_t kEventQueueMax = 64;
// Connecting to a subscriber, and each wait for its answer.
constexpr int kEventSendMs = 2000;
// How often the evented values are looked at for a change; also the
// fastest a subscriber is told of changes (SystemUpdateID's moderation).
constexpr int kEventPollMs = 2000;

// Where a subscriber takes its events.
struct event_callback {
  uint32_t ip = 0;  // host byte order
  int port = 80;
  std::string path;  // from "/", printable ASCII without blanks
};

// A CALLBACK header: one or more <URL>; each must be http:// to the
// requester's own IPv4 address, else false. The first is the one used.
bool parse_callback(const std::string& value, uint32_t requester, event_callback* out);
// A TIMEOUT header ("Second-300", "infinite", absent): the seconds granted.
int granted_seconds(const char* value);

struct event_reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string initial_sid;  // a new subscription: send_initial(sid) once this answer went out
};

class event_hub {
 public:
  using header_fn = std::function<const char*(const char*)>;
  // The evented variables of a service and their values now.
  using props_fn =
      std::function<std::vector<std::pair<std::string, std::string>>(const dlna_service&)>;
  explicit event_hub(props_fn props);
  ~event_hub();
  event_hub(const event_hub&) = delete;
  event_hub& operator=(const event_hub&) = delete;

  void start();
  void stop();

  // SUBSCRIBE (new or renewal) or UNSUBSCRIBE of service from requester.
  event_reply request(const std::string& method, const dlna_service& service,
                      const header_fn& header, uint32_t requester);
  void send_initial(const std::string& sid);
  size_t count();

 private:
  using clock_type = std::chrono::steady_clock;
  struct sub {
    std::string sid;
    const dlna_service* service;
    event_callback to;
    uint32_t requester;
    clock_type::time_point made, expires;
    uint32_t seq = 0;
  };
  struct job {
    event_callback to;
    std::string sid;
    uint32_t seq;
    std::string body;
  };
  void purge(clock_type::time_point now);
  std::string body_of(const dlna_service& s);
  // Locked: an event with body to each subscriber of s (sid: to that one).
  void queue(const dlna_service* s, const std::string& sid, const std::string& body);
  void poll_changes();
  void run();

  props_fn props_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<sub> subs_;
  std::deque<job> jobs_;
  std::vector<std::pair<const dlna_service*, std::string>> told_;  // the last body sent
  bool stop_ = false;
  std::thread th_;
};
