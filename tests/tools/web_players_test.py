#!/usr/bin/python3
"""A video's subtitle reaches real players through the gateway.

mpv or VLC, headless, is given the video's URL with the subtitle the
gateway picks, in the command line the page offers; the text at known
times must be on the subtitle track: mpv reports it, and VLC's track is
dumped as it comes and its frames are checked for drawn text inside and
outside the cues. mpv also plays the folder's playlist, whose VLC options
it must skip.

usage: web_players_test.py mpv|vlc SERVE WEB

Exits 77 (skipped) with the reason where the player is missing, or where
VLC would have to run as root and there is no unprivileged user. Every wait
is bounded and every process started here is ended here.
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser_test import WAIT, Failure, Tool, check, skip, srt_time  # noqa: E402

VIDEO = "Ocean Trip (2019).mkv"
SUB = "Ocean Trip (2019).srt"
FPS, SECONDS, W, H = 25, 6, 160, 120
CUES = [(1.0, 2.0, "First cue"), (4.0, 5.5, "Second cue")]
BAND = 32  # rows at the top that carry the frame number; text is drawn below


def make_fixture(folder):
    os.makedirs(folder)
    # Grey, with the frame number as the brightness of the top band, so each
    # frame a player shows tells its own time whatever it drops.
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "color=c=0x808080:size=%dx%d:rate=%d:duration=%d" % (W, H, FPS, SECONDS),
         "-vf", "format=yuv420p,geq=lum='if(lt(Y,%d),16+N*1.4,128)':cb=128:cr=128" % BAND,
         "-c:v", "libx264", "-crf", "4", "-g", str(FPS), os.path.join(folder, VIDEO)],
        check=True, timeout=120,
    )
    with open(os.path.join(folder, SUB), "w") as f:
        for i, (a, b, text) in enumerate(CUES, 1):
            f.write("%d\n%s --> %s\n%s\n\n" % (i, srt_time(a), srt_time(b), text))
    # Another film's subtitle, which must never be the one picked.
    with open(os.path.join(folder, "Cp1252 " + SUB), "w") as f:
        f.write("1\n00:00:00,000 --> 00:00:06,000\nWrong film\n")


def run(argv, timeout=60, **kw):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       errors="replace", timeout=timeout, **kw)
    return r.returncode, r.stdout + r.stderr


def cue_at(t):
    for a, b, text in CUES:
        if a <= t < b:
            return text
    return ""


def check_mpv(mpv, video, sub, playlist):
    for t in [1.5, 3.0, 4.6]:
        rc, out = run([mpv, "--no-config", "--vo=null", "--ao=null", "--start=%g" % t, "--length=0.3",
                       "--term-status-msg=SUB[${sub-text}]", video, "--sub-file=" + sub])
        check(rc == 0, "mpv failed at %g s:\n%s" % (t, out))
        shown = out.replace("\r", "\n").split("SUB[")
        got = shown[-1].split("]")[0] if len(shown) > 1 else None
        check(got == cue_at(t), "mpv at %g s shows %r, want %r:\n%s" % (t, got, cue_at(t), out))
        # The track is named after the subtitle's own file (as the URL writes
        # it), not after the video's.
        check("'%s'" % sub.rsplit("/", 1)[1] in out, "mpv's name of the track:\n%s" % out)
    rc, out = run([mpv, "--no-config", "--vo=null", "--ao=null", "--length=0.3", playlist])
    check(rc == 0 and "Playing: " + video in out, "mpv on the playlist:\n%s" % out)


def frames(path):
    """(frame number, text drawn) for each picture of a YUV4MPEG2 file."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for raw in data.split(b"FRAME\n")[1:]:
        y = raw[:W * H]
        if len(y) < W * H:
            continue
        band = [y[r * W + c] for r in range(4, BAND - 4) for c in range(8, W - 8)]
        n = round((sum(band) / len(band) - 16) / 1.4)
        below = y[(BAND + 8) * W:]
        # A cue at this size is some hundred pixels off the grey; the
        # encoding's own noise is none.
        out.append((n, sum(1 for v in below if abs(v - 128) > 25) > 40))
    return out


def check_vlc(vlc, as_user, work, video, sub):
    out_dir = os.path.join(work, "vlc")
    os.makedirs(out_dir)
    os.chmod(out_dir, 0o777)
    base = as_user + [vlc, "-I", "dummy", "--no-video-title-show", video,
                      "--input-slave=" + sub, "--sub-track=0"]
    env = dict(os.environ, HOME=out_dir)
    # What reaches the subtitle track, as the player's demuxer gave it.
    rc, out = run(base + ["--sout", "#es{access=file,mux=raw,dst=%s/es-%%c}" % out_dir, "vlc://quit"], env=env)
    dumped = os.path.join(out_dir, "es-subt")
    check(rc == 0 and os.path.exists(dumped), "VLC put nothing on a subtitle track:\n%s" % out)
    with open(dumped, errors="replace") as f:
        text = f.read()
    check(all(c[2] in text for c in CUES) and "Wrong film" not in text, "VLC's subtitle track: %r" % text)
    # Played: the cue is drawn on the frames of its time and on no other.
    y4m = os.path.join(out_dir, "out.y4m")
    rc, out = run(base + ["--no-audio", "--vout=yuv", "--yuv-file=" + y4m, "--yuv-chroma=I420",
                          "--play-and-exit"], env=env)
    check(rc == 0 and os.path.exists(y4m), "VLC did not play:\n%s" % out)
    seen = frames(y4m)
    check(len(seen) > FPS * SECONDS // 2, "VLC showed %d frames" % len(seen))
    margin = 3  # frames around a cue's edges, where a player may be early or late
    for n, drawn in seen:
        t = n / FPS
        near_edge = any(abs(t - e) * FPS <= margin for c in CUES for e in c[:2])
        if not near_edge:
            check(drawn == bool(cue_at(t)), "VLC at %.2f s: text drawn %s, cue %r" % (t, drawn, cue_at(t)))
    check(any(d for _, d in seen), "VLC drew no subtitle at all")


def main():
    player, serve_bin, web_bin = sys.argv[1:4]
    exe = shutil.which("mpv" if player == "mpv" else "cvlc")
    if exe is None:
        skip("%s is not installed (scripts/install-deps installs it)" % player)
    as_user = []
    if player == "vlc" and os.geteuid() == 0:
        # VLC refuses to run as root.
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            skip("VLC refuses root and there is no user 'nobody' to run it as")
        as_user = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"]
    work = tempfile.mkdtemp(prefix="dova3s-web-players.")
    os.chmod(work, 0o755)
    tools = []
    try:
        share = os.path.join(work, "share")
        make_fixture(share)
        serve = Tool(work, "serve", [serve_bin, "--port", "0", "--grace", "0", share])
        tools.append(serve)
        port = serve.wait_line(r"^listening on 127\.0\.0\.1:(\d+)$").group(1)
        web = Tool(work, "web", [web_bin, "-v", "--listen", "127.0.0.1:0", "127.0.0.1:" + port])
        tools.append(web)
        base = web.wait_line(r"open (http://127\.0\.0\.1:\d+)/ in a browser").group(1)
        vid = "share/" + VIDEO
        video = base + "/media/share/" + urllib.parse.quote(VIDEO, safe="")
        with urllib.request.urlopen(base + "/subs/share/" + urllib.parse.quote(VIDEO, safe=""), timeout=WAIT) as r:
            subs = json.load(r)
        picked = [s for s in subs if s.get("default")]
        check(len(picked) == 1 and picked[0]["name"] == SUB, "the gateway's pick: %r" % subs)
        sub = base + picked[0]["file_url"]
        check(sub.endswith("/" + urllib.parse.quote(SUB, safe="")), "subtitle URL %r" % sub)
        if player == "mpv":
            check_mpv(exe, video, sub, base + "/m3u/share")
        else:
            check_vlc(exe, as_user, work, video, sub)
        print("PASS (%s, %s)" % (player, vid))
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        for t in tools:
            print("--- %s said:\n%s" % (t.name, t.output()))
        return 1
    finally:
        for t in tools:
            t.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
