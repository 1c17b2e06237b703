// What a TV's list shows of an item beyond its name, from the details the
// gateway's prober found: the res attributes and the DLNA profile name.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

class prober;

struct item_details {
  double duration = -1;  // seconds; below 0 when unknown
  int width = 0, height = 0;
  int64_t bit_rate = 0;  // bits per second
  int channels = 0, sample_rate = 0;
  bool poster = false;  // /thumb/<id>?w=160 serves one
  std::string profile;  // DLNA.ORG_PN where the file's profile is a plain one, else empty
};

// One item of a page whose details are asked for.
struct item_ask {
  std::string id;
  std::string json;  // the record a listing gave, for OpenFile
  uint64_t size;
};

// A page's items with what the prober knows of them: cached details at
// once, the rest asked in the page's order and, when nothing else waits to
// be probed, waited for at most wait_ms (0: not at all); what comes later
// is there for the next Browse. out is as long as items.
void probed_details(prober* p, const std::vector<item_ask>& items, std::vector<item_details>* out,
                    int wait_ms);

// From the prober's JSON (as /api/probe gives it, without "posters"); an
// empty record from text that is no such document.
item_details details_from_probe(std::string_view json);

// res@duration: H:MM:SS.mmm.
std::string dlna_duration(double seconds);
