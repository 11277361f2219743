#!/usr/bin/python3
"""A small HTTPS server for the update tests.

usage: https_server.py HOST PORT CERT KEY ROOT

  /NAME                 the file ROOT/NAME (queries are ignored everywhere)
  /redirect/N/NAME      N redirects, then /NAME
  /status/CODE          an empty answer with that status
  /truncated/NAME       announces the length of ROOT/NAME, sends half of it and closes

Every request's path and user agent are appended to ROOT/requests.log.
"""
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_file(self, name, truncated=False):
        path = os.path.join(self.server.root, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2] if truncated else data)

    def do_GET(self):
        with open(os.path.join(self.server.root, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        path = self.path.split("?")[0]
        parts = path.split("/")
        if path.startswith("/redirect/"):
            count, name = int(parts[2]), parts[3]
            target = "/%s" % name if count <= 1 else "/redirect/%d/%s" % (count - 1, name)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path.startswith("/status/"):
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path.startswith("/truncated/"):
            self.send_file(parts[2], truncated=True)
        else:
            self.send_file(path[1:])


def main():
    host, port, cert, key, root = sys.argv[1:6]
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


main()
