/* dova3s-serve: serves folders and files to players until Ctrl-C or SIGTERM.
 * A small host program over the public interface; it may print, the
 * library never does. */
#include <dova3s/dova3s.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void usage(FILE* out) {
  fprintf(out,
          "usage: dova3s-serve [options] ROOT...\n"
          "\n"
          "Serves each ROOT (a folder or a single file) to media players over\n"
          "the dova3s protocol until interrupted (Ctrl-C or SIGTERM).\n"
          "\n"
          "options:\n"
          "  -a, --addr IP        IPv4 address of one interface (default 127.0.0.1)\n"
          "  -p, --port N         TCP port; 0 picks a free one (default 0)\n"
          "  -s, --set KEY=VALUE  a library setting, any number of times:\n"
          "                         platform, action_byteorder (auto|big|little),\n"
          "                         idle_timeout_ms, read_timeout_ms, max_string,\n"
          "                         max_read, sub_max_bytes\n"
          "  -h, --help           this text\n"
          "\n"
          "example: dova3s-serve --port 8766 --set platform=den-tv ~/Movies ~/Music\n");
}

/* Matches "-x VALUE", "--long VALUE" and "--long=VALUE"; advances *i. */
static int take_opt(int argc, char** argv, int* i, const char* shrt, const char* lng,
                    const char** value) {
  const char* a = argv[*i];
  size_t n = strlen(lng);
  /* A match of n characters means a[n] can be read. For "--port" n is 6, so "--port=8766" yields
     "8766", while "--portable" has 'a' there and falls through to the exact comparisons. */
  if (strncmp(a, lng, n) == 0 && a[n] == '=') {
    *value = a + n + 1;
    return 1;
  }
  if (strcmp(a, shrt) != 0 && strcmp(a, lng) != 0) return 0;
  /* The next argument is taken whatever it looks like: "-p -a" makes "-a" the port text. With none
     left the process exits here, so callers see only 0 or 1. */
  if (*i + 1 >= argc) {
    fprintf(stderr, "dova3s-serve: %s needs a value\n", a);
    exit(2);
  }
  *value = argv[++*i];
  return 1;
}

/* Reads the library's last code and message, so it must come before any further library call.
   Failures there exit with 1, command-line mistakes with 2. */
static int fail(const char* what) {
  fprintf(stderr, "dova3s-serve: %s: error %d: %s\n", what, dova3s_last_code(),
          dova3s_last_error());
  return 1;
}

int main(int argc, char** argv) {
  const char* addr = "127.0.0.1";
  long port = 0;
  /* argv[0] is never a root, so argc slots are enough. */
  const char** roots = calloc((size_t)argc, sizeof *roots);
  int nroots = 0;
  if (roots == NULL) return 1;

  for (int i = 1; i < argc; ++i) {
    const char* v;
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (take_opt(argc, argv, &i, "-a", "--addr", &v)) {
      addr = v;
    } else if (take_opt(argc, argv, &i, "-p", "--port", &v)) {
      char* end;
      errno = 0;
      port = strtol(v, &end, 10);
      /* An empty string also leaves *end at 0, hence the test of *v; "80x" stops at 'x'. The INT
         bounds only keep the later cast to int exact and do not check for a valid TCP port. */
      if (*v == 0 || *end != 0 || errno != 0 || port < INT_MIN || port > INT_MAX) {
        fprintf(stderr, "dova3s-serve: not a port number: %s\n", v);
        return 2;
      }
    } else if (take_opt(argc, argv, &i, "-s", "--set", &v)) {
      const char* eq = strchr(v, '=');
      if (eq == NULL) {
        fprintf(stderr, "dova3s-serve: --set wants KEY=VALUE, got %s\n", v);
        return 2;
      }
      char key[128];
      /* The first '=' splits the pair, so a value may contain more: "platform=den=tv" copies 8
         characters as the key and leaves "den=tv". */
      snprintf(key, sizeof key, "%.*s", (int)(eq - v), v);
      if (dova3s_config(key, eq + 1) < 0) return fail(key);
    } else if (argv[i][0] == '-' && argv[i][1] != 0) {
      fprintf(stderr, "dova3s-serve: unknown option %s (see --help)\n", argv[i]);
      return 2;
    } else {
      /* A lone "-" also counts as a root. */
      roots[nroots++] = argv[i];
    }
  }
  if (nroots == 0) {
    usage(stderr);
    return 2;
  }

  /* Blocked before the library starts its threads, so they inherit the
   * mask and the signals reach sigwait below, never a serving thread. */
  sigset_t stop_on;
  sigemptyset(&stop_on);
  sigaddset(&stop_on, SIGINT);
  sigaddset(&stop_on, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_on, NULL);

  if (dova3s_start(addr, (int)port, roots, nroots) != 0) return fail("start");
  printf("%s\n", dova3s_last_error());
  printf("roots: %d, handshake: %s\n", dova3s_root_count(), dova3s_handshake_json());
  printf("press Ctrl-C to stop\n");
  /* Output to a pipe or file is fully buffered, and the wait below may be long; without the flush
     these lines could stay unseen until exit. */
  fflush(stdout);

  int sig = 0;
  /* A signal sent during dova3s_start stays pending and ends this wait at once. */
  sigwait(&stop_on, &sig);
  /* Counted before the stop, to report what the signal found open. */
  int live = dova3s_connection_count();
  dova3s_stop();
  printf("\n%s: stopped listening on %s; %d connection(s) were open\n",
         sig == SIGINT ? "interrupted" : "terminated", addr, live);
  free(roots);
  return 0;
}
