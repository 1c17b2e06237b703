#!/usr/bin/python3
"""The gateway's page in a real browser.

Headless Chromium walks from the roots to a folder, plays an H.264/AAC clip
made here with ffmpeg, seeks, reads the cues of its own subtitle track (never
another film's whose name holds its stem), gives player commands with it,
offers playlists only where they hold something, shows a
file whose name is markup as text, fits a phone's width, survives a reload
and the back button, and recovers when the dova3s server comes back.

usage: web_browser_test.py SERVE WEB ARTIFACT_DIR [--docs-shot PNG]

Exits 77 (skipped) with the reason only where Chromium cannot start. Every
wait is bounded and every process started here is ended here.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
WAIT = 30  # seconds, for anything the browser or a tool has to do
HOSTILE = "<img src=x onerror=window.hit=1>.mp4"
CLIP = "Ocean Trip.mp4"
BROKEN = "Broken.mp4"
LONG = "Holiday_2019_" * 4 + "final_cut.txt"  # no place to break it
ODD = "50% off #1 & more?.mp4"  # each of these means something in a URL
SOLO = "Solo.mp4"  # a root that is one file
DOTS = "Live...mp4"  # listed, but the server opens no such name in a folder
CUES = [(0.5, 2.5, "First line"), (3.0, 5.5, "Second line")]
# Beside the clip: its own subtitle, two labelled ones, and another film's.
SUBS_OWN = ["Ocean Trip.srt", "Ocean Trip.en.srt", "Ocean Trip.forced.srt"]
SUBS_OTHER = ["Cp1252 Ocean Trip.srt"]


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def poll(fn, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.1)


class Tool:
    """A tool run in the background with its output in a file, so that a
    failure can show what it said."""

    def __init__(self, work, name, argv):
        self.name = name
        self.log = os.path.join(work, name + ".log")
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=open(self.log, "w"), stderr=subprocess.STDOUT
        )

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_line(self, pattern):
        def seen():
            if self.proc.poll() is not None:
                raise Failure("%s ended early:\n%s" % (self.name, self.output()))
            return re.search(pattern, self.output(), re.M)

        return poll(seen, self.name + " to print " + pattern)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


def srt_time(t):
    ms = int(round(t * 1000))
    return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def make_fixture(root):
    clips = os.path.join(root, "Media", "Clips")
    os.makedirs(clips)
    os.makedirs(os.path.join(root, "Media", "Other"))
    clip = os.path.join(clips, CLIP)
    # Six seconds, small: a frame size and rate any decoder takes, the moov
    # atom first so that playback can start before the whole file arrived.
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline",
         "-c:a", "aac", "-b:a", "64k", "-shortest", "-movflags", "+faststart", clip],
        check=True, timeout=120,
    )
    with open(os.path.join(clips, "Ocean Trip.srt"), "w") as f:
        for i, (a, b, text) in enumerate(CUES, 1):
            # Markup a browser cannot show must not reach the cue as tags.
            f.write("%d\r\n%s --> %s\r\n<font color=\"red\">%s</font>\r\n\r\n" % (i, srt_time(a), srt_time(b), text))
    for name in SUBS_OWN[1:] + SUBS_OTHER:
        with open(os.path.join(clips, name), "w") as f:
            f.write("1\n00:00:00,500 --> 00:00:05,000\n%s\n" % name)
    shutil.copyfile(clip, os.path.join(clips, HOSTILE))
    with open(os.path.join(clips, BROKEN), "wb") as f:
        f.write(b"not a video at all\n" * 64)
    with open(os.path.join(clips, LONG), "w") as f:
        f.write("notes\n")
    shutil.copyfile(clip, os.path.join(clips, ODD))
    shutil.copyfile(clip, os.path.join(clips, DOTS))
    shutil.copyfile(clip, os.path.join(root, SOLO))
    return [os.path.join(root, "Media"), os.path.join(root, SOLO)], os.path.getsize(clip)


def size_text(n):
    # As the page writes it: binary units, one decimal under 100.
    units = ["B", "KiB", "MiB", "GiB"]
    i = 0
    while n >= 1024 and i < len(units) - 1:
        n /= 1024
        i += 1
    return ("%d" % round(n) if i == 0 or n >= 100 else "%.1f" % n) + " " + units[i]


def start_browser(profile):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        skip("python3-selenium is missing (%s)" % e)
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        skip("chromium or chromedriver is not installed")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + profile, "--window-size=1000,1000",
              # No one is there to press play.
              "--autoplay-policy=no-user-gesture-required"]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        d = webdriver.Chrome(options=opts, service=Service(driver))
    except Exception as e:  # noqa: BLE001 - any start failure is the skip reason
        skip("Chromium cannot start: %s" % str(e).splitlines()[0])
    d.set_page_load_timeout(WAIT)
    d.set_script_timeout(WAIT)
    return d


def run(d, base, serve_restart, clip_size, artifacts, docs_shot):
    js = d.execute_script

    def visible_rows():
        return js(
            "return [...document.querySelectorAll('#list > li')].filter(li => !li.hidden)"
            ".map(li => li.querySelector('.name').textContent)"
        )

    def crumbs():
        return js("return [...document.querySelectorAll('#crumbs li')].map(li => li.textContent)")

    def click_row(name):
        poll(lambda: name in visible_rows(), "a row named " + name)
        js(
            "for (const a of document.querySelectorAll('#list a.row'))"
            " if (a.querySelector('.name').textContent === arguments[0]) { a.click(); return; }",
            name,
        )

    d.get(base)
    poll(lambda: visible_rows() == ["Media", SOLO], "the roots")
    check(crumbs() == ["Roots"], "crumbs at the roots: %r" % crumbs())

    def shown(el):
        return not js("return document.getElementById(arguments[0]).hidden", el)

    def href(el):
        return js("return document.getElementById(arguments[0]).getAttribute('href')", el)

    click_row("Media")
    poll(lambda: visible_rows() == ["Clips", "Other"], "the folders of Media")
    # Only folders: a playlist of this folder alone would be empty.
    check(not shown("m3u") and shown("m3u-deep"), "playlists offered in a folder of folders")
    check(href("m3u-deep") == "/m3u/Media?recursive=1", "deep playlist link %r" % href("m3u-deep"))
    click_row("Other")
    poll(lambda: shown("empty") and js("return document.getElementById('empty').textContent") == "This folder is empty.",
         "the empty folder")
    check(not shown("m3u") and not shown("m3u-deep"), "playlists offered in an empty folder")
    d.back()
    poll(lambda: visible_rows() == ["Clips", "Other"], "the folders of Media again")
    click_row("Clips")
    want = [HOSTILE, BROKEN, CLIP, LONG, ODD, DOTS] + SUBS_OWN + SUBS_OTHER
    poll(lambda: sorted(visible_rows()) == sorted(want), "the files of Clips")
    check(shown("m3u") and not shown("m3u-deep"), "playlists offered in a folder of files")
    check(crumbs() == ["Roots", "Media", "Clips"], "crumbs in Clips: %r" % crumbs())

    # A name that is markup is shown as its text and never runs.
    check(js("return window.hit") is None, "the hostile name ran as markup")
    # Posters are the only pictures in a folder's rows.
    check(js("return [...document.querySelectorAll('main img')].filter(i => !i.closest('.thumb')).length") == 0,
          "a name became an element")

    # Sizes come from the gateway, lazily, for the rows on screen.
    def size_of(name):
        return js(
            "for (const a of document.querySelectorAll('#list a.row'))"
            " if (a.querySelector('.name').textContent === arguments[0])"
            "  return a.querySelector('.size').textContent;",
            name,
        )

    poll(lambda: size_of(CLIP) == size_text(clip_size), "the size of the clip (%s)" % size_text(clip_size))
    check(js("return document.querySelector('a.row.video .kind').textContent") == "video", "kind of a video")

    # A file the server cannot open says why on its row, not "0 B".
    def note_of(name):
        return js(
            "for (const a of document.querySelectorAll('#list a.row'))"
            " if (a.querySelector('.name').textContent === arguments[0])"
            "  return a.querySelector('.note') && a.querySelector('.note').textContent;",
            name,
        )

    poll(lambda: "cannot open" in (note_of(DOTS) or ""), "the reason on the row of " + DOTS)
    check(size_of(DOTS) == "", "a size on the row of " + DOTS)

    # The filter is reachable by keyboard, from anywhere on the page.
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    js("document.activeElement.blur()")
    ActionChains(d).send_keys("/").send_keys("ocean t").perform()
    check(js("return document.activeElement.id") == "filter", "'/' does not reach the filter")
    poll(lambda: sorted(visible_rows()) == sorted([CLIP] + SUBS_OWN + SUBS_OTHER), "the filtered rows")
    ActionChains(d).send_keys("zzz").perform()
    poll(lambda: js("return !document.getElementById('empty').hidden"), "the nothing-matches line")

    # Emptied again, and the clip opened by its link with Enter.
    ActionChains(d).send_keys(Keys.BACKSPACE * 10).perform()
    poll(lambda: sorted(visible_rows()) == sorted(want), "all rows again")
    link = d.find_element(By.CSS_SELECTOR, "#list a.row.video[href='#/p/Media%2FClips%2FOcean%20Trip.mp4']")
    link.send_keys(Keys.ENTER)
    poll(lambda: js("return !!document.querySelector('#stage video')"), "the video element")
    check(js("return document.getElementById('filter').value") == "", "the filter outlived its folder")
    check(crumbs() == ["Roots", "Media", "Clips", CLIP], "crumbs on the player: %r" % crumbs())

    def state():
        return js(
            "const v = document.querySelector('#stage video');"
            "return v && {t: v.currentTime, d: v.duration, err: v.error && v.error.code,"
            " paused: v.paused, ready: v.readyState}"
        )

    def playing_past(t):
        s = state()
        if s and s["err"]:
            raise Failure("media error %s" % s["err"])
        return s and not s["paused"] and s["t"] > t

    js("document.querySelector('#stage video').play()")
    poll(lambda: playing_past(1.0), "currentTime past 1 s")
    duration = state()["d"]
    check(5.5 < duration < 6.5, "duration %r" % duration)
    middle = duration / 2
    js("const v = document.querySelector('#stage video'); v.currentTime = arguments[0]; v.play()", middle)
    poll(lambda: playing_past(middle + 0.5), "playing on after the seek to the middle")

    # The .srt beside the clip is a track with its cues, times and text kept.
    def cues():
        return js(
            "const t = document.querySelector('#stage video').textTracks[0];"
            "return t && t.cues && [...t.cues].map(c => [c.startTime, c.endTime, c.text]);"
        )

    got = poll(lambda: cues(), "the cues of the subtitle track")
    check(len(got) == len(CUES), "cues: %r" % got)
    for (a, b, text), (ga, gb, gtext) in zip(CUES, got):
        check(abs(a - ga) < 0.01 and abs(b - gb) < 0.01 and gtext == text, "cue %r, want %r" % ((ga, gb, gtext), (a, b, text)))

    # Its own subtitles first, the default among them; another film's is
    # listed apart and never shown by itself.
    tracks = js("return [...document.querySelectorAll('#stage video track')]"
                ".map(t => [t.label, t.srclang, t.default, t.track.mode])")
    want_tracks = [["Ocean Trip.srt", "", True, "showing"], ["en", "en", False, "disabled"],
                   ["forced", "", False, "disabled"], [SUBS_OTHER[0], "", False, "disabled"]]
    check(tracks == want_tracks, "tracks %r" % tracks)

    def names_in(ul):
        return js("return [...document.querySelectorAll('#' + arguments[0] + ' li')].map(li => li.textContent)", ul)

    check(names_in("subs") == ["Ocean Trip.srt", "Ocean Trip.en.srten", "Ocean Trip.forced.srtforced"],
          "own subtitles %r" % names_in("subs"))
    check(shown("subs-other-box") and names_in("subs-other") == SUBS_OTHER, "other subtitles %r" % names_in("subs-other"))
    check(js("return document.querySelector('#subs-other-box h2').textContent") == "Other subtitle files in this folder",
          "the heading of the other subtitles")
    check(js("return document.getElementById('file-size').textContent") == size_text(clip_size), "the size in the player")

    url = js("return document.getElementById('media-url').value")
    check(url == base.rstrip("/") + "/media/Media/Clips/Ocean%20Trip.mp4", "player URL %r" % url)
    sub = base.rstrip("/") + "/subtitle/Media/Clips/Ocean%20Trip.mp4/Ocean%20Trip.srt"
    for el, want_cmd in [("cmd-mpv", "mpv '%s' --sub-file='%s'" % (url, sub)),
                         ("cmd-vlc", "vlc '%s' --input-slave='%s' --sub-track=0" % (url, sub))]:
        got_cmd = js("return document.getElementById(arguments[0]).value", el)
        check(got_cmd == want_cmd, "%s: %r, want %r" % (el, got_cmd, want_cmd))
    with urllib.request.urlopen(sub, timeout=WAIT) as r:
        check(r.headers["Content-Type"] == "application/x-subrip", "the subtitle's type")
    check(
        js("return document.getElementById('download').getAttribute('href')")
        == "/media/Media/Clips/Ocean%20Trip.mp4?download=1",
        "download link",
    )
    check(
        js("return document.getElementById('folder-m3u').getAttribute('href')") == "/m3u/Media/Clips",
        "playlist link",
    )

    js("document.querySelector('#stage video').pause()")
    js("document.querySelector('#stage video').currentTime = 1.6")
    poll(lambda: js("return document.querySelector('#stage video').readyState >= 2"), "the frame at 1.6 s")
    time.sleep(0.3)  # let the cue draw before the picture is taken
    shot = os.path.join(artifacts, "web-page.png")
    d.save_screenshot(shot)
    if docs_shot:
        shutil.copyfile(shot, docs_shot)

    # Reload and back keep the place.
    d.refresh()
    poll(lambda: js("return !!document.querySelector('#stage video')"), "the player after a reload")
    check(js("return document.getElementById('title').textContent") == CLIP, "title after a reload")
    d.back()
    poll(lambda: sorted(visible_rows()) == sorted(want), "the folder after going back")

    # The page of a hostile file: its title is text too.
    js("location.hash = '#/p/' + encodeURIComponent(arguments[0])", "Media/Clips/" + HOSTILE)
    poll(lambda: js("return document.getElementById('title').textContent") == HOSTILE, "the hostile title")
    check(js("return window.hit") is None, "the hostile title ran as markup")

    # A file the browser cannot decode says so and still offers the download.
    js("location.hash = '#/p/' + encodeURIComponent(arguments[0])", "Media/Clips/" + BROKEN)
    poll(lambda: js("return !document.getElementById('play-problem').hidden"), "the cannot-play line")
    check("cannot play" in js("return document.getElementById('play-problem').textContent"), "cannot-play text")
    check(js("return document.getElementById('problem').hidden"), "an undecodable file blamed on the server")
    d.back()

    # ... and in the player, once, with no retry.
    js("location.hash = '#/p/' + encodeURIComponent(arguments[0])", "Media/Clips/" + DOTS)
    poll(lambda: "cannot open" in js("return document.getElementById('play-problem').textContent"),
         "the reason in the player of " + DOTS)
    check(js("return document.getElementById('problem').hidden"), "an unopenable file offered a retry")
    d.back()

    # A phone's width: nothing wider than the screen, player or folder.
    def fits(view):
        overflow = js("return document.documentElement.scrollWidth - window.innerWidth")
        check(overflow <= 0, "the %s is %d px wider than a phone" % (view, overflow))

    d.set_window_size(390, 844)
    poll(lambda: js("return document.getElementById('title').textContent") == HOSTILE, "the hostile player again")
    fits("player")
    d.back()
    poll(lambda: sorted(visible_rows()) == sorted(want), "the folder on a phone")
    fits("folder")
    d.set_window_size(1000, 1000)

    # A name with URL characters and a single-file root both open and load.
    def loads(name):
        def ok():
            s = state()
            if s and s["err"]:
                raise Failure("media error %s on %s" % (s["err"], name))
            title = js("return document.getElementById('title').textContent")
            return title == name and s and s["ready"] >= 1

        poll(ok, "the video of " + name)

    click_row(ODD)
    loads(ODD)
    url = js("return document.getElementById('media-url').value")
    check(url.endswith("/media/Media/Clips/50%25%20off%20%231%20%26%20more%3F.mp4"), "URL of %s: %r" % (ODD, url))
    js("location.hash = '#/'")
    click_row(SOLO)
    loads(SOLO)
    check(crumbs() == ["Roots", SOLO], "crumbs of a file root: %r" % crumbs())
    check(js("return document.getElementById('folder-m3u').hidden"), "a playlist for a file root's folder")
    js("location.hash = '#/f/' + encodeURIComponent('Media/Clips')")
    poll(lambda: sorted(visible_rows()) == sorted(want), "the folder again")

    # Until the server goes away the page has nothing to complain of: no
    # script error, no missing file (but the one the server cannot open).
    for entry in d.get_log("browser"):
        check("Content Security Policy" not in entry["message"], "CSP: %s" % entry["message"])
        if "/" + DOTS + " " in entry["message"] and "403" in entry["message"]:
            continue
        # A file the prober finds nothing in answers 404, as documented.
        if "/api/probe?" in entry["message"] and "404" in entry["message"]:
            continue
        check(entry["level"] != "SEVERE", "browser console: %s" % entry["message"])

    # The server goes away: the page says what the gateway says, then
    # recovers by itself once the server is back.
    serve_restart(False)
    d.refresh()

    def api_says():
        try:
            urllib.request.urlopen(base + "api/folder?id=Media%2FClips", timeout=WAIT)
        except urllib.error.HTTPError as e:
            check(e.code == 502, "API status %d while the server is down" % e.code)
            return json.loads(e.read())["error"]
        raise Failure("the API answered while the server was down")

    # The first answer may tell of the kept connection that broke, the next
    # of the refused connect: the page, trying again, settles on the latter.
    def shows_api_message():
        if js("return document.getElementById('problem').hidden"):
            return False
        return js("return document.getElementById('problem-text').textContent") == api_says()

    poll(shows_api_message, "the API's message on the folder")
    # The player too: its video cannot load, and the page says why.
    js("location.hash = '#/p/' + encodeURIComponent(arguments[0])", "Media/Clips/" + CLIP)
    poll(shows_api_message, "the API's message on the player")
    serve_restart(True)

    def plays_again():
        s = state()
        return s and not s["err"] and not s["paused"] and s["t"] > 0.5

    poll(plays_again, "the clip playing once the server is back", timeout=60)
    poll(lambda: cues(), "the cues once the server is back")
    check(js("return document.getElementById('problem').hidden"), "the problem line outlived the recovery")
    d.back()
    poll(lambda: sorted(visible_rows()) == sorted(want), "the folder once the server is back")
    check(js("return document.getElementById('problem').hidden"), "the problem line on the folder")

    # The page runs under its Content-Security-Policy without a violation.
    for entry in d.get_log("browser"):
        check("Content Security Policy" not in entry["message"], "CSP: %s" % entry["message"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("serve")
    ap.add_argument("web")
    ap.add_argument("artifacts")
    ap.add_argument("--docs-shot")
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="dova3s-web-browser.")
    tools = []
    driver = None
    try:
        driver = start_browser(os.path.join(work, "profile"))
        roots, clip_size = make_fixture(os.path.join(work, "share"))

        serve = Tool(work, "serve", [args.serve, "--port", "0", "--grace", "0"] + roots)
        tools.append(serve)
        port = serve.wait_line(r"^listening on 127\.0\.0\.1:(\d+)$").group(1)
        # -v: a failure shows the gateway's access log.
        web = Tool(work, "web", [args.web, "-v", "--listen", "127.0.0.1:0", "127.0.0.1:" + port])
        tools.append(web)
        base = web.wait_line(r"open (http://127\.0\.0\.1:\d+/) in a browser").group(1)

        def serve_restart(up):
            if not up:
                tools[0].stop()
                return
            # The same port: the gateway was told this one.
            tools[0] = Tool(work, "serve2", [args.serve, "--port", port, "--grace", "0"] + roots)
            tools[0].wait_line(r"^listening on ")

        run(driver, base, serve_restart, clip_size, args.artifacts, args.docs_shot)
        print("PASS")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        if driver:
            try:
                driver.save_screenshot(os.path.join(args.artifacts, "web-page-failure.png"))
            except Exception:  # noqa: BLE001 - the failure above is the one to report
                pass
        for t in tools:
            print("--- %s said:\n%s" % (t.name, t.output()))
        return 1
    finally:
        if driver:
            driver.quit()
        for t in tools:
            t.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
