#!/usr/bin/env python3
"""Loopback HTTP and HTTPS answers for the Windows internet layer's tests.

Usage: http_fixture.py CERT KEY PORTFILE
Serves plain HTTP and HTTPS (CERT/KEY) on two free loopback ports and writes
"<http port> <https port>" to PORTFILE once both listen. Runs until killed.
"""
import http.server
import socket
import ssl
import sys
import threading
import time


def pattern(n):
    return bytes(ord('a') + (i * 7 + i // 251) % 26 for i in range(n))


BODY = pattern(100000)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/get":
            self.send_body(200, BODY, [("Content-Type", "application/octet-stream")])
        elif path == "/range":
            wanted = self.headers.get("Range", "")
            if wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[6:-1])
                self.send_body(206, BODY[start:], [("Content-Range", "bytes %d-%d/%d" % (start, len(BODY) - 1, len(BODY)))])
            else:
                self.send_body(200, BODY)
        elif path == "/redirect":
            self.send_body(302, b"moved", [("Location", "/get")])
        elif path == "/headers":
            # The request's header fields, for checking what was sent.
            self.send_body(200, str(self.headers).encode())
        elif path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(BODY[:1200])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write(BODY[:10])
            self.wfile.flush()
            time.sleep(3600)
        elif path == "/stall-header":
            time.sleep(3600)
        else:
            self.send_body(404, b"no such thing")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        self.send_body(200, b"POST " + data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    cert, key, portfile = sys.argv[1:4]
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(portfile + ".tmp", "w") as f:
        f.write("%d %d\n" % (plain.server_address[1], secure.server_address[1]))
    import os
    os.rename(portfile + ".tmp", portfile)
    threading.Event().wait()


if __name__ == "__main__":
    main()
