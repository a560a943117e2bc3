#!/usr/bin/env python3
"""A test host on a global address, in a network namespace of its own.

The program refuses some services (the plugin market) on loopback and private addresses, so their scripted
stand-ins must be reached at a global one. Putting such an address on this machine's own interfaces would
make it the host's; instead it lives in a namespace this script makes, linked to the host by a veth pair:

    host  10.235.0.1/30  <-- veth -->  10.235.0.2/30 + ADDRESS/32  (namespace "hd-global-<owner pid>")

The host routes ADDRESS/32 through the pair, and a TCP forwarder inside the namespace passes each connection
to ADDRESS:PORT on to 10.235.0.1:TARGET, where the test's own server listens. Nothing else is routed.

    global_host.py up OWNER_PID ADDRESS             makes the namespace; prints its name
    global_host.py forward NAME ADDRESS PORT TARGET  forwards ADDRESS:PORT in it to 10.235.0.1:TARGET
    global_host.py down NAME                         removes it, its forwarders, the pair and the route
    global_host.py clean                             removes every such namespace whose owner is gone

`up` leaves a watcher in the host's namespaces: when the owner ends (even killed), it removes everything,
so nothing of a test run outlives it on the host's interfaces.
"""
import os
import selectors
import socket
import subprocess
import sys
import time

PREFIX = "hd-global-"
HOST_SIDE = "10.235.0.1"
GUEST_SIDE = "10.235.0.2"
HERE = os.path.abspath(__file__)


def ip(*args, check=True):
    r = subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=20)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stdout.strip()))
    return r


def names():
    out = ip("netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith(PREFIX)]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def owner_of(name):
    try:
        return int(name[len(PREFIX):])
    except ValueError:
        return 0


def link_of(name):
    return "hdg%d" % owner_of(name)  # the host's end; interface names have at most 15 characters


def down(name):
    # A process inside keeps the namespace alive after its name is gone: end the forwarders first.
    for pid in ip("netns", "pids", name, check=False).stdout.split():
        try:
            os.kill(int(pid), 9)
        except (ProcessLookupError, ValueError):
            pass
    ip("link", "del", link_of(name), check=False)  # takes the other end and the route with it
    ip("netns", "del", name, check=False)


def clean():
    for name in names():
        if not alive(owner_of(name)):
            down(name)


def read_line(stream, seconds):
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    if not sel.select(timeout=seconds):
        return ""
    return stream.readline().decode().strip()


def detached(args):
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def up(owner, address):
    if not alive(owner):
        raise RuntimeError("no process %d" % owner)
    clean()
    name = PREFIX + str(owner)
    link = link_of(name)
    if name in names():
        raise RuntimeError("%s exists already" % name)
    try:
        ip("netns", "add", name)
        ip("link", "add", link, "type", "veth", "peer", "name", "g0", "netns", name)
        ip("addr", "add", HOST_SIDE + "/30", "dev", link)
        ip("link", "set", link, "up")
        ip("-n", name, "addr", "add", GUEST_SIDE + "/30", "dev", "g0")
        ip("-n", name, "addr", "add", address + "/32", "dev", "g0")
        ip("-n", name, "link", "set", "g0", "up")
        ip("-n", name, "link", "set", "lo", "up")
        ip("route", "add", address + "/32", "via", GUEST_SIDE, "dev", link)
        line = read_line(detached([sys.executable, HERE, "watch", name]).stdout, 10)
        if line != "watching":
            raise RuntimeError("the watcher did not start: %s" % (line or "no answer in 10 s"))
    except BaseException:
        down(name)
        raise
    print(name)


def watch(name):
    print("watching", flush=True)
    os.close(1)
    owner = owner_of(name)
    while alive(owner) and name in names():
        time.sleep(0.5)
    if name in names():
        down(name)


def forward(name, address, port, target):
    if name not in names():
        raise RuntimeError("no namespace %s" % name)
    line = read_line(detached(["ip", "netns", "exec", name, sys.executable, HERE, "serve", address, str(port),
                               str(target)]).stdout, 10)
    if line != "ready":
        raise RuntimeError("the forwarder did not start: %s" % (line or "no answer in 10 s"))


def serve(address, port, target):
    """Inside the namespace, until `down` ends it: each connection to ADDRESS:PORT is passed on to the
    host's end of the pair. The tests' exchanges are small request-response pairs, so a blocking send to a
    slow reader is acceptable here."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    listener.setblocking(False)
    print("ready", flush=True)
    os.close(1)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is listener:
                try:
                    conn, _ = listener.accept()
                    back = socket.create_connection((HOST_SIDE, target), timeout=5)
                except OSError:
                    continue
                conn.setblocking(False)
                back.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, back)
                sel.register(back, selectors.EVENT_READ, conn)
                continue
            peer = key.data
            try:
                data = key.fileobj.recv(65536)
                if data:
                    peer.setblocking(True)
                    peer.sendall(data)
                    peer.setblocking(False)
                    continue
            except OSError:
                pass
            for s in (key.fileobj, peer):
                try:
                    sel.unregister(s)
                except (KeyError, ValueError):
                    pass
                s.close()


def main(argv):
    cmd, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if cmd == "up" and len(args) == 2:
        up(int(args[0]), args[1])
    elif cmd == "forward" and len(args) == 4:
        forward(args[0], args[1], int(args[2]), int(args[3]))
    elif cmd == "down" and len(args) == 1:
        down(args[0])
    elif cmd == "clean" and not args:
        clean()
    elif cmd == "watch" and len(args) == 1:
        watch(args[0])
    elif cmd == "serve" and len(args) == 3:
        serve(args[0], int(args[1]), int(args[2]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
        sys.stderr.write("global_host: %s\n" % e)
        sys.exit(1)
