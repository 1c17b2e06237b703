#!/usr/bin/env python3
"""VLC 3 as a real control point: drives `cvlc -I rc` (its command line
interface) through a pipe, finds the MediaServer among the UPnP services
discovery's servers, browses into a folder and plays an item.

usage: vlc_control_point.py NAME FOLDER ITEM LOG -- VLC COMMAND...
Prints ok:/FAIL: lines; exits 1 when one failed. VLC's own log is LOG."""
import os
import re
import select
import subprocess
import sys
import time

SD = "Universal Plug'n'Play"
fails = 0


def check(what, ok, detail=""):
    global fails
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok or not detail else " (" + detail + ")"))
    sys.stdout.flush()
    fails += 0 if ok else 1
    return ok


def main():
    name, folder, item, log = sys.argv[1:5]
    cmd = sys.argv[sys.argv.index("--") + 1:]
    with open(log, "w") as err:
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    os.set_blocking(p.stdout.fileno(), False)

    def read(seconds):
        out = b""
        end = time.time() + seconds
        while time.time() < end:
            if select.select([p.stdout], [], [], 0.1)[0]:
                out += p.stdout.read() or b""
        return out.decode("utf-8", "replace")

    def say(command, seconds=1.0):
        p.stdin.write((command + "\n").encode())
        p.stdin.flush()
        return read(seconds)

    def find(pattern, tries=20):
        """The playlist id of an entry of the services discovery's tree."""
        for _ in range(tries):
            m = re.search(r"(\d+) - " + re.escape(pattern) + r"(\s|$)", say("playlist " + SD), re.M)
            if m:
                return m.group(1)
        return None

    def log_has(pattern, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            with open(log, errors="replace") as f:
                if re.search(pattern, f.read()):
                    return True
            time.sleep(0.2)
        return False

    try:
        read(2)
        server = find(name)
        if check("VLC lists the MediaServer by its name", server is not None):
            say("goto " + server, 2)
            say("stop")
            folder_id = find(folder)
            item_id = find(item, 5) if folder_id else None
            check("VLC browses into the folder and lists its item",
                  folder_id is not None and item_id is not None)
            if item_id:
                say("goto " + item_id, 3)
                check("VLC opens the item's /media URL",
                      log_has(r"http://[0-9.]+:8767/media/\S*" + re.escape(item)))
                check("VLC decodes it", log_has(r"main decoder debug: Received first picture"))
    finally:
        try:
            say("quit", 1)
        except OSError:
            pass
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    print("all passed" if fails == 0 else "%d failed" % fails)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
