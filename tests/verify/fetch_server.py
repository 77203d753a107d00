#!/usr/bin/env python3
"""HTTP/1.1 file server for the verify tests, answering the ways real servers do.

    fetch_server.py PORT DIRECTORY

Paths name a file of DIRECTORY, after any of these prefixes:
  /moved/STATUS/SCHEME/HOST/PORT/REST  answers STATUS with Location SCHEME://HOST:PORT/REST
                                       (GET and POST alike: a 307 keeps the POST)
  /chunked/REST                        the answer to REST in chunked transfer encoding
  /gzip/REST                           the answer to REST with Content-Encoding gzip
"""
import gzip
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."

    def do_GET(self):
        self.answer()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.answer()

    def answer(self):
        parts = self.path.lstrip("/").split("/")
        if parts[0] == "moved" and len(parts) >= 6:
            status, scheme, host, port = parts[1:5]
            location = "%s://%s:%s/%s" % (scheme, host, port, "/".join(parts[5:]))
            self.send_response(int(status))
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        chunked = compressed = False
        while parts and parts[0] in ("chunked", "gzip"):
            chunked |= parts[0] == "chunked"
            compressed |= parts[0] == "gzip"
            parts = parts[1:]
        name = "/".join(parts)
        path = os.path.join(self.directory, name)
        if not name or ".." in parts or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        if compressed:
            body = gzip.compress(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if compressed:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Connection", "close")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), 100):
                piece = body[start:start + 100]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    Handler.directory = directory
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
