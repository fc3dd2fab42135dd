#!/usr/bin/env python3
"""A web server in front of another that answers page (.html) requests only after
a delay: for tests of what a client does while its pages load.

    slow-pages.py PORT_FILE TARGET_BASE DELAY_SECONDS

Listens on a free loopback port, written to PORT_FILE; every GET is fetched from
TARGET_BASE + path and returned as it came.
"""
import http.server
import os
import sys
import time
import urllib.error
import urllib.request

port_file, target, delay = sys.argv[1], sys.argv[2].rstrip("/"), float(sys.argv[3])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0].endswith(".html"):
            time.sleep(delay)
        try:
            with urllib.request.urlopen(target + self.path, timeout=30) as r:
                status, headers, body = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, headers, body = e.code, e.headers, e.read()
        self.send_response(status)
        for key in ("Content-Type", "Cache-Control"):
            if headers.get(key):
                self.send_header(key, headers[key])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".part", port_file)
server.serve_forever()
