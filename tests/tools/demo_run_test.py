#!/usr/bin/python3
"""`make run` as a newcomer meets it.

Runs scripts/run-demo on free ports, checks that its banner ends with the
`try:` line and the page's URL, that the `try:` line works, that the page's
first screen shows the demo's roots and plays the clip with its subtitles
in headless Chromium, and that Ctrl-C (to the whole process group, as a
terminal sends it) stops both tools with the statuses the script promises.

usage: demo_run_test.py SOURCE_DIR BUILD_DIR ARTIFACT_DIR

Exits 77 (skipped) with the reason where Chromium cannot start or ffmpeg is
missing (the demo then holds stand-ins that do not play).
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser_test import WAIT, Failure, check, poll, skip, start_browser  # noqa: E402

CLIP = "Ocean Trip.mp4"
# The demo's cues, as scripts/make-demo writes them.
CUES = [(1.0, 4.0, "The tide is coming in."),
        (5.0, 8.0, "Café au lait on the pier — ¡olé!"),
        (9.0, 11.5, "Time to head home.")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    source, build, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    if not shutil.which("ffmpeg"):
        skip("ffmpeg is not installed: the demo holds stand-ins that do not play")
    work = tempfile.mkdtemp(prefix="dova3s-demo-run.")
    log = os.path.join(work, "run.log")
    driver = None
    proc = None
    try:
        driver = start_browser(os.path.join(work, "profile"))
        port, web_port = free_port(), free_port()
        env = dict(os.environ, PORT=str(port), WEB_PORT=str(web_port))
        t0 = time.monotonic()
        proc = subprocess.Popen([os.path.join(source, "scripts", "run-demo"), build], cwd=source, env=env,
                                stdin=subprocess.DEVNULL, stdout=open(log, "w"), stderr=subprocess.STDOUT,
                                start_new_session=True)

        def output():
            with open(log, errors="replace") as f:
                return f.read()

        def banner():
            if proc.poll() is not None:
                raise Failure("run-demo ended early:\n" + output())
            return re.search(r"^open (http://127\.0\.0\.1:(\d+)/) in a browser$", output(), re.M)

        m = poll(banner, "the page's URL in the banner")
        print("banner after %.2f s" % (time.monotonic() - t0))
        url = m.group(1)
        check(m.group(2) == str(web_port), "the page's port %s, asked for %d" % (m.group(2), web_port))
        lines = output().splitlines()
        check(lines[-1].startswith("open http") and lines[-2].startswith("try: "),
              "the banner's last lines:\n" + "\n".join(lines[-3:]))
        check("stand-ins" not in output(), "the demo holds stand-ins although ffmpeg is here")

        # The try: line works as printed, from the top of the source tree.
        tried = subprocess.run(shlex.split(lines[-2][len("try: "):]), cwd=source, capture_output=True,
                               text=True, timeout=WAIT)
        check(tried.returncode == 0 and [l.split()[1] for l in tried.stdout.splitlines()] == ["Movies", "Music"],
              "the try: line gave %d: %r %r" % (tried.returncode, tried.stdout, tried.stderr))

        js = driver.execute_script
        driver.get(url)

        def rows():
            return js("return [...document.querySelectorAll('#list > li')].filter(li => !li.hidden)"
                      ".map(li => li.querySelector('.name').textContent)")

        poll(lambda: rows() == ["Movies", "Music"], "the demo's roots on the first screen")
        js("location.hash = '#/p/' + encodeURIComponent('Movies/' + arguments[0])", CLIP)
        poll(lambda: js("return !!document.querySelector('#stage video')"), "the video element")
        js("document.querySelector('#stage video').play()")

        def playing_past(t):
            s = js("const v = document.querySelector('#stage video');"
                   "return v && {t: v.currentTime, err: v.error && v.error.code, paused: v.paused}")
            if s and s["err"]:
                raise Failure("media error %s" % s["err"])
            return s and not s["paused"] and s["t"] > t

        poll(lambda: playing_past(1.5), "the clip playing past 1.5 s")

        def cues():
            return js("const t = document.querySelector('#stage video').textTracks[0];"
                      "return t && t.cues && t.cues.length && [...t.cues].map(c => [c.startTime, c.endTime, c.text]);")

        got = poll(cues, "the clip's subtitle cues")
        check(len(got) == len(CUES), "cues: %r" % got)
        for (a, b, text), (ga, gb, gtext) in zip(CUES, got):
            check(abs(a - ga) < 0.01 and abs(b - gb) < 0.01 and gtext == text,
                  "cue %r, want %r" % ((ga, gb, gtext), (a, b, text)))
        driver.save_screenshot(os.path.join(artifacts, "demo-page.png"))

        # Ctrl-C, as a terminal sends it: to the whole group.
        os.killpg(proc.pid, signal.SIGINT)
        rc = proc.wait(WAIT)
        out = output()
        check(rc == 0, "run-demo exited %d after Ctrl-C:\n%s" % (rc, out))
        check(re.search(r"^interrupted: stopped listening", out, re.M), "the server's stop is not shown:\n" + out)
        print("PASS")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        print("--- run-demo said:\n" + open(log, errors="replace").read())
        return 1
    finally:
        if driver:
            driver.quit()
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
