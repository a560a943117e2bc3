#!/usr/bin/env python3
"""An SFTP v3 server on stdin/stdout that sshd runs as its "sftp" subsystem, and that never ends a
directory listing or a read the way a client waits for. Which trick it plays depends on the path:

  /empty-pages   every READDIR answers a NAME packet with no entries, forever
  /endless       every READDIR answers a page of 200 fresh names, forever
  /empty-data    every READ of a file opened under this name answers DATA of length 0, forever

Everything else a client asks (REALPATH, STAT, CLOSE) answers plainly, so the session opens normally.
"""
import struct
import sys

INIT, VERSION, OPEN, CLOSE, READ, LSTAT, FSTAT, OPENDIR, READDIR, REALPATH, STAT = 1, 2, 3, 4, 5, 7, 8, 11, 12, 16, 17
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, NO_SUCH_FILE, OP_UNSUPPORTED = 0, 2, 8

inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(ptype, payload):
    out.write(struct.pack(">IB", len(payload) + 1, ptype) + payload)
    out.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def take_string(buf, at):
    (n,) = struct.unpack_from(">I", buf, at)
    return buf[at + 4:at + 4 + n], at + 4 + n


def attrs(size, mode):
    return struct.pack(">IQI", 0x1 | 0x4, size, mode)  # SIZE and PERMISSIONS


def status(rid, code, text=b""):
    send(STATUS, struct.pack(">II", rid, code) + string(text) + string(b""))


handles = {}
serial = 0
while True:
    (length,) = struct.unpack(">I", read_exact(4))
    body = read_exact(length)
    ptype = body[0]
    if ptype == INIT:
        send(VERSION, struct.pack(">I", 3))
        continue
    (rid,) = struct.unpack_from(">I", body, 1)
    if ptype == REALPATH:
        send(NAME, struct.pack(">II", rid, 1) + string(b"/") + string(b"/") + attrs(0, 0o40755))
    elif ptype in (OPENDIR, OPEN):
        path, _ = take_string(body, 5)
        handle = b"h%d" % len(handles)
        handles[handle] = path
        send(HANDLE, struct.pack(">I", rid) + string(handle))
    elif ptype == READDIR:
        handle, _ = take_string(body, 5)
        path = handles.get(handle, b"")
        if path.endswith(b"/endless"):
            page = b""
            for _ in range(200):
                serial += 1
                name = b"f%09d" % serial
                page += string(name) + string(b"-rw-r--r-- 1 x x 1 Jan 1 00:00 " + name) + attrs(1, 0o100644)
            send(NAME, struct.pack(">II", rid, 200) + page)
        elif path.endswith(b"/empty-pages"):
            send(NAME, struct.pack(">II", rid, 0))
        else:
            status(rid, 1, b"end of directory")  # EOF
    elif ptype == READ:
        handle, _ = take_string(body, 5)
        if handles.get(handle, b"").endswith(b"/empty-data"):
            send(DATA, struct.pack(">I", rid) + string(b""))
        else:
            status(rid, 1, b"end of file")
    elif ptype in (STAT, LSTAT, FSTAT):
        send(ATTRS, struct.pack(">I", rid) + attrs(10, 0o100644))
    elif ptype == CLOSE:
        status(rid, OK)
    else:
        status(rid, OP_UNSUPPORTED, b"unsupported")
