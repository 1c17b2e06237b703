/* The announcement runs on avahi's own thread: its callbacks print, the
 * main thread only starts and stops it. */
#include "announce.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SERVICE_TYPE "_dova3s._tcp"
/* The longest the stop waits for the daemon to confirm the withdrawal. */
#define WITHDRAW_WAIT_MS 500
/* One TXT string holds at most 255 bytes. */
#define TXT_MAX 255

struct announce {
  AvahiThreadedPoll* poll;
  AvahiClient* client;
  AvahiEntryGroup* group;
  char* name; /* avahi_malloc'd: a collision replaces it */
  int port;
  AvahiIfIndex iface;
  char ifname[IF_NAMESIZE];
  char platform_txt[TXT_MAX + 1];
  char get[4096];  /* the player's tool, for the try: line */
  char where[64];  /* ip:port, for the try: line when the name is not announced */
  int tried;       /* the try: line is out */
  int withdrawing; /* reset sent; the daemon has not said it is done */
};

static void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Flushes after each line, so that a message shows at once even when standard output is a pipe or
   a file and thus fully buffered. */
static void line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  printf("dova3s-serve: ");
  vprintf(fmt, ap);
  putchar('\n');
  fflush(stdout);
  va_end(ap);
}

/* Declared ahead because the two call each other: add_service registers on_group, which adds the
   service again after a collision. */
static void add_service(struct announce* a, AvahiClient* c);

/* s as one word of a POSIX shell: in single quotes unless plain. */
static void put_shell_word(const char* s) {
  int plain = *s != 0;
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p)
    plain &= *p >= 0x80 || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
             (*p >= '0' && *p <= '9') || strchr("-_./:@,+%", *p) != NULL;
  if (plain) {
    fputs(s, stdout);
    return;
  }
  putchar('\'');
  for (const char* p = s; *p; ++p) {
    if (*p == '\'')
      fputs("'\\''", stdout);
    else
      putchar(*p);
  }
  putchar('\'');
}

/* The try: line, once: by name when the name is announced, so that a
 * player on another machine can paste it; by address when it is not. */
static void print_try(struct announce* a, const char* name) {
  if (a->tried) return;
  a->tried = 1;
  printf("try: %s ", a->get);
  if (name != NULL)
    put_shell_word(name);
  else
    fputs(a->where, stdout);
  printf(" ls\n");
  fflush(stdout);
}

static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ctx) {
  struct announce* a = ctx;
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    line("announced on the network as \"%s\" (" SERVICE_TYPE " on %s)", a->name, a->ifname);
    print_try(a, a->name);
  } else if (state == AVAHI_ENTRY_GROUP_UNCOMMITED) {
    a->withdrawing = 0;
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    char* alt = avahi_alternative_service_name(a->name);
    if (alt == NULL) {
      line("not announced on the network: out of memory");
      print_try(a, NULL);
      return;
    }
    line("another server on the network is called \"%s\": taking \"%s\" instead", a->name, alt);
    avahi_free(a->name);
    a->name = alt;
    avahi_entry_group_reset(g);
    add_service(a, avahi_entry_group_get_client(g));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    line("not announced on the network: %s",
         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
    print_try(a, NULL);
  }
}

static void add_service(struct announce* a, AvahiClient* c) {
  if (a->group == NULL) a->group = avahi_entry_group_new(c, on_group, a);
  if (a->group == NULL) {
    line("not announced on the network: %s", avahi_strerror(avahi_client_errno(c)));
    print_try(a, NULL);
    return;
  }
  for (;;) {
    int r = avahi_entry_group_add_service(a->group, a->iface, AVAHI_PROTO_INET, 0, a->name,
                                          SERVICE_TYPE, NULL, NULL, (uint16_t)a->port, "txtvers=1",
                                          "v=3", a->platform_txt, NULL);
    if (r == AVAHI_ERR_COLLISION) {
      /* Taken on this very machine: the daemon says so at once. */
      char* alt = avahi_alternative_service_name(a->name);
      if (alt == NULL) {
        line("not announced on the network: out of memory");
        print_try(a, NULL);
        return;
      }
      line("another server on this machine is called \"%s\": taking \"%s\" instead", a->name, alt);
      avahi_free(a->name);
      a->name = alt;
      continue;
    }
    if (r < 0 || (r = avahi_entry_group_commit(a->group)) < 0) {
      line("not announced on the network: %s", avahi_strerror(r));
      print_try(a, NULL);
    }
    return;
  }
}

static void on_client(AvahiClient* c, AvahiClientState state, void* ctx) {
  struct announce* a = ctx;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (a->group == NULL || avahi_entry_group_is_empty(a->group)) add_service(a, c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      /* The daemon renames the host; the service comes back once it runs. */
      if (a->group != NULL) avahi_entry_group_reset(a->group);
      break;
    case AVAHI_CLIENT_FAILURE:
      line("no longer announced on the network: avahi-daemon: %s",
           avahi_strerror(avahi_client_errno(c)));
      print_try(a, NULL);
      break;
    default:
      break;
  }
}

/* The interface that has ip, so the name is announced where the server
 * listens and nowhere else. */
static AvahiIfIndex interface_of(const char* ip, char* name, size_t cap) {
  AvahiIfIndex found = AVAHI_IF_UNSPEC;
  snprintf(name, cap, "every interface");
  struct in_addr want;
  struct ifaddrs* all = NULL;
  if (inet_pton(AF_INET, ip, &want) != 1 || getifaddrs(&all) != 0) return found;
  for (struct ifaddrs* it = all; it != NULL; it = it->ifa_next) {
    if (it->ifa_addr == NULL || it->ifa_addr->sa_family != AF_INET) continue;
    const struct sockaddr_in* sa = (const struct sockaddr_in*)(const void*)it->ifa_addr;
    if (sa->sin_addr.s_addr != want.s_addr) continue;
    unsigned idx = if_nametoindex(it->ifa_name);
    if (idx != 0) {
      found = (AvahiIfIndex)idx;
      snprintf(name, cap, "%s", it->ifa_name);
    }
    break;
  }
  freeifaddrs(all);
  return found;
}

struct announce* announce_start(const char* name, const char* ip, int port, const char* platform,
                                const char* get) {
  if (strncmp(ip, "127.", 4) == 0) {
    line(
        "not announced on the network: %s is a loopback address, which no other machine "
        "reaches",
        ip);
    return NULL;
  }
  struct announce* a = calloc(1, sizeof *a);
  if (a == NULL) return NULL;
  a->name = avahi_strdup(name);
  a->port = port;
  snprintf(a->get, sizeof a->get, "%s", get);
  snprintf(a->where, sizeof a->where, "%s:%d", ip, port);
  a->iface = interface_of(ip, a->ifname, sizeof a->ifname);
  /* The library keeps at most 63 bytes, cut at a whole character: it fits. */
  snprintf(a->platform_txt, sizeof a->platform_txt, "platform=%s", platform);
  a->poll = avahi_threaded_poll_new();
  if (a->name == NULL || a->poll == NULL) {
    line("not announced on the network: %s", "out of memory");
    announce_stop(a);
    return NULL;
  }
  int error = 0;
  /* Without AVAHI_CLIENT_NO_FAIL: no daemon is an answer now, not a wait. */
  a->client = avahi_client_new(avahi_threaded_poll_get(a->poll), 0, on_client, a, &error);
  if (a->client == NULL) {
    line("not announced on the network: avahi-daemon is not reachable (%s)", avahi_strerror(error));
    announce_stop(a);
    return NULL;
  }
  if (avahi_threaded_poll_start(a->poll) < 0) {
    line("not announced on the network: %s", "cannot start its thread");
    announce_stop(a);
    return NULL;
  }
  return a;
}

void announce_stop(struct announce* a) {
  if (a == NULL) return;
  if (a->poll != NULL && a->client != NULL) {
    /* Withdrawn first, and the daemon's word awaited (bounded), so that
     * the goodbye is on the network before the listener closes. */
    avahi_threaded_poll_lock(a->poll);
    int announced = a->group != NULL && !avahi_entry_group_is_empty(a->group);
    const int sent = announced && avahi_entry_group_reset(a->group) == 0;
    a->withdrawing = sent;
    avahi_threaded_poll_unlock(a->poll);
    int waiting = sent;
    for (int i = 0; waiting && i < WITHDRAW_WAIT_MS; ++i) {
      struct timespec ms = {0, 1000000};
      nanosleep(&ms, NULL);
      avahi_threaded_poll_lock(a->poll);
      waiting = a->withdrawing;
      avahi_threaded_poll_unlock(a->poll);
    }
    if (announced)
      line(sent && !waiting ? "withdrawn from the network"
                            : "withdrawal from the network not confirmed by avahi-daemon");
  }
  if (a->poll != NULL) avahi_threaded_poll_stop(a->poll);
  /* Freeing the client frees its group. */
  if (a->client != NULL) avahi_client_free(a->client);
  if (a->poll != NULL) avahi_threaded_poll_free(a->poll);
  avahi_free(a->name);
  free(a);
}
