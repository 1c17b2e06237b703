#!/usr/bin/python3
"""Times a MediaServer's Browse of one folder in pages, as a TV pages it.

  dlna_browse.py DEVICE_URL FOLDER COUNT PAGE ROUNDS [WAIT_S]

Finds the ContentDirectory through the device description at DEVICE_URL,
then the container titled FOLDER (breadth first from the root), waiting up
to WAIT_S seconds until it holds COUNT objects (a server that scans first).
Each round pages through it with RequestedCount PAGE, one connection per
request, and checks the pages add up to COUNT distinct objects. Prints each
round on standard error, then "FIRST_MS MEDIAN_MS": the first round and the
median of the others."""
import http.client
import re
import statistics
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DIDL_ID = re.compile(r'<(?:container|item) [^>]*?id="([^"]*)"')


def fetch(url, body=None, action=None):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=30)
    headers = {}
    if body is not None:
        headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (CDS, action)}
    c.request("POST" if body is not None else "GET", u.path or "/", body, headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise RuntimeError("%s answered %d" % (url, r.status))
    return data


def control_url(device_url):
    root = ET.fromstring(fetch(device_url))
    for s in root.iter("{urn:schemas-upnp-org:device-1-0}service"):
        if s.findtext("{urn:schemas-upnp-org:device-1-0}serviceType") == CDS:
            return urllib.parse.urljoin(device_url, s.findtext("{urn:schemas-upnp-org:device-1-0}controlURL"))
    raise RuntimeError("no ContentDirectory in " + device_url)


def browse(ctl, oid, start, count):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>'
            '<Filter>*</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>') % (CDS, escape(oid), start, count)
    env = ET.fromstring(fetch(ctl, body.encode(), "Browse"))
    result = env.find(".//Result").text or ""
    return result, int(env.find(".//NumberReturned").text), int(env.find(".//TotalMatches").text)


def find(ctl, title):
    todo = ["0"]
    for _ in range(200):
        if not todo:
            break
        oid = todo.pop(0)
        didl, _, _ = browse(ctl, oid, 0, 0)
        for c in ET.fromstring(didl).iter("{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}container"):
            if c.findtext("{http://purl.org/dc/elements/1.1/}title") == title:
                return c.get("id")
            todo.append(c.get("id"))
    return None


def main():
    device, folder, count, page, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    wait = float(sys.argv[6]) if len(sys.argv) > 6 else 0
    end = time.monotonic() + wait
    while True:
        try:
            ctl = control_url(device)
            oid = find(ctl, folder)
            # A server that scans is asked until the folder is whole; asking
            # the gateway would open the folder before the first round.
            if oid is not None and (wait == 0 or browse(ctl, oid, 0, 1)[2] == count):
                break
        except (OSError, RuntimeError, ET.ParseError):
            pass
        if time.monotonic() > end:
            sys.exit("no folder %r holding %d objects at %s" % (folder, count, device))
        time.sleep(0.2)
    times = []
    for r in range(rounds):
        seen = []
        t0 = time.monotonic()
        start = 0
        while start < count:
            didl, n, total = browse(ctl, oid, start, page)
            if n == 0 or total != count:
                sys.exit("page at %d: %d returned, %d total" % (start, n, total))
            seen += DIDL_ID.findall(didl)
            start += n
        ms = (time.monotonic() - t0) * 1000
        if len(seen) != count or len(set(seen)) != count:
            sys.exit("the pages hold %d objects, %d distinct" % (len(seen), len(set(seen))))
        print("round %d: %.1f ms" % (r + 1, ms), file=sys.stderr)
        times.append(ms)
    print("%.1f %.1f" % (times[0], statistics.median(times[1:]) if rounds > 1 else times[0]))


main()
