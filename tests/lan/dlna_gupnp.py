#!/usr/bin/python3
"""GUPnP's own control point against dova3s-web --dlna, from the player's
namespace: it must find the MediaServer on IFACE, browse every folder of it
page by page, and read a res from every item with GUPnP-AV's DIDL-Lite
parser.

  dlna_gupnp.py IFACE SERVER_IP SHARE

SHARE is the folder the server serves (its one root). Prints ok:/FAIL:
lines; exits 1 when a check failed, 77 when GUPnP's typelibs are missing."""
import os
import sys

try:
    import gi

    gi.require_version("GUPnP", "1.6")
    gi.require_version("GUPnPAV", "1.0")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GObject, GSSDP, GUPnP, GUPnPAV
except (ImportError, ValueError) as e:
    print("SKIP: GUPnP's introspection data is missing (gir1.2-gupnp-1.6, gir1.2-gupnp-av-1.0): %s" % e)
    sys.exit(77)

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DEVICE = "urn:schemas-upnp-org:device:MediaServer:1"
MEDIA = (".mp3", ".mp4", ".jpg")
PAGE = 150
FOLDERS_MAX = 50

iface, server_ip, share = sys.argv[1:4]
fails = 0


def check(what, ok, detail=""):
    global fails
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else " (%s)" % detail))
    sys.stdout.flush()
    if not ok:
        fails += 1


def text(v):
    val = GObject.Value(GObject.TYPE_STRING)
    val.set_string(v)
    return val


def browse(cds, oid, start, count):
    names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
    values = [oid, "BrowseDirectChildren", "*", str(start), str(count), "+dc:title"]
    action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, [text(v) for v in values])
    done = cds.call_action(action, None)
    ok, out = done.get_result_list(
        ["Result", "NumberReturned", "TotalMatches"],
        [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT])
    if not ok:
        raise RuntimeError("Browse %r gave no result" % oid)
    return out[0], out[1], out[2]


def parse(didl):
    """(containers, items) as GUPnP-AV's parser reads them."""
    containers, items = [], []
    p = GUPnPAV.DIDLLiteParser.new()
    p.connect("container-available", lambda _p, o: containers.append(o))
    p.connect("item-available", lambda _p, o: items.append(o))
    p.parse_didl(didl)
    return containers, items


def walk(cds):
    """Every folder from the root, each by pages; what the parser read."""
    folders, items, counts_ok = 0, {}, True
    todo = ["0"]
    while todo and folders < FOLDERS_MAX:
        oid = todo.pop(0)
        folders += 1
        start, total = 0, None
        while total is None or start < total:
            didl, returned, total = browse(cds, oid, start, PAGE)
            cs, its = parse(didl)
            counts_ok &= returned == len(cs) + len(its) and (returned > 0 or total == 0)
            for c in cs:
                todo.append(c.get_id())
            for it in its:
                items[it.get_id()] = it
            if returned == 0:
                break
            start += returned
    return folders, items, counts_ok


def on_proxy(_cp, proxy, state):
    if state.get("done"):
        return
    state["done"] = True
    state["name"] = proxy.get_friendly_name()
    cds = proxy.get_service(CDS)
    try:
        if cds is None:
            raise RuntimeError("the device offers no ContentDirectory")
        state["walk"] = walk(cds)
    except Exception as e:  # a fault ends the run with its reason
        state["error"] = str(e)
    state["loop"].quit()


def main():
    ctx = GUPnP.Context.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
    cp = GUPnP.ControlPoint.new(ctx, DEVICE)
    loop = GLib.MainLoop()
    state = {"loop": loop}
    cp.connect("device-proxy-available", on_proxy, state)
    cp.set_active(True)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    check("GUPnP finds the MediaServer", state.get("done", False))
    if not state.get("done"):
        return
    check("and browses it", "error" not in state, state.get("error", ""))
    if "error" in state:
        return
    folders, items, counts_ok = state["walk"]
    check("NumberReturned is what each page's DIDL-Lite holds", counts_ok)

    want = {}
    for d, _dirs, files in os.walk(share):
        for f in files:
            if f.lower().endswith(MEDIA):
                rel = os.path.relpath(os.path.join(d, f), os.path.dirname(share))
                want[rel] = os.path.getsize(os.path.join(d, f))
    check("every media file is an item (%d of %d, %d folders)" % (len(items), len(want), folders),
          set(items) == set(want), str(sorted(set(want) ^ set(items))[:5]))
    prefix = "http://%s:8767/media/" % server_ip
    bad = []
    for oid, it in items.items():
        res = it.get_resources()
        first = res[0] if res else None
        if (first is None or not first.get_uri().startswith(prefix)
                or first.get_protocol_info() is None or first.get_size64() != want.get(oid)):
            bad.append(oid)
    check("every item's res is read: a /media URL, its protocolInfo and size", not bad, str(bad[:5]))
    film = [it for oid, it in items.items() if oid.endswith("Films/Film.mp4")]
    subs = [r for r in film[0].get_resources()
            if r.get_protocol_info().get_mime_type() == "text/srt"] if film else []
    check("the film's subtitle is a text/srt res", len(subs) == 1)


main()
print("all passed" if fails == 0 else "%d failed" % fails)
sys.exit(1 if fails else 0)
