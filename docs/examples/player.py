#!/usr/bin/env python3
"""A small player for the dova3s protocol, written from docs/protocol.md.

Standard library only. As a module: Player(host, port).handshake(), then
listings, open_file, read_file, seek_read and subtitles. As a program:

    player.py HOST[:PORT] ls [ID]        list the roots, or folder ID
    player.py HOST[:PORT] get ID OUT     fetch file ID into OUT
    player.py HOST[:PORT] subs ID DIR    save the subtitles of ID into DIR
"""

import base64
import json
import os
import socket
import struct
import sys

HANDSHAKE, FOLDERS, FILES, OPEN_FOLDER, SUB_FOLDERS = 3320, 5, 3, 6, 9
OPEN_FILE, SIZE, READ, SEEK, SEEK_READ, SUBTITLE, END = 4, 1, 2, 7, 10, 8, 0
VERSION = 3
MAX_READ = 4 << 20  # the server's default; a larger count ends the connection


class ProtocolError(Exception):
    pass


class Player:
    def __init__(self, host, port=8766, little=False, timeout=10.0):
        self.little = little
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.size = 0

    # ---- framing ----
    def _word(self, code):
        return struct.pack("<i" if self.little else ">i", code)

    @staticmethod
    def _string(text):
        data = text.encode("utf-8")
        return struct.pack(">I", len(data)) + data

    def _send(self, *parts):
        self.sock.sendall(b"".join(parts))

    def _recv(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                # A short block is a failure, never data.
                raise ProtocolError("the server ended the connection")
            buf += chunk
        return bytes(buf)

    def _recv_json(self):
        (n,) = struct.unpack(">I", self._recv(4))
        return json.loads(self._recv(n).decode("utf-8"))

    def _ask_json(self, code, arg=None):
        self._send(self._word(code), b"" if arg is None else self._string(arg))
        return self._recv_json()

    # ---- requests ----
    def handshake(self):
        doc = self._ask_json(HANDSHAKE)
        if doc.get("Version") != VERSION:
            self.end()
            raise ProtocolError("the server speaks version %r, not %d" % (doc.get("Version"), VERSION))
        return doc

    def folders(self):
        return self._ask_json(FOLDERS)

    def files(self):
        return self._ask_json(FILES)

    def open_folder(self, ident=""):
        return self._ask_json(OPEN_FOLDER, ident)

    def sub_folders(self, ident=""):
        return self._ask_json(SUB_FOLDERS, ident)

    def open_file(self, record):
        """Opens a record (a listing's, or {"FullName": id}); its size, 0 when
        nothing could be opened (or the file is empty)."""
        self._send(self._word(OPEN_FILE), self._string(json.dumps(record)), self._word(SIZE))
        (self.size,) = struct.unpack(">Q", self._recv(8))
        return self.size

    def read(self, count):
        self._send(self._word(READ), struct.pack(">I", count))
        return self._recv(count) if count else b""

    def seek(self, position):
        self._send(self._word(SEEK), struct.pack(">Q", position))

    def send_seek_read(self, count, position):
        self._send(self._word(SEEK_READ), struct.pack(">IQ", count, position))

    def seek_read(self, count, position):
        self.send_seek_read(count, position)
        return self._recv(count) if count else b""

    def read_file(self, block=1 << 20, ahead=4):
        """The whole open file, with `ahead` SeekReads in flight."""
        block = min(block, MAX_READ)
        out = bytearray()
        asked = 0
        pending = []
        while len(out) < self.size:
            while asked < self.size and len(pending) < ahead:
                n = min(block, self.size - asked)
                self.send_seek_read(n, asked)
                pending.append(n)
                asked += n
            out += self._recv(pending.pop(0))
        return bytes(out)

    def subtitles(self, record):
        """[(name, bytes)] of the subtitle files beside the video."""
        doc = self._ask_json(SUBTITLE, json.dumps(record))
        return [(e["Name"], base64.b64decode(e["Base64"], validate=True)) for e in doc]

    def end(self):
        try:
            self._send(self._word(END))
        except OSError:
            pass
        self.sock.close()


def find_record(player, ident):
    """The file record of ident from its folder's listing (or Files)."""
    folder = ident.rsplit("/", 1)[0] if "/" in ident else None
    records = player.open_folder(folder) if folder else player.files()
    for rec in records:
        if rec.get("FullName") == ident:
            return rec
    return {"FullName": ident}


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host, _, port = argv[1].partition(":")
    p = Player(host, int(port or 8766))
    p.handshake()
    cmd = argv[2]
    if cmd == "ls":
        ident = argv[3] if len(argv) > 3 else ""
        folders = p.sub_folders(ident)
        # Among the roots, a single-file root is a folder record here and a
        # file record without "/" in Files: shown once, as a file.
        if ident:
            files = p.open_folder(ident)
        else:
            files = [r for r in p.files() if "/" not in r["FullName"]]
        single = {r["FullName"] for r in files}
        for rec in folders:
            if rec["FullName"] not in single:
                print("folder  %s" % rec["FullName"])
        for rec in files:
            print("file    %s" % rec["FullName"])
    elif cmd == "get" and len(argv) == 5:
        size = p.open_file(find_record(p, argv[3]))
        with open(argv[4], "wb") as out:
            out.write(p.read_file())
        print("%d bytes" % size)
    elif cmd == "subs" and len(argv) == 5:
        for name, data in p.subtitles(find_record(p, argv[3])):
            if "/" in name or name in (".", ".."):
                continue
            with open(os.path.join(argv[4], name), "wb") as out:
                out.write(data)
            print(name)
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    p.end()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
