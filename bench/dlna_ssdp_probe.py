#!/usr/bin/env python3
"""SSDP timings of a MediaServer, from a control point's side.

  dlna_ssdp_probe.py start IP SECONDS T0_FILE
      listens on the group and sends a search every 20 ms from IP, from
      before the server starts; once SECONDS have passed, prints
      {"first_notify_s": .., "first_answer_s": ..} counted from the time in
      T0_FILE (seconds since the epoch, written just before the server's
      exec)
  dlna_ssdp_probe.py delays IP COUNT MX
      COUNT searches one after another at rest; prints the median and the
      largest time to the first answer, in ms
Standard library only; run in the player's namespace."""
import json
import socket
import statistics
import sys
import time

GROUP = ("239.255.255.250", 1900)
ST = "urn:schemas-upnp-org:device:MediaServer:1"


def search_socket(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    return s


def msearch(mx):
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: %d\r\nST: %s\r\n\r\n" % (mx, ST)).encode()


def start(ip, seconds, t0_file):
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("", 1900))
    listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton(GROUP[0]) + socket.inet_aton(ip))
    listen.setblocking(False)
    s = search_socket(ip)
    s.setblocking(False)
    first_notify = first_answer = None
    end = time.time() + seconds
    next_search = 0
    while time.time() < end and (first_notify is None or first_answer is None):
        now = time.time()
        if first_answer is None and now >= next_search:
            s.sendto(msearch(1), GROUP)
            next_search = now + 0.02
        for sock in (listen, s):
            try:
                data, _ = sock.recvfrom(4096)
            except BlockingIOError:
                continue
            t = time.time()
            if sock is listen and data.startswith(b"NOTIFY") and b"ssdp:alive" in data:
                first_notify = first_notify or t
            elif sock is s and data.startswith(b"HTTP/1.1 200"):
                first_answer = first_answer or t
        time.sleep(0.001)
    t0 = float(open(t0_file).read())
    out = {k: (round(v - t0, 3) if v else None)
           for k, v in (("first_notify_s", first_notify), ("first_answer_s", first_answer))}
    print(json.dumps(out))


def delays(ip, count, mx):
    s = search_socket(ip)
    got = []
    for _ in range(count):
        s.settimeout(mx + 2)
        t = time.time()
        s.sendto(msearch(mx), GROUP)
        try:
            s.recvfrom(4096)
            got.append((time.time() - t) * 1000)
        except socket.timeout:
            pass
        # The rest of this search's answers, so the next one starts clean.
        s.settimeout(0.6 if mx <= 1 else mx + 0.1)
        try:
            while True:
                s.recvfrom(4096)
        except socket.timeout:
            pass
    print(json.dumps({"answered": len(got), "of": count,
                      "median_ms": round(statistics.median(got), 1) if got else None,
                      "max_ms": round(max(got), 1) if got else None}))


if __name__ == "__main__":
    if sys.argv[1] == "start":
        start(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    else:
        delays(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
