#!/usr/bin/python3
"""What the prober finds, on the page in a real browser.

The demo folder (scripts/make-demo) and a clip in a codec no browser
plays, served by dova3s-serve and the gateway; headless Chromium shows each
video's and song's length and poster in the folder without a row moving,
the player's line of details, says before trying that a codec will not
play, and offers to resume a video where it was left.

usage: web_probe_browser_test.py SOURCE_DIR SERVE WEB ARTIFACT_DIR

Exits 77 (skipped) with the reason where Chromium, ffmpeg or the prober
is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser_test import Failure, Tool, check, poll, skip, start_browser  # noqa: E402

CLIP = "Ocean Trip.mp4"
OLD = "Old Codec.mp4"


def main():
    source, serve, web, artifacts = sys.argv[1:5]
    os.makedirs(artifacts, exist_ok=True)
    if not shutil.which("ffmpeg"):
        skip("ffmpeg is not installed")
    if not os.access(os.path.join(os.path.dirname(web), "dova3s-web-probe"), os.X_OK):
        skip("dova3s-web-probe is not built (FFmpeg's or libseccomp's development files are missing)")
    work = tempfile.mkdtemp(prefix="dova3s-web-probe-browser.")
    tools = []
    driver = None
    try:
        driver = start_browser(os.path.join(work, "profile"))
        demo = os.path.join(work, "demo")
        subprocess.run([os.path.join(source, "scripts", "make-demo"), demo], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        # MPEG-4 Part 2 in MP4: the browser can tell from the codecs alone.
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x180:rate=25:duration=4", "-c:v", "mpeg4",
                        os.path.join(demo, "Movies", OLD)], check=True, timeout=120)
        s = Tool(work, "serve", [serve, "--port", "0", "--grace", "0",
                                 os.path.join(demo, "Movies"), os.path.join(demo, "Music")])
        tools.append(s)
        port = s.wait_line(r"^listening on 127\.0\.0\.1:(\d+)$").group(1)
        env_cache = os.path.join(work, "cache")
        os.environ["XDG_CACHE_HOME"] = env_cache
        g = Tool(work, "web", [web, "-v", "--listen", "127.0.0.1:0", "127.0.0.1:" + port])
        tools.append(g)
        base = g.wait_line(r"open (http://127\.0\.0\.1:\d+/) in a browser").group(1)
        run(driver, base, artifacts)
        print("PASS")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        if driver:
            try:
                driver.save_screenshot(os.path.join(artifacts, "probe-failure.png"))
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


def run(d, base, artifacts):
    js = d.execute_script

    def cell(name, cls):
        return js("for (const a of document.querySelectorAll('#list a.row'))"
                  " if (a.querySelector('.name').textContent === arguments[0]) {"
                  "  const c = a.querySelector('.' + arguments[1]);"
                  "  const img = c.querySelector('img');"
                  "  return {text: c.textContent, img: img && img.complete ? img.naturalWidth : 0,"
                  "          height: a.getBoundingClientRect().height};"
                  " }", name, cls)

    d.get(base + "#/f/Movies")
    poll(lambda: cell(CLIP, "dur"), "the clip's row")
    before = cell(CLIP, "dur")["height"]
    poll(lambda: cell(CLIP, "dur")["text"] == "0:12", "the clip's length in its row")
    poll(lambda: cell(CLIP, "thumb")["img"] == 160, "the clip's poster in its row")
    check(cell(CLIP, "dur")["height"] == before, "the row moved when its details came")
    d.get(base + "#/f/Music")
    poll(lambda: cell("Demo Tone.mp3", "dur") and cell("Demo Tone.mp3", "dur")["text"] == "0:08",
         "the song's length")
    poll(lambda: cell("Demo Tone.mp3", "thumb")["img"] == 160, "the song's cover, from the folder")
    d.save_screenshot(os.path.join(artifacts, "probe-folder.png"))

    # The player's line, and no warning for codecs the browser plays.
    d.get(base + "#/p/" + "Movies%2F" + CLIP.replace(" ", "%20"))
    poll(lambda: js("return !document.getElementById('details').hidden"), "the player's details")
    line = js("return document.getElementById('details').textContent")
    for part in ["0:12", "320\u00d7180", "H.264", "AAC"]:
        check(part in line, "%r is not in the details: %r" % (part, line))
    check(js("return document.getElementById('codec-warning').hidden"), "a warning for codecs it plays")
    check(js("return document.getElementById('resume').hidden"), "a resume offer before any viewing")

    # Watched to past 6 s and paused: kept in this browser.
    js("document.querySelector('#stage video').play()")
    poll(lambda: js("return document.querySelector('#stage video').currentTime") > 6.2, "playing past 6 s")
    js("document.querySelector('#stage video').pause()")
    poll(lambda: js("return localStorage.getItem('dova3s.position:Movies/' + arguments[0])", CLIP) == "6",
         "the position kept in localStorage")
    d.refresh()
    poll(lambda: js("return !document.getElementById('resume').hidden"), "the resume offer after a reload")
    check(js("return document.getElementById('resume-at').textContent") == "Resume at 0:06",
          "resume text: %r" % js("return document.getElementById('resume-at').textContent"))
    d.save_screenshot(os.path.join(artifacts, "probe-player.png"))
    js("document.getElementById('resume-at').click()")
    poll(lambda: js("const v = document.querySelector('#stage video'); return !v.paused && v.currentTime >= 6"),
         "playing on from 0:06")
    js("document.querySelector('#stage video').pause()")
    d.refresh()
    poll(lambda: js("return !document.getElementById('resume').hidden"), "the offer again")
    js("document.getElementById('start-over').click()")
    poll(lambda: js("const v = document.querySelector('#stage video'); return !v.paused && v.currentTime < 3"),
         "playing from the start")
    check(js("return localStorage.getItem('dova3s.position:Movies/' + arguments[0])", CLIP) is None,
          "the position outlived Start over")

    # A codec this browser does not play is said before it tries.
    js("location.hash = '#/p/' + encodeURIComponent(arguments[0])", "Movies/" + OLD)
    poll(lambda: js("return !document.getElementById('codec-warning').hidden"), "the codec warning")
    text = js("return document.getElementById('codec-warning').textContent")
    check("MPEG-4 Part 2 video" in text, "warning: %r" % text)


if __name__ == "__main__":
    sys.exit(main())
