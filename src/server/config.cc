// Settings and the handshake document.
#include "config.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "boundary.h"
#include "dova3s/dova3s.h"
#include "plat.h"
#include "proto.h"
#include "result_buffer.h"
#include "state_reset.h"
#include "text.h"

namespace {

constexpr char kDefaultPlatform[] = "velantix-c";
constexpr int kIdleDefault = 120000;
constexpr int kReadDefault = 30000;
constexpr int kMaxStringDefault = PROTO_MAX_STRING_DEFAULT;
constexpr int kMaxReadDefault = PROTO_MAX_READ_DEFAULT;
constexpr int kSubMaxDefault = 8388608;
constexpr int kMaxConnDefault = 128;
constexpr int kMaxPerPeerDefault = 16;

// Valid before any function has run: part of the library image.
dova3s_cfg G_CFG = {
    {"velantix-c"},  // kDefaultPlatform: an array cannot be copied into the initialiser
    0,
    kIdleDefault,
    kReadDefault,
    kMaxStringDefault,
    kMaxReadDefault,
    kSubMaxDefault,
    kMaxConnDefault,
    kMaxPerPeerDefault,
};

// The allow list as network and mask pairs (host byte order), replaced as a
// whole under s_allow_lock; a fixed table, so the listener never allocates.
struct allow_list {
  int n = 0;
  uint32_t net[ALLOW_MAX];
  uint32_t mask[ALLOW_MAX];
};
allow_list s_allow;
std::mutex s_allow_lock;

}  // namespace

conn_settings cfg_conn_settings() {
  int bo = G_CFG.action_byteorder.load();
  return {G_CFG.idle_timeout_ms.load(), G_CFG.read_timeout_ms.load(),
          (bo == 1 || bo == 2) ? bo : 0};
}

int cfg_max_string() { return G_CFG.max_string.load(std::memory_order_relaxed); }
int cfg_max_read() { return G_CFG.max_read.load(std::memory_order_relaxed); }
int cfg_sub_max_bytes() { return G_CFG.sub_max_bytes.load(std::memory_order_relaxed); }
int cfg_max_connections() { return G_CFG.max_connections.load(std::memory_order_relaxed); }
int cfg_max_per_peer() { return G_CFG.max_per_peer.load(std::memory_order_relaxed); }

bool cfg_peer_allowed(uint32_t ip) {
  std::lock_guard<std::mutex> g(s_allow_lock);
  if (s_allow.n == 0) return true;
  for (int i = 0; i < s_allow.n; ++i)
    if ((ip & s_allow.mask[i]) == s_allow.net[i]) return true;
  return false;
}

// One item: a dotted IPv4 address, optionally "/" and a prefix length 0..32.
// Host bits of a block are dropped, so 10.1.2.3/8 means 10.0.0.0/8.
static bool parse_allow_item(const char* s, size_t n, uint32_t* net, uint32_t* mask) {
  char buf[24];
  if (n == 0 || n >= sizeof buf) return false;
  memcpy(buf, s, n);
  buf[n] = 0;
  int bits = 32;
  if (char* slash = strchr(buf, '/')) {
    *slash = 0;
    const char* d = slash + 1;
    bits = 0;
    size_t k = 0;
    for (; d[k] >= '0' && d[k] <= '9'; ++k) bits = bits * 10 + (d[k] - '0');
    if (k == 0 || k > 2 || d[k] != 0 || bits > 32) return false;
  }
  uint32_t ip;
  if (plat_ipv4_parse(buf, &ip) != 0) return false;
  *mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  *net = ip & *mask;
  return true;
}

// Comma-separated items, blanks around each allowed; null or empty: any peer.
static int set_allow_peers(const char* v) {
  allow_list next;
  if (v != nullptr && *v != 0) {
    for (const char* p = v;;) {
      const char* end = strchr(p, ',');
      if (end == nullptr) end = p + strlen(p);
      const char* a = p;
      const char* b = end;
      while (a < b && isspace(static_cast<unsigned char>(*a))) ++a;
      while (b > a && isspace(static_cast<unsigned char>(b[-1]))) --b;
      if (next.n == ALLOW_MAX)
        return record(RC_INVALID, "allow_peers: more than %d items", ALLOW_MAX);
      if (!parse_allow_item(a, static_cast<size_t>(b - a), &next.net[next.n], &next.mask[next.n]))
        return record(RC_INVALID, "allow_peers: bad item \"%.*s\"",
                      static_cast<int>(b - a > 64 ? 64 : b - a), a);
      ++next.n;
      if (*end == 0) break;
      p = end + 1;
    }
  }
  std::lock_guard<std::mutex> g(s_allow_lock);
  s_allow = next;
  return RC_OK;
}

// The platform text is replaced and read as a whole under this lock.
static std::mutex s_platform_lock;

void cfg_platform(char out[PLATFORM_MAX]) {
  std::lock_guard<std::mutex> g(s_platform_lock);
  memcpy(out, G_CFG.platform, PLATFORM_MAX);
}

static void set_platform(const char* v) {
  // Cut at the last whole character that fits: a split one would make the
  // handshake document unreadable to a strict parser.
  size_t n = utf8_prefix(v, PLATFORM_MAX - 1);
  std::lock_guard<std::mutex> g(s_platform_lock);
  memcpy(G_CFG.platform, v, n);
  G_CFG.platform[n] = 0;
}

int handshake_doc(const char* platform, char* out, int outlen) {
  // Written straight into out: a HandShake costs a connection no heap.
  // The platform text is host input: escaped so the document stays JSON.
  static_assert(PROTO_VERSION == 3, "the head below spells the version");
  static const char kHead[] = "{\"Version\":3,\"Platform\":";
  const size_t cap = outlen > 0 ? static_cast<size_t>(outlen) : 0;
  size_t n = sizeof kHead - 1;
  if (cap > 0) {
    size_t k = n < cap - 1 ? n : cap - 1;
    memcpy(out, kHead, k);
    out[k] = 0;
  }
  n = json_string_into(out, cap, n, platform);
  if (n + 1 < cap) {
    out[n] = '}';
    out[n + 1] = 0;
  }
  return static_cast<int>(n + 1);
}

// atol: blanks, optional sign, digits up to the first non-digit.
static long long parse_atol(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v > 100000000000LL) continue;  // already far out of every range
    v = v * 10 + (*s - '0');
  }
  return neg ? -v : v;
}

namespace {
struct int_key {
  const char* key;
  std::atomic<int>* field;
  int def, lo, hi;
};
const int_key kIntKeys[] = {
    {"idle_timeout_ms", &G_CFG.idle_timeout_ms, kIdleDefault, 1000, 3600000},
    {"read_timeout_ms", &G_CFG.read_timeout_ms, kReadDefault, 1000, 3600000},
    {"max_string", &G_CFG.max_string, kMaxStringDefault, PROTO_MAX_STRING_FLOOR,
     PROTO_MAX_STRING_CEIL},
    {"max_read", &G_CFG.max_read, kMaxReadDefault, PROTO_MAX_READ_FLOOR, PROTO_MAX_READ_CEIL},
    {"sub_max_bytes", &G_CFG.sub_max_bytes, kSubMaxDefault, 1024, 67108864},
    {"max_connections", &G_CFG.max_connections, kMaxConnDefault, 1, 4096},
    {"max_per_peer", &G_CFG.max_per_peer, kMaxPerPeerDefault, 1, 4096},
};
}  // namespace

void cfg_reset() {
  set_platform(kDefaultPlatform);
  G_CFG.action_byteorder = 0;
  for (const int_key& k : kIntKeys) *k.field = k.def;
  (void)set_allow_peers(nullptr);
}

static int config(const char* key, const char* value) {
  if (key == nullptr || *key == 0) return record(RC_INVALID, "key required");
  if (strcmp(key, "platform") == 0) {
    set_platform(value != nullptr && *value ? value : kDefaultPlatform);
    return RC_OK;
  }
  if (strcmp(key, "allow_peers") == 0) return set_allow_peers(value);
  if (strcmp(key, "action_byteorder") == 0) {
    int v;
    if (value == nullptr || strcmp(value, "auto") == 0)
      v = 0;
    else if (strcmp(value, "big") == 0)
      v = 1;
    else if (strcmp(value, "little") == 0)
      v = 2;
    else {
      return record(RC_INVALID, "auto|big|little");
    }
    G_CFG.action_byteorder = v;
    return RC_OK;
  }
  for (const int_key& k : kIntKeys) {
    if (strcmp(key, k.key) != 0) continue;
    if (value == nullptr || *value == 0) {
      *k.field = k.def;
      return RC_OK;
    }
    long long v = parse_atol(value);
    if (v < k.lo || v > k.hi) return record(RC_INVALID, "out of range");
    *k.field = static_cast<int>(v);
    return RC_OK;
  }
  return record(RC_INVALID, "unknown key");
}

extern "C" int dova3s_config(const char* key, const char* value) {
  return c_call_int([&] { return config(key, value); });
}

extern "C" const char* dova3s_version(void) { return "1.0.0"; }

extern "C" const char* dova3s_handshake_json(void) {
  return c_call_text([] {
    char platform[PLATFORM_MAX];
    cfg_platform(platform);
    char* out = result_buffer();
    if (handshake_doc(platform, out, static_cast<int>(RESULT_CAP)) < 0) return "";
    return static_cast<const char*>(out);
  });
}
