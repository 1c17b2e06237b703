/* The server's name on the network: a DNS-SD announcement through
 * avahi-daemon, so players find it without its address. Each outcome is one
 * line on standard output; none of them stops the serving. */
#pragma once

struct announce;

/* Announces name (at most 63 bytes) for the server listening on ip:port,
 * with the handshake's platform text in its TXT record. NULL when nothing
 * is announced (the line said why). Otherwise the try: line (get, the
 * player's tool, and the name, or the address when the name cannot be
 * announced) follows the outcome. */
struct announce* announce_start(const char* name, const char* ip, int port, const char* platform,
                                const char* get);
/* Withdraws the announcement, waits up to half a second for the daemon to
 * confirm it, and frees it; NULL is fine. */
void announce_stop(struct announce* a);
