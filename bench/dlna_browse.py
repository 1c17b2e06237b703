#!/usr/bin/python3
"""Times a MediaServer's Browse of one folder in pages, as a TV pages it.

  dlna_browse.py LOCATION TITLE_PATH PAGE ROUNDS [ITEMS]

LOCATION is the device description's URL; TITLE_PATH the titles of the
containers from the root down to the folder ("Media/Big"). With ITEMS, the
folder is waited for (up to 120 s) until it holds that many objects, as a
server that scans first needs. Each round pages through the folder with
RequestedCount PAGE, one connection per request, and must add up to
TotalMatches distinct objects in NumberReturned counts (else exit 1). Prints
one JSON line: {"items": N, "pages": PAGES, "first_ms": round 1,
"cached_ms": the median of the later rounds}."""
import http.client
import json
import re
import statistics
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DEV = "{urn:schemas-upnp-org:device-1-0}"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
TITLE = "{http://purl.org/dc/elements/1.1/}title"
OBJECT_ID = re.compile(r'<(?:container|item)\s[^>]*?\bid="([^"]*)"')


def fetch(url, body=None):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=30)
    headers = {}
    if body is not None:
        headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#Browse"' % CDS}
    c.request("POST" if body is not None else "GET", u.path or "/", body, headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise RuntimeError("%s answered %d" % (url, r.status))
    return data


def control_url(location):
    root = ET.fromstring(fetch(location))
    for s in root.iter(DEV + "service"):
        if s.findtext(DEV + "serviceType") == CDS:
            return urllib.parse.urljoin(location, s.findtext(DEV + "controlURL"))
    raise RuntimeError("no ContentDirectory in " + location)


def browse(ctl, oid, start, count):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="%s">'
            '<ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>'
            '<StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount><SortCriteria></SortCriteria>'
            '</u:Browse></s:Body></s:Envelope>') % (CDS, escape(oid), start, count)
    env = ET.fromstring(fetch(ctl, body.encode()))
    return (env.find(".//Result").text or "", int(env.find(".//NumberReturned").text),
            int(env.find(".//TotalMatches").text))


def find(ctl, path):
    oid = "0"
    for title in path.split("/"):
        didl = browse(ctl, oid, 0, 0)[0]
        found = [c.get("id") for c in ET.fromstring(didl).iter(DIDL + "container")
                 if c.findtext(TITLE) == title]
        if not found:
            return None
        oid = found[0]
    return oid


def main():
    location, path, page, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    want = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    end = time.monotonic() + (120 if want else 0)
    while True:
        try:
            ctl = control_url(location)
            oid = find(ctl, path)
            # Only a server that scans is asked for the count beforehand:
            # asking the gateway would open the folder before round 1.
            if oid is not None and (want == 0 or browse(ctl, oid, 0, 1)[2] >= want):
                break
        except (OSError, RuntimeError, ET.ParseError):
            pass
        if time.monotonic() > end:
            sys.exit("no folder %r%s at %s" % (path, " holding %d objects" % want if want else "", location))
        time.sleep(0.2)
    times, items, pages = [], 0, 0
    for _ in range(rounds):
        seen, start, total, pages = [], 0, None, 0
        t0 = time.monotonic()
        while total is None or start < total:
            didl, n, total = browse(ctl, oid, start, page)
            ids = OBJECT_ID.findall(didl)
            if n == 0 or n != len(ids):
                sys.exit("page at %d: NumberReturned %d, %d objects" % (start, n, len(ids)))
            seen += ids
            start += n
            pages += 1
        times.append((time.monotonic() - t0) * 1000)
        if len(seen) != total or len(set(seen)) != total:
            sys.exit("the pages hold %d objects, %d distinct, of %d" % (len(seen), len(set(seen)), total))
        items = total
    print(json.dumps({"items": items, "pages": pages, "first_ms": round(times[0], 1),
                      "cached_ms": round(statistics.median(times[1:] or times), 1)}))


main()
