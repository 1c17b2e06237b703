#!/usr/bin/env python3
"""The example player of docs/examples against dova3s-serve on 127.0.0.1:
handshake, listings, a whole read with requests sent ahead, random SeekReads
and subtitles, each compared with the files, in both byte orders.

Usage: example_player_check.py DOVA3S_SERVE EXAMPLES_DIR
"""

import os
import random
import selectors
import signal
import subprocess
import sys
import tempfile

failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def make_tree(top):
    rnd = random.Random(3)
    film = rnd.randbytes(3 * 1024 * 1024 + 123)
    files = {
        "Movies/Film.mkv": film,
        "Movies/Film.en.srt": b"1\n00:00:01,000 --> 00:00:02,000\nHello\n",
        "Movies/Film.fr.vtt": "WEBVTT\n\n00:01.000 --> 00:02.000\nBonjour \u00e0 tous\n".encode(),
        "Movies/Other.srt": b"not this one",
        "Movies/2019/Clip.mp4": b"clip",
        "Music/Song.mp3": b"song",
        "Trailer.mp4": b"trailer bytes",
    }
    for rel, data in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def start_server(serve, roots):
    proc = subprocess.Popen([serve, "--port", "0", "--grace", "0", *roots],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    seen = b""
    while sel.select(timeout=10):
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
        for line in seen.split(b"\n")[:-1]:  # whole lines only
            if line.startswith(b"listening on 127.0.0.1:"):
                return proc, int(line.split(b":")[1])
    proc.kill()
    proc.wait()
    sys.exit("dova3s-serve did not start:\n" + seen.decode(errors="replace"))


def session(player_mod, port, files, little):
    order = "little" if little else "big"
    p = player_mod.Player("127.0.0.1", port, little=little)
    doc = p.handshake()
    check(doc.get("Version") == 3, order + ": handshake Version")

    roots = {r["FullName"]: r for r in p.folders()}
    check(sorted(roots) == ["Movies", "Music", "Trailer.mp4"], order + ": Folders %r" % sorted(roots))
    check(p.open_folder("") == p.sub_folders(""), order + ": the two root listings")
    names = sorted(r["Name"] for r in p.open_folder("Movies"))
    check(names == ["Film.en.srt", "Film.fr.vtt", "Film.mkv", "Other.srt"], order + ": OpenFolder %r" % names)
    subs = p.sub_folders("Movies")
    check([r["FullName"] for r in subs] == ["Movies/2019"], order + ": SubFolders")
    clip = p.open_folder(subs[0]["FullName"])
    check([(r["Folder"], r["FullName"]) for r in clip] == [("2019", "Movies/2019/Clip.mp4")],
          order + ": nested OpenFolder")
    single = [r for r in p.files() if "/" not in r["FullName"]]
    check([r["FullName"] for r in single] == ["Trailer.mp4"], order + ": the single-file root in Files")
    check(p.open_folder("Trailer.mp4") == [], order + ": OpenFolder of a single-file root")

    film = files["Movies/Film.mkv"]
    rec = next(r for r in p.open_folder("Movies") if r["Name"] == "Film.mkv")
    check(p.open_file(rec) == len(film), order + ": Size")
    check(p.read_file(block=256 * 1024, ahead=6) == film, order + ": the whole file, read ahead")
    rnd = random.Random(7 if little else 8)
    for _ in range(40):
        pos = rnd.randrange(0, len(film) + 4096)
        n = rnd.randrange(1, 200000)
        want = film[pos:pos + n]
        want += b"\0" * (n - len(want))
        check(p.seek_read(n, pos) == want, order + ": SeekRead %d at %d" % (n, pos))
    p.seek(10)
    check(p.read(5) == film[10:15], order + ": Seek then Read")

    # Requests sent ahead of their replies: replies come back in order.
    asks = [(rnd.randrange(1, 70000), rnd.randrange(0, len(film))) for _ in range(16)]
    for n, pos in asks:
        p.send_seek_read(n, pos)
    for n, pos in asks:
        want = film[pos:pos + n]
        want += b"\0" * (n - len(want))
        check(p._recv(n) == want, order + ": sent-ahead SeekRead %d at %d" % (n, pos))

    got = dict(p.subtitles(rec))
    check(got == {"Film.en.srt": files["Movies/Film.en.srt"], "Film.fr.vtt": files["Movies/Film.fr.vtt"]},
          order + ": subtitles %r" % sorted(got))
    check(p.open_file({"FullName": "Trailer.mp4"}) == len(files["Trailer.mp4"]), order + ": open the single file")
    check(p.read_file() == files["Trailer.mp4"], order + ": read the single file")
    check(p.open_file({"FullName": "Movies/Nope.mkv"}) == 0, order + ": a failed open reads as size 0")
    p.end()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    serve, examples = sys.argv[1], sys.argv[2]
    sys.path.insert(0, examples)
    import player

    with tempfile.TemporaryDirectory(prefix="dova3s-player-") as top:
        files = make_tree(top)
        roots = [os.path.join(top, r) for r in ("Movies", "Music", "Trailer.mp4")]
        proc, port = start_server(serve, roots)
        try:
            for little in (False, True):
                session(player, port, files, little)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("example player: all %d checks passed" % checks)


if __name__ == "__main__":
    main()
