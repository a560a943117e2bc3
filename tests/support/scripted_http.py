#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for tests (standard library only).

Binds 127.0.0.1 on a free port and prints the port as its first stdout line. With
"--tls ADDRESS CERT KEY" it also serves the same routes over HTTPS on ADDRESS (a free
port, certificate and key in PEM files), whose port follows on the same line.
Tests script it with JSON POSTs to /__control/<endpoint>:

  route  {"method": "GET", "path": "/v1/x", "status": 200,
          "headers": [["Content-Type", "text/plain"]],   (optional)
          "delay_ms": 0,                                 (optional, before headers)
          "body": "..."}                                 (plain response)
     or  ... "chunks": [{"data": "...", "delay_ms": 0}, ...]
                   (chunked transfer encoding, each chunk flushed after its delay;
                    "cut": true closes the connection after the last chunk without
                    the terminating one, as a server that dies mid-answer)
  queue  the same as route, but answers one request only: queued answers for a
         method and path are used first, in order, before its plain route
         (a conversation whose every turn differs)
  hits   {"method": "GET", "path": "/v1/x"}  ->  {"hits": N}
  last   {"method": "GET", "path": "/v1/x"}  ->  {"found": false}
         or {"found": true, "method", "path", "query", "headers": [[k, v]], "body"}
  reset  {}  ->  {"ok": true}

Routes match the method and the exact path, ignoring the query string; a later
route replaces an earlier one for the same method and path. Requests to paths
without a route get 404. Every request outside /__control/ is counted and
recorded, routed or not.

Strings carry bytes as latin-1 (each byte is one code point U+0000..U+00FF),
so bodies round-trip byte for byte whatever their encoding.
"""

import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CONTROL_PREFIX = "/__control/"

_lock = threading.Lock()
_routes = {}  # (method, path) -> route dict
_queues = {}  # (method, path) -> list of route dicts, each answering once
_hits = {}  # (method, path) -> int
_last = {}  # (method, path) -> recorded request dict


def _bytes(text):
    return text.encode("latin-1")


def _text(data):
    return data.decode("latin-1")


class BadControl(Exception):
    pass


def _field(obj, name, kind, default=None):
    value = obj.get(name, default)
    if not isinstance(value, kind):
        raise BadControl("field %r must be %s" % (name, kind.__name__))
    return value


def _parse_route(definition):
    route = {
        "status": _field(definition, "status", int),
        "delay_ms": _field(definition, "delay_ms", int, 0),
        "headers": [],
        "body": _bytes(_field(definition, "body", str, "")),
        "chunks": None,
        "cut": _field(definition, "cut", bool, False),
    }
    for pair in _field(definition, "headers", list, []):
        if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(p, str) for p in pair)):
            raise BadControl("headers must be [name, value] pairs")
        route["headers"].append((pair[0], pair[1]))
    if "chunks" in definition:
        route["chunks"] = []
        for chunk in _field(definition, "chunks", list):
            if not isinstance(chunk, dict):
                raise BadControl("chunks must be objects")
            route["chunks"].append((_bytes(_field(chunk, "data", str)), _field(chunk, "delay_ms", int, 0)))
    return route


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ScriptedHttp/1"

    # One method for all verbs; BaseHTTPRequestHandler looks up do_<VERB>.
    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._dispatch
        raise AttributeError(name)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline(65537).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, headers, body):
        self.send_response(status)
        names = {name.lower() for name, _ in headers}
        for name, value in headers:
            self.send_header(name, value)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, obj):
        self._send(status, [("Content-Type", "application/json")], json.dumps(obj).encode("ascii"))

    def _stream(self, route):
        self.send_response(route["status"])
        for name, value in route["headers"]:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for data, delay_ms in route["chunks"]:
                time.sleep(delay_ms / 1000.0)
                if data:  # an empty chunk would end the stream early
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
            if route["cut"]:
                self.close_connection = True
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # client went away mid-stream

    def _dispatch(self):
        split = urlsplit(self.path)
        path, query = split.path, split.query
        body = self._read_body()
        if path.startswith(CONTROL_PREFIX):
            return self._control(path[len(CONTROL_PREFIX):], body)
        key = (self.command, path)
        with _lock:
            _hits[key] = _hits.get(key, 0) + 1
            _last[key] = {
                "method": self.command,
                "path": path,
                "query": query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": _text(body),
            }
            queued = _queues.get(key)
            route = queued.pop(0) if queued else _routes.get(key)
        if route is None:
            return self._send(404, [("Content-Type", "text/plain")],
                              b"no route for %s %s\n" % (_bytes(self.command), _bytes(path)))
        time.sleep(route["delay_ms"] / 1000.0)
        if route["chunks"] is not None:
            self._stream(route)
        else:
            self._send(route["status"], route["headers"], route["body"])

    def _control(self, endpoint, body):
        try:
            if self.command != "POST":
                raise BadControl("control endpoints take POST")
            request = json.loads(body.decode("ascii") or "{}")
            if not isinstance(request, dict):
                raise BadControl("request must be a JSON object")
            if endpoint == "reset":
                with _lock:
                    _routes.clear()
                    _queues.clear()
                    _hits.clear()
                    _last.clear()
                return self._send_json(200, {"ok": True})
            key = (_field(request, "method", str), _field(request, "path", str))
            if endpoint == "route":
                route = _parse_route(request)
                with _lock:
                    _routes[key] = route
                return self._send_json(200, {"ok": True})
            if endpoint == "queue":
                route = _parse_route(request)
                with _lock:
                    _queues.setdefault(key, []).append(route)
                return self._send_json(200, {"ok": True})
            if endpoint == "hits":
                with _lock:
                    hits = _hits.get(key, 0)
                return self._send_json(200, {"hits": hits})
            if endpoint == "last":
                with _lock:
                    last = _last.get(key)
                return self._send_json(200, dict(last, found=True) if last else {"found": False})
            return self._send_json(404, {"error": "unknown control endpoint " + endpoint})
        except (BadControl, ValueError, UnicodeError) as e:
            return self._send_json(400, {"error": str(e)})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def main():
    server = Server(("127.0.0.1", 0), Handler)
    ports = [str(server.server_address[1])]
    args = sys.argv[1:]
    if args[:1] == ["--tls"] and len(args) == 4:
        address, cert, key = args[1:]
        secure = Server((address, 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        threading.Thread(target=secure.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        ports.append(str(secure.server_address[1]))
    print(" ".join(ports), flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
