/* dova3s-serve: serves folders and files to players until Ctrl-C or SIGTERM.
 * A small host program over the public interface; it may print, the
 * library never does.
 *
 * Exit status: 2 for a usage error, 1 for a run-time failure, 0 after a
 * stop asked for by a signal. */
#include <arpa/inet.h>
#include <dova3s/dova3s.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

#include "announce.h"

// Turns the command line into library settings, roots and one listening address, runs the server,
// and stays in main until a signal ends it. Options are only collected while parsing; they are
// applied afterwards in a fixed order: settings, signal mask, roots, start, announcement. The port
// is read back from the library after the start, so the printed lines and the announcement carry
// the real one. The library keeps its state for the whole process, and its last error text and
// code explain a failed call, so they are read right after it. Shutdown runs the other way:
// withdraw the name, stop listening, wait for open connections, leave.
enum { EXIT_RUNTIME = 1, EXIT_USAGE = 2 };

/* The widest the library allows: with its default of 65536 bytes a folder
 * of a few hundred files cannot be listed and the player's connection just
 * ends. */
#define WIDEST_MAX_STRING "1048576"
// In seconds; usage() prints it too, so the help follows a change made here.
#define DEFAULT_GRACE 10
/* The port players assume when none is given. */
#define DEFAULT_PORT 8766
/* The library's defaults, shown at start unless --set changes them. */
#define DEFAULT_MAX_CONNECTIONS 128
#define DEFAULT_MAX_PER_PEER 16

static void usage(FILE* out) {
  fprintf(out,
          "usage: dova3s-serve [options] ROOT...\n"
          "\n"
          "Serves each ROOT (a folder or a single file) to media players over\n"
          "the dova3s protocol until interrupted (Ctrl-C or SIGTERM).\n"
          "\n"
          "options:\n"
          "  -a, --addr IP        IPv4 address of one interface, or a host name for\n"
          "                       one (default 127.0.0.1); 0.0.0.0 is refused: pick\n"
          "                       the interface players reach\n"
          "  -p, --port N         TCP port 0..65535; 0 picks a free one (default %d,\n"
          "                       the port players assume)\n"
          "  -A, --allow LIST     only these peers may connect: IPv4 addresses and\n"
          "                       CIDR blocks, comma-separated (default: any peer)\n"
          "  -s, --set KEY=VALUE  a library setting, any number of times:\n"
          "                         platform              text of the handshake\n"
          "                         action_byteorder      auto|big|little\n"
          "                         idle_timeout_ms       1000..3600000\n"
          "                         read_timeout_ms       1000..3600000\n"
          "                         max_string            256..1048576 (this tool: 1048576)\n"
          "                         max_read              1024..67108864\n"
          "                         sub_max_bytes         1024..67108864\n"
          "                         max_connections       1..4096 (default 128)\n"
          "                         max_per_peer          1..4096 (default 16)\n"
          "                         allow_peers           as --allow\n"
          "  -n, --name NAME      the name players find this server by on the network\n"
          "                       (DNS-SD through avahi-daemon; default the host name),\n"
          "                       at most 63 bytes\n"
          "      --no-announce    do not announce the server on the network\n"
          "  -g, --grace SECONDS  on Ctrl-C or SIGTERM, wait this long for open\n"
          "                       connections to finish (default %d); a second\n"
          "                       Ctrl-C ends at once\n"
          "  -V, --version        the tool's and the library's version\n"
          "  -h, --help           this text\n"
          "\n"
          "max_string is set to its widest value, 1048576 bytes, unless --set gives\n"
          "another: a folder listing longer than max_string ends the player's\n"
          "connection, and the library's default of 65536 bytes fits only a few\n"
          "hundred files.\n"
          "\n"
          "Exit status: 2 usage error, 1 run-time failure, 0 after a stop by signal.\n"
          "\n"
          "example: dova3s-serve --addr 192.168.1.20 --name \"Living room\" ~/Movies\n",
          DEFAULT_PORT, DEFAULT_GRACE);
}

// Declared apart from its definition because GCC takes no trailing attribute on a definition. The
// format attribute has the compiler check each call's arguments against its format.
static void say(FILE* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void say(FILE* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("dova3s-serve: ", out);
  vfprintf(out, fmt, ap);
  fputc('\n', out);
  va_end(ap);
}

// Callers rely on noreturn: after a failed check they carry on as if the value were good, as
// take_opt does when it reads the next argument.
static void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void usage_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("dova3s-serve: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputs("\n(see dova3s-serve --help)\n", stderr);
  va_end(ap);
  exit(EXIT_USAGE);
}

/* Matches "-x VALUE", "--long VALUE" and "--long=VALUE"; advances *i. */
static int take_opt(int argc, char** argv, int* i, const char* shrt, const char* lng,
                    const char** value) {
  // A return of 0 leaves *i and *value alone, so main can offer the same argument to the next
  // option in its chain.
  const char* a = argv[*i];
  size_t n = strlen(lng);
  // For "--port=80", n is 6 and a[6] is '=', so the value is "80" and *i stays put. The test for
  // '=' keeps "--portal=80" from matching.
  if (strncmp(a, lng, n) == 0 && a[n] == '=') {
    *value = a + n + 1;
    return 1;
  }
  if (strcmp(a, shrt) != 0 && strcmp(a, lng) != 0) return 0;
  // The next argument is taken whatever it looks like: "-n -p" gives the name "-p".
  if (*i + 1 >= argc) usage_error("%s needs a value", a);
  *value = argv[++*i];
  return 1;
}

/* A whole decimal number within [lo, hi], or -1. */
static long parse_number(const char* v, long lo, long hi) {
  // strtol would skip leading blanks and accept a sign, so " 80", "+80" and "-1" are turned away
  // here, as is an empty string.
  if (*v < '0' || *v > '9') return -1;
  char* end;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  long n = strtol(v, &end, 10);
  // Text after the digits ("80x"), overflow and a value out of range all give -1. That can't be
  // mistaken for a result as long as lo is 0 or more, as it is for both callers.
  if (*end != 0 || errno != 0 || n < lo || n > hi) return -1;
  return n;
}

/* This machine's IPv4 addresses, "127.0.0.1 (lo), 10.0.0.2 (eth0)"; lan:
 * without the loopback ones. */
static void local_addresses(char* out, size_t cap, int lan) {
  out[0] = 0;
  struct ifaddrs* all = NULL;
  if (getifaddrs(&all) != 0) {
    snprintf(out, cap, "(cannot list them: %s)", strerror(errno));
    return;
  }
  size_t used = 0;
  for (struct ifaddrs* it = all; it != NULL; it = it->ifa_next) {
    if (it->ifa_addr == NULL || it->ifa_addr->sa_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN];
    const struct sockaddr_in* a = (const struct sockaddr_in*)(const void*)it->ifa_addr;
    if (inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip) == NULL) continue;
    if (lan && strncmp(ip, "127.", 4) == 0) continue;
    int w = snprintf(out + used, cap - used, "%s%s (%s)", used ? ", " : "", ip, it->ifa_name);
    if (w < 0 || (size_t)w >= cap - used) break;
    used += (size_t)w;
  }
  freeifaddrs(all);
  if (used == 0) snprintf(out, cap, "(none found)");
}

/* Copies the JSON string value of "key" in doc into out (escapes undone,
 * \u escapes of the basic plane as UTF-8); "" when absent. */
static void json_field(const char* doc, const char* key, char* out, size_t cap) {
  // The search is plain text and expects no space around the colon. Quotes inside a JSON string
  // are escaped, so text within a value can't pass for the key.
  char pat[32];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char* p = strstr(doc, pat);
  size_t n = 0;
  if (p != NULL) {
    // One round adds at most three bytes, so n + 4 < cap leaves room for them and the final zero.
    // With cap 16, the last round starts at n = 11 and ends at 14 at most. A longer value is cut.
    for (p += strlen(pat); *p && *p != '"' && n + 4 < cap; ++p) {
      if (*p != '\\') {
        out[n++] = *p;
        continue;
      }
      ++p;
      switch (*p) {
        case 'b':
          out[n++] = '\b';
          break;
        case 'f':
          out[n++] = '\f';
          break;
        case 'n':
          out[n++] = '\n';
          break;
        case 'r':
          out[n++] = '\r';
          break;
        case 't':
          out[n++] = '\t';
          break;
        case 'u': {
          unsigned c = 0;
          if (sscanf(p + 1, "%4x", &c) != 1) break;
          p += 4;
          if (c < 0x80) {
            out[n++] = (char)c;
          } else if (c < 0x800) {
            out[n++] = (char)(0xc0 | (c >> 6));
            out[n++] = (char)(0x80 | (c & 0x3f));
          } else {
            // Three-byte UTF-8: 20ac gives e2 82 ac, from the top 4 bits, the middle 6 and the low
            // 6.
            out[n++] = (char)(0xe0 | (c >> 12));
            out[n++] = (char)(0x80 | ((c >> 6) & 0x3f));
            out[n++] = (char)(0x80 | (c & 0x3f));
          }
          break;
        }
        // The text ended right after a backslash. Stepping back lets the loop's ++p land on the
        // zero and stop there instead of passing it.
        case 0:
          --p;
          break;
        default:
          out[n++] = *p;
          break;  // \" \\ \/
      }
    }
  }
  out[n] = 0;
}

/* addr as an IPv4 literal into ip: a host name is looked up (IPv4 only),
 * as the players look up theirs. */
static void resolve_addr(const char* addr, char* ip, size_t cap) {
  struct in_addr a;
  // A dotted address is kept as typed and needs no lookup.
  if (inet_pton(AF_INET, addr, &a) == 1) {
    snprintf(ip, cap, "%s", addr);
    return;
  }
  struct addrinfo hints, *res = NULL;
  memset(&hints, 0, sizeof hints);
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. The socket type keeps
  // each address from coming back once per type; only the first result is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  int r = getaddrinfo(addr, NULL, &hints, &res);
  if (r != 0 || res == NULL) {
    if (res != NULL) freeaddrinfo(res);
    usage_error("--addr %s: neither an IPv4 address nor a host name with one (%s)", addr,
                r != 0 ? gai_strerror(r) : "no address");
  }
  const struct sockaddr_in* sa = (const struct sockaddr_in*)(const void*)res->ai_addr;
  if (inet_ntop(AF_INET, &sa->sin_addr, ip, (socklen_t)cap) == NULL) snprintf(ip, cap, "%s", addr);
  freeaddrinfo(res);
}

/* The player's tool, beside this one when this one was started by a path
 * (build/tools/dova3s-serve): pasted as shown, a try: line works from where
 * this was started. */
static void player_tool(const char* argv0, char* get, size_t cap) {
  const char* slash = strrchr(argv0, '/');
  snprintf(get, cap, "dova3s-get");
  if (slash != NULL) {
    char beside[4096];
    int n = snprintf(beside, sizeof beside, "%.*sdova3s-get", (int)(slash - argv0 + 1), argv0);
    if (n > 0 && (size_t)n < sizeof beside && access(beside, X_OK) == 0)
      snprintf(get, cap, "%s", beside);
  }
}

/* The handshake's platform text as set: the document escapes it. */
static const char* platform_text(void) {
  // Static so that the pointer outlives the call; a later call overwrites the text. Longer text is
  // cut to 127 bytes.
  static char text[128];
  const char* doc = dova3s_handshake_json();
  // yyjson's getters pass NULL through, so a document that can't be parsed or has no "Platform"
  // ends as an empty string.
  yyjson_doc* d = yyjson_read(doc, strlen(doc), 0);
  const char* p = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "Platform"));
  // p points into the document, so the copy has to come before the free.
  snprintf(text, sizeof text, "%s", p != NULL ? p : "");
  yyjson_doc_free(d);
  return text;
}

static void add_roots(char** roots, int nroots) {
  for (int i = 0; i < nroots; ++i) {
    struct stat st;
    if (stat(roots[i], &st) != 0) {
      say(stderr, "root %s: %s", roots[i], strerror(errno));
      exit(EXIT_RUNTIME);
    }
    int r = dova3s_add_root(roots[i]);
    if (r == DOVA3S_ERR_ALREADY) {
      say(stderr, "root %s: given twice", roots[i]);
      exit(EXIT_USAGE);
    }
    if (r == DOVA3S_ERR_LIMIT) {
      /* The library's words alone read like a cap on live roots. */
      say(stderr,
          "root %s: %s: this process has registered 64 different paths; a removed path can be "
          "added again, a new one needs a new process",
          roots[i], dova3s_last_error());
      exit(EXIT_RUNTIME);
    }
    if (r < 0) {
      say(stderr, "root %s: %s", roots[i], dova3s_last_error());
      exit(EXIT_RUNTIME);
    }
  }
}

/* Each root as players name it: a second root with the same last
 * component is renamed, and this is where the host sees the new name. */
static void print_roots(void) {
  printf("roots, as players see them:\n");
  for (int i = 0; i < 64; ++i) {
    const char* doc = dova3s_root_json(i);
    // An empty document marks a slot with no root; the scan goes on, so a gap doesn't hide later
    // roots.
    if (*doc == 0) continue;
    char name[1024], path[4096], kind[16];
    json_field(doc, "Name", name, sizeof name);
    json_field(doc, "Path", path, sizeof path);
    json_field(doc, "Kind", kind, sizeof kind);
    printf("  %-20s %s %s\n", name, kind, path);
  }
}

/* Whether a root's stored path still leads to itself. */
static int root_present(const char* path) {
  char* c = realpath(path, NULL);
  int ok = c != NULL && strcmp(c, path) == 0;
  free(c);
  return ok;
}

/* Says when a root's folder or file goes missing, and when it is back: the
 * root stays shared meanwhile, and players see an empty folder. */
static void watch_roots(uint64_t* missing) {
  for (int i = 0; i < 64; ++i) {
    const char* doc = dova3s_root_json(i);
    if (*doc == 0) continue;
    char name[1024], path[4096];
    json_field(doc, "Name", name, sizeof name);
    json_field(doc, "Path", path, sizeof path);
    uint64_t bit = (uint64_t)1 << i;
    int gone = !root_present(path);
    if (gone == ((*missing & bit) != 0)) continue;
    *missing ^= bit;
    if (gone)
      printf("root %s: %s is missing; players see an empty folder until it is back\n", name, path);
    else
      printf("root %s: %s is back\n", name, path);
    fflush(stdout);
  }
}

static void start_failed(const char* addr, long port) {
  const char* msg = dova3s_last_error();
  const char* prefix = "bind/listen failed: ";
  if (dova3s_last_code() == DOVA3S_ERR_TRANSPORT && strncmp(msg, prefix, strlen(prefix)) == 0) {
    const char* reason = msg + strlen(prefix);
    if (strcmp(reason, strerror(EADDRNOTAVAIL)) == 0) {
      char list[2048];
      local_addresses(list, sizeof list, 0);
      say(stderr, "cannot listen on %s:%ld: the address is not one of this machine's", addr, port);
      fprintf(stderr, "this machine's IPv4 addresses: %s\n", list);
    } else {
      say(stderr, "cannot listen on %s:%ld: %s", addr, port, reason);
      if (strcmp(reason, strerror(EADDRINUSE)) == 0)
        fprintf(stderr,
                "another program listens there: pick another --port, or 0 for a free one\n");
    }
    exit(EXIT_RUNTIME);
  }
  if (dova3s_last_code() == DOVA3S_ERR_INVALID) {
    char list[2048];
    local_addresses(list, sizeof list, 0);
    say(stderr,
        "--addr %s: not the IPv4 address of one interface (broadcast and multicast are refused)",
        addr);
    fprintf(stderr, "this machine's IPv4 addresses: %s\n", list);
    exit(EXIT_USAGE);
  }
  say(stderr, "cannot listen on %s:%ld: %s", addr, port, msg);
  exit(EXIT_RUNTIME);
}

// _exit doesn't flush stdio, so both streams are flushed first; without that, the last lines would
// be lost when output goes to a pipe or a file.
static void quit(int status) {
  fflush(stdout);
  fflush(stderr);
  /* Connection threads may still be inside the library: leave without
   * running destructors under them. */
  _exit(status);
}

// The monotonic clock keeps a change of the system time from stretching or cutting the grace
// period.
static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Stops listening, then gives open connections `grace` seconds to end;
 * a second signal ends at once. */
static void stop_gracefully(const sigset_t* stop_on, int sig, const char* addr, long grace,
                            struct announce* an) {
  /* Players stop finding the server before it stops answering. */
  announce_stop(an);
  dova3s_stop();
  // Counted after listening has stopped; live then holds the last number printed, so the loop
  // below reports only changes.
  int live = dova3s_connection_count();
  printf("\n%s: stopped listening on %s\n", sig == SIGINT ? "interrupted" : "terminated", addr);
  if (live == 0) quit(0);
  printf("waiting up to %ld s for %d open connection(s) to finish; Ctrl-C again ends at once\n",
         grace, live);
  fflush(stdout);
  const double deadline = now_s() + (double)grace;
  for (;;) {
    int n = dova3s_connection_count();
    if (n == 0) {
      printf("all connections finished\n");
      quit(0);
    }
    if (n != live) {
      printf("waiting for %d open connection(s)\n", n);
      fflush(stdout);
      live = n;
    }
    // With a grace of 0 this is already zero or less on the first pass, so open connections are
    // ended without a wait.
    double left = deadline - now_s();
    if (left <= 0) {
      printf("grace period over: ending %d open connection(s)\n", n);
      quit(0);
    }
    // Waiting at most 0.2 s per round rechecks the count about five times a second, and keeps
    // tv_nsec below the 1e9 that sigtimedwait requires.
    if (left > 0.2) left = 0.2;
    struct timespec ts = {0, (long)(left * 1e9)};
    // Both signals are still blocked, so one sent at any moment of the wait stays pending until
    // this call takes it. A timeout returns -1 and the loop goes round again.
    if (sigtimedwait(stop_on, NULL, &ts) > 0) {
      printf("ending %d open connection(s) now\n", n);
      quit(0);
    }
  }
}

int main(int argc, char** argv) {
  const char* addr = "127.0.0.1";
  const char* allow = NULL;
  long port = DEFAULT_PORT;
  long grace = DEFAULT_GRACE;
  const char* name = NULL;
  int announce = 1;
  char** roots = calloc((size_t)argc, sizeof *roots);
  const char** sets = calloc((size_t)argc, sizeof *sets);
  int nroots = 0, nsets = 0;
  if (roots == NULL || sets == NULL) return EXIT_RUNTIME;

  for (int i = 1; i < argc; ++i) {
    const char* v;
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "-V") == 0 || strcmp(argv[i], "--version") == 0) {
      printf("dova3s-serve %s (library %s)\n", DOVA3S_VERSION_STRING, dova3s_version());
      return 0;
    } else if (take_opt(argc, argv, &i, "-a", "--addr", &v)) {
      addr = v;
    } else if (take_opt(argc, argv, &i, "-p", "--port", &v)) {
      port = parse_number(v, 0, 65535);
      if (port < 0) usage_error("--port %s: not a port number (0 to 65535)", v);
    } else if (take_opt(argc, argv, &i, "-A", "--allow", &v)) {
      allow = v;
    } else if (take_opt(argc, argv, &i, "-n", "--name", &v)) {
      if (*v == 0 || strlen(v) > 63) usage_error("--name \"%s\": wants 1 to 63 bytes", v);
      name = v;
    } else if (strcmp(argv[i], "--no-announce") == 0) {
      announce = 0;
    } else if (take_opt(argc, argv, &i, "-g", "--grace", &v)) {
      grace = parse_number(v, 0, 86400);
      if (grace < 0) usage_error("--grace %s: not a number of seconds (0 to 86400)", v);
    } else if (take_opt(argc, argv, &i, "-s", "--set", &v)) {
      if (strchr(v, '=') == NULL || *v == '=') usage_error("--set %s: wants KEY=VALUE", v);
      sets[nsets++] = v;
    } else if (strcmp(argv[i], "--") == 0) {
      while (++i < argc) roots[nroots++] = argv[i];
    } else if (argv[i][0] == '-' && argv[i][1] != 0) {
      usage_error("unknown option %s", argv[i]);
    } else {
      roots[nroots++] = argv[i];
    }
  }
  if (nroots == 0) {
    usage(stderr);
    return EXIT_USAGE;
  }
  char ip[INET_ADDRSTRLEN];
  resolve_addr(addr, ip, sizeof ip);
  addr = ip;
  if (strcmp(addr, "0.0.0.0") == 0) {
    char list[2048];
    local_addresses(list, sizeof list, 0);
    say(stderr, "--addr 0.0.0.0 would listen on every interface; pick one of this machine's");
    fprintf(stderr, "IPv4 addresses: %s\n", list);
    return EXIT_USAGE;
  }

  /* Widest first, so that a --set max_string below still wins. */
  (void)dova3s_config("max_string", WIDEST_MAX_STRING);
  long max_conn = DEFAULT_MAX_CONNECTIONS, max_peer = DEFAULT_MAX_PER_PEER;
  for (int i = 0; i < nsets; ++i) {
    const char* eq = strchr(sets[i], '=');
    char key[128];
    snprintf(key, sizeof key, "%.*s", (int)(eq - sets[i]), sets[i]);
    if (dova3s_config(key, eq + 1) < 0) usage_error("--set %s: %s", sets[i], dova3s_last_error());
    /* The library reads these as atol does; an empty value is the default. */
    if (strcmp(key, "max_connections") == 0)
      max_conn = eq[1] ? atol(eq + 1) : DEFAULT_MAX_CONNECTIONS;
    else if (strcmp(key, "max_per_peer") == 0)
      max_peer = eq[1] ? atol(eq + 1) : DEFAULT_MAX_PER_PEER;
    else if (strcmp(key, "allow_peers") == 0)
      allow = eq + 1;
  }
  if (allow != NULL && dova3s_config("allow_peers", allow) < 0)
    usage_error("--allow %s: %s", allow, dova3s_last_error());

  /* Blocked before the library starts its threads, so they inherit the
   * mask and the signals reach sigwait below, never a serving thread. */
  sigset_t stop_on;
  sigemptyset(&stop_on);
  sigaddset(&stop_on, SIGINT);
  sigaddset(&stop_on, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_on, NULL);

  add_roots(roots, nroots);
  if (dova3s_start(addr, (int)port, NULL, 0) != 0) start_failed(addr, port);
  print_roots();
  printf("listening on %s:%d\n", addr, dova3s_port());
  printf("limits: %ld connections, %ld per peer; peers allowed: %s\n", max_conn, max_peer,
         allow != NULL && *allow ? allow : "any");
  printf("handshake: %s\n", dova3s_handshake_json());
  fflush(stdout);
  char get[4096];
  player_tool(argv[0], get, sizeof get);
  struct announce* an = NULL;
  if (announce) {
    char host[256] = "dova3s";
    if (name == NULL && gethostname(host, sizeof host) == 0) host[63] = 0;
    an = announce_start(name != NULL ? name : host, addr, dova3s_port(), platform_text(), get);
    if (an == NULL && name != NULL && strncmp(addr, "127.", 4) == 0) {
      /* Named to be found, on an address no other machine reaches. */
      char list[2048];
      local_addresses(list, sizeof list, 1);
      printf("to be found by players on other machines, give --addr one of: %s\n", list);
    }
  }
  /* With an announcement, the try: line comes with its outcome. */
  if (an == NULL) printf("try: %s %s:%d ls\n", get, addr, dova3s_port());
  printf("press Ctrl-C to stop\n");
  fflush(stdout);

  int sig;
  uint64_t missing = 0;
  const struct timespec watch_period = {1, 0};
  while ((sig = sigtimedwait(&stop_on, NULL, &watch_period)) < 0) watch_roots(&missing);
  stop_gracefully(&stop_on, sig, addr, grace, an);
  return 0;
}
