#!/usr/bin/env python3
"""A UPnP AV control point of the test's own, on the standard library alone,
run in the player's namespace against dova3s-web --dlna.

  dlna_control_point.py watch OUT SECONDS IP
      records every SSDP NOTIFY seen on the group (NT and NTS, one a line)
  dlna_control_point.py check SERVER_IP PLAYER_IP ALT_IP OUTSIDE_IP SHARE
      the checks; ALT_IP is another address of the player inside --allow,
      OUTSIDE_IP one outside it; SHARE the folder the server serves
Prints ok:/FAIL: lines and exits 1 when a check failed."""
import http.client
import http.server
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

GROUP = ("239.255.255.250", 1900)
DEVICE = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"
MSR = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"
FLAGS = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
NS = {
    "d": "urn:schemas-upnp-org:device-1-0",
    "s": "urn:schemas-upnp-org:service-1-0",
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
    "sec": "http://www.sec.co.kr/",
    "dlna": "urn:schemas-dlna-org:device-1-0",
}

fails = 0


def check(what, ok, detail=""):
    global fails
    if ok:
        print("ok: " + what)
    else:
        fails += 1
        print("FAIL: " + what + (" (" + detail + ")" if detail else ""))
    sys.stdout.flush()


def headers_of(text):
    lines = text.split("\r\n")
    h = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            h[k.strip().upper()] = v.strip()
    return lines[0], h


# ---- SSDP ----

def search(st, source_ip, wait=1.5, mx=1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source_ip, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source_ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
           "MX: %d\r\nST: %s\r\n\r\n" % (mx, st))
    s.sendto(msg.encode(), GROUP)
    answers = []
    end = time.time() + wait
    while True:
        left = end - time.time()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, peer = s.recvfrom(4096)
        except socket.timeout:
            break
        answers.append((peer, headers_of(data.decode("utf-8", "replace"))))
    s.close()
    return answers


def watch(out, seconds, ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    mreq = socket.inet_aton(GROUP[0]) + socket.inet_aton(ip)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    end = time.time() + seconds
    with open(out, "a") as f:
        while time.time() < end:
            s.settimeout(max(0.05, end - time.time()))
            try:
                data, _ = s.recvfrom(4096)
            except socket.timeout:
                continue
            first, h = headers_of(data.decode("utf-8", "replace"))
            if first.startswith("NOTIFY"):
                f.write("%s %s %s\n" % (h.get("NTS", ""), h.get("NT", ""), h.get("LOCATION", "-")))
                f.flush()


# ---- HTTP ----

def request(method, url, headers=None, body=None, source=None, host=None):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=10,
                                   source_address=(source, 0) if source else None)
    path = u.path + ("?" + u.query if u.query else "")
    h = dict(headers or {})
    if host is not None:
        c.putrequest(method, path, skip_host=True)
        c.putheader("Host", host)
        for k, v in h.items():
            c.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            c.putheader("Content-Length", str(len(data)))
        c.endheaders(data)
    else:
        c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def soap(control, service, action, args, source=None):
    inner = "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args)
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>' % (action, service, inner, action))
    status, _, data = request("POST", control, {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"%s#%s"' % (service, action)}, body.encode(), source=source)
    root = ET.fromstring(data)
    body_el = root.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")
    resp = list(body_el)[0]
    if resp.tag.endswith("Fault"):
        code = resp.find(".//{urn:schemas-upnp-org:control-1-0}errorCode")
        return status, {"fault": int(code.text) if code is not None else -1}
    return status, {child.tag.split("}")[-1]: (child.text or "") for child in resp}


class Device:
    def __init__(self, location):
        self.location = location
        u = urllib.parse.urlsplit(location)
        self.base = "%s://%s" % (u.scheme, u.netloc)
        status, _, data = request("GET", location)
        self.root = ET.fromstring(data)
        self.services = {}
        for s in self.root.findall(".//d:service", NS):
            t = s.findtext("d:serviceType", namespaces=NS)
            self.services[t] = {k: urllib.parse.urljoin(location, s.findtext("d:" + k, namespaces=NS))
                                for k in ("SCPDURL", "controlURL", "eventSubURL")}

    def browse(self, oid, flag="BrowseDirectChildren", start=0, count=0, sort=""):
        st, r = soap(self.services[CDS]["controlURL"], CDS, "Browse", [
            ("ObjectID", oid), ("BrowseFlag", flag), ("Filter", "*"),
            ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", sort)])
        if "fault" in r:
            return r
        r["didl"] = ET.fromstring(r["Result"])
        return r


def objects(didl):
    out = []
    for el in didl:
        out.append({
            "kind": el.tag.split("}")[-1], "id": el.get("id"), "parent": el.get("parentID"),
            "title": el.findtext("dc:title", namespaces=NS),
            "class": el.findtext("upnp:class", namespaces=NS),
            "res": [(r.get("protocolInfo"), r.text, r.get("size")) for r in el.findall("didl:res", NS)],
            "caption": el.findtext("sec:CaptionInfoEx", namespaces=NS),
            "el": el})
    return out


# ---- events ----

class Events(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, ip):
        self.got = []
        self.lock = threading.Lock()

        class H(http.server.BaseHTTPRequestHandler):
            def do_NOTIFY(h):
                n = int(h.headers.get("Content-Length", "0"))
                body = h.rfile.read(n)
                with self.lock:
                    self.got.append((h.headers.get("SID"), h.headers.get("SEQ"), h.path, body))
                h.send_response(200)
                h.send_header("Content-Length", "0")
                h.end_headers()

            def log_message(h, *a):
                pass

        super().__init__((ip, 0), H)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def wait_for(self, sid, seconds=5, seq="0"):
        end = time.time() + seconds
        while time.time() < end:
            with self.lock:
                for g in self.got:
                    if g[0] == sid and g[1] == seq:
                        return g
            time.sleep(0.05)
        return None


def subscribe(url, callback=None, sid=None, timeout="Second-300", source=None, host=None):
    h = {"TIMEOUT": timeout}
    if callback:
        h["CALLBACK"] = "<%s>" % callback
        h["NT"] = "upnp:event"
    if sid:
        h["SID"] = sid
    return request("SUBSCRIBE", url, h, source=source, host=host)


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


# ---- the checks ----

def run(server_ip, player_ip, alt_ip, outside_ip, share):
    # Searches: every target, with the advertised address.
    targets = ["upnp:rootdevice", DEVICE, CDS, CMS, MSR]
    all_answers = search("ssdp:all", player_ip)
    types = sorted(h["ST"] for _, (_, h) in all_answers)
    uuids = {h.get("USN", "").split("::")[0] for _, (_, h) in all_answers}
    check("ssdp:all answered for the six types of the device", len(all_answers) == 6 and
          len(uuids) == 1 and set(types) >= set(targets), repr(types))
    uuid = uuids.pop() if len(uuids) == 1 else "uuid:?"
    locations = {h.get("LOCATION") for _, (_, h) in all_answers}
    location = "http://%s:8767/dlna/device.xml" % server_ip
    check("every answer carries the interface's address", locations == {location}, repr(locations))
    first = all_answers[0][1][1] if all_answers else {}
    check("answers: max-age 1800, SERVER, EXT", first.get("CACHE-CONTROL") == "max-age=1800" and
          "UPnP/1.0" in first.get("SERVER", "") and "EXT" in first, repr(first))
    for st in targets + [uuid]:
        a = search(st, player_ip, wait=1.0)
        ok = len(a) == 1 and a[0][1][1].get("ST") == st and a[0][1][1].get("LOCATION") == location
        want_usn = uuid if st == uuid else uuid + "::" + st
        check("search for %s: one answer, its USN" % st, ok and a[0][1][1].get("USN") == want_usn,
              repr(a))
    check("a type the device lacks gets no answer",
          search("urn:schemas-upnp-org:device:MediaRenderer:1", player_ip, wait=1.0) == [])
    check("an address outside --allow gets no answer", search("ssdp:all", outside_ip) == [])

    # Descriptions.
    dev = Device(location)
    d = dev.root.find("d:device", NS)
    check("device description: MediaServer:1, DMS-1.50, the UDN of the searches",
          d.findtext("d:deviceType", namespaces=NS) == DEVICE and
          d.findtext("dlna:X_DLNADOC", namespaces=NS) == "DMS-1.50" and
          d.findtext("d:UDN", namespaces=NS) == uuid)
    check("the friendly name given, escaped and read back",
          d.findtext("d:friendlyName", namespaces=NS) == "Test room & <Co> \"1\"",
          repr(d.findtext("d:friendlyName", namespaces=NS)))
    sizes = []
    for icon in d.findall("d:iconList/d:icon", NS):
        st, h, data = request("GET", urllib.parse.urljoin(location, icon.findtext("d:url", namespaces=NS)))
        w = int(icon.findtext("d:width", namespaces=NS))
        sizes.append(w)
        check("icon %d: a %dx%d PNG" % (w, w, w), st == 200 and h.get("content-type") == "image/png"
              and png_size(data) == (w, w))
    check("icons of 48 and 120 px", sorted(sizes) == [48, 120])
    check("three services", set(dev.services) == {CDS, CMS, MSR}, repr(list(dev.services)))
    for t, s in dev.services.items():
        st, _, data = request("GET", s["SCPDURL"])
        scpd = ET.fromstring(data)
        names = {v.findtext("s:name", namespaces=NS) for v in scpd.findall(".//s:stateVariable", NS)}
        related = {a.findtext("s:relatedStateVariable", namespaces=NS)
                   for a in scpd.findall(".//s:argument", NS)}
        actions = {a.findtext("s:name", namespaces=NS) for a in scpd.findall(".//s:action", NS)}
        check("SCPD of %s parses, every argument's variable declared" % t.split(":")[-2],
              st == 200 and related <= names and len(actions) > 0, repr(related - names))

    # Browse.
    r = dev.browse("0", "BrowseMetadata")
    o = objects(r["didl"])
    check("the root's metadata: container 0 with parentID -1",
          len(o) == 1 and o[0]["id"] == "0" and o[0]["parent"] == "-1" and
          r["NumberReturned"] == "1" and r["TotalMatches"] == "1")
    r = dev.browse("0")
    roots = objects(r["didl"])
    check("the root's children are the server's roots", [x["id"] for x in roots] == ["Media"],
          repr([x["id"] for x in roots]))
    whole = dev.browse("Media/Big")
    whole_ids = [x["id"] for x in objects(whole["didl"])]
    paged = []
    total_ok = True
    for start in range(0, 2000, 100):
        p = dev.browse("Media/Big", start=start, count=100, sort="+upnp:class,+dc:title")
        paged += [x["id"] for x in objects(p["didl"])]
        total_ok = total_ok and p["TotalMatches"] == "2000" and p["NumberReturned"] == "100"
    check("whole browse of 2,000 items", len(whole_ids) == 2000 and whole["TotalMatches"] == "2000",
          "%d, %s" % (len(whole_ids), whole.get("TotalMatches")))
    check("20 pages of 100: each 100 of 2,000, no duplicates, the whole browse's order",
          total_ok and paged == whole_ids and len(set(paged)) == 2000)
    check("titles in order", [x["title"] for x in objects(whole["didl"])] ==
          sorted(x["title"] for x in objects(whole["didl"])))
    past = dev.browse("Media/Big", start=2500, count=10)
    check("StartingIndex past the end: 0 returned, TotalMatches 2000",
          past.get("NumberReturned") == "0" and past.get("TotalMatches") == "2000", repr(past))
    # Errors.
    check("701 for no such object", dev.browse("Media/nope").get("fault") == 701)
    check("402 for a bad BrowseFlag", dev.browse("0", "Sideways").get("fault") == 402)
    _, r = soap(dev.services[CDS]["controlURL"], CDS, "Dance", [])
    check("401 for no such action", r.get("fault") == 401, repr(r))

    # Hostile names.
    names = sorted(os.listdir(os.path.join(share, "Names")))
    got = objects(dev.browse("Media/Names")["didl"])
    check("names with & < quotes, non-ASCII and 255 bytes round-trip",
          sorted(x["title"] for x in got) == names, repr([x["title"] for x in got]))
    for x in got:
        if not x["res"]:
            check("a res for " + x["title"], False)
            continue
        st, _, data = request("GET", x["res"][0][1])
        with open(os.path.join(share, "Names", x["title"]), "rb") as f:
            ok = st == 200 and data == f.read()
        check("the res URL of %r gives its bytes" % x["title"][:40], ok)

    # Media over HTTP.
    films = objects(dev.browse("Media/Films")["didl"])
    film = next((x for x in films if x["title"] == "Film.mp4"), None)
    check("a video item with a res of the DLNA flags", film is not None and
          film["class"] == "object.item.videoItem" and
          film["res"][0][0] == "http-get:*:video/mp4:" + FLAGS, repr(film and film["res"]))
    path = os.path.join(share, "Films", "Film.mp4")
    data_file = open(path, "rb").read()
    url = film["res"][0][1]
    check("res size is the file's", film["res"][0][2] == str(len(data_file)), repr(film["res"][0]))
    st, h, data = request("GET", url)
    check("GET: the file's bytes", st == 200 and data == data_file)
    check("GET: contentFeatures, transferMode Streaming, realTimeInfo",
          h.get("contentfeatures.dlna.org") == FLAGS and
          h.get("transfermode.dlna.org") == "Streaming" and
          h.get("realtimeinfo.dlna.org") == "DLNA.ORG_TLAG=*", repr(h))
    st, h, data = request("GET", url, {"Range": "bytes=1000-1999", "transferMode.dlna.org": "Interactive"})
    check("a range, and transferMode echoed", st == 206 and data == data_file[1000:2000] and
          h.get("transfermode.dlna.org") == "Interactive")
    st, h, data = request("HEAD", url)
    check("HEAD: the length, no body", st == 200 and data == b"" and
          h.get("content-length") == str(len(data_file)) and h.get("accept-ranges") == "bytes")
    st, _, _ = request("GET", url, {"TimeSeekRange.dlna.org": "npt=10.0-"})
    check("TimeSeekRange answered 406", st == 406)
    pic = next((x for x in films if x["title"] == "still.jpg"), None)
    if pic:
        st, h, _ = request("HEAD", pic["res"][0][1])
        check("a picture: transferMode Interactive", h.get("transfermode.dlna.org") == "Interactive")
    # Subtitles.
    srt = [r for r in film["res"] if r[0] == "http-get:*:text/srt:*"]
    check("the video's SRT res and sec:CaptionInfoEx", len(srt) == 1 and film["caption"] == srt[0][1],
          repr(film["res"]))
    if srt:
        st, _, sub = request("GET", srt[0][1])
        check("the SRT URL gives the subtitle", st == 200 and b"Hello from the film" in sub)
        st, h, _ = request("HEAD", url, {"getCaptionInfo.sec": "1"})
        check("CaptionInfo.sec names it", h.get("captioninfo.sec") == srt[0][1], repr(h))
    other = next((x for x in films if x["title"] == "Other.mp4"), None)
    check("a video without its own subtitle has no SRT res",
          other is not None and len(other["res"]) == 1 and other["caption"] is None)

    # Host.
    hostport = "%s:8767" % server_ip
    for what, method, path, extra in [
            ("description", "GET", "/dlna/device.xml", {}),
            ("control", "POST", "/dlna/control/ContentDirectory",
             {"SOAPACTION": '"%s#GetSystemUpdateID"' % CDS}),
            ("events", "SUBSCRIBE", "/dlna/event/ContentDirectory",
             {"NT": "upnp:event", "CALLBACK": "<http://%s:9/>" % player_ip})]:
        st, _, _ = request(method, "http://%s%s" % (hostport, path), extra, host="rebound.example:8767")
        check("a foreign Host refused on %s" % what, st in (400, 412), str(st))
    st, _, _ = request("GET", "http://%s/dlna/device.xml" % hostport, host="%s:8767" % server_ip)
    check("the advertised Host accepted", st == 200)

    # Events.
    ev = Events(player_ip)
    cb = "http://%s:%d/cb" % (player_ip, ev.server_address[1])
    cds_events = dev.services[CDS]["eventSubURL"]
    st, _, _ = subscribe(cds_events, "http://%s:%d/cb" % (server_ip, 9))
    check("a callback to another address refused", st == 412, str(st))
    st, _, _ = subscribe(cds_events, "https://%s:%d/cb" % (player_ip, 9))
    check("a callback that is not http:// refused", st == 412, str(st))
    st, h, _ = subscribe(cds_events, cb, timeout="Second-99999")
    sid = h.get("sid")
    check("SUBSCRIBE: a SID, the timeout capped at 1800 s",
          st == 200 and sid and h.get("timeout") == "Second-1800", repr((st, h)))
    first_ev = ev.wait_for(sid)
    check("the initial event: SEQ 0 with SystemUpdateID", first_ev is not None and
          first_ev[1] == "0" and first_ev[2] == "/cb" and b"SystemUpdateID" in first_ev[3],
          repr(first_ev))
    before = dev.browse("Media/Big", count=1)["UpdateID"]
    open(os.path.join(share, "Big", "new.mp3"), "wb").close()
    after = dev.browse("Media/Big", count=1)["UpdateID"]
    change = ev.wait_for(sid, seq="1", seconds=8)
    check("a changed folder: a new UpdateID, and SystemUpdateID evented as SEQ 1",
          after != before and change is not None and
          ("<SystemUpdateID>%s</SystemUpdateID>" % after).encode() in change[3],
          repr((before, after, change)))
    st, h, _ = subscribe(cds_events, sid=sid, timeout="Second-60")
    check("renewal", st == 200 and h.get("sid") == sid and h.get("timeout") == "Second-60")
    st, h, _ = subscribe(dev.services[CMS]["eventSubURL"], cb)
    cm_ev = ev.wait_for(h.get("sid"))
    check("ConnectionManager's initial event: SourceProtocolInfo",
          st == 200 and cm_ev is not None and b"SourceProtocolInfo" in cm_ev[3] and
          b"video/mp4" in cm_ev[3])
    subs = [sid, h.get("sid")]
    st, _, _ = request("UNSUBSCRIBE", cds_events, {"SID": sid})
    st2, _, _ = subscribe(cds_events, sid=sid)
    check("UNSUBSCRIBE, then the SID is gone", st == 200 and st2 == 412, "%d %d" % (st, st2))
    subs.remove(sid)
    # The cap: 32 in all; a full table takes a requester's new one in place
    # of its own oldest, and refuses an address holding none.
    for _ in range(31):
        st, h, _ = subscribe(cds_events, cb)
        subs.append(h.get("sid"))
    check("32 subscriptions held", st == 200 and len(subs) == 32)
    alt_cb = "http://%s:9/cb" % alt_ip
    st, _, _ = subscribe(cds_events, alt_cb, source=alt_ip)
    check("the 33rd from another address is refused", st == 503, str(st))
    st, h, _ = subscribe(cds_events, cb)
    st2, _, _ = subscribe(dev.services[CMS]["eventSubURL"], sid=subs[0])
    check("the 33rd from a holder replaces its oldest", st == 200 and st2 == 412, "%d %d" % (st, st2))
    subs = subs[1:] + [h.get("sid")]
    for s in subs:
        request("UNSUBSCRIBE", cds_events, {"SID": s})
        request("UNSUBSCRIBE", dev.services[CMS]["eventSubURL"], {"SID": s})
    st, _, _ = subscribe(cds_events, alt_cb, source=alt_ip)
    check("room again once they are gone", st == 200, str(st))
    ev.shutdown()


def main():
    if sys.argv[1] == "watch":
        watch(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        return 0
    run(*sys.argv[2:7])
    print("%d failed" % fails if fails else "all passed")
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
