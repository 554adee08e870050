#!/usr/bin/env python3
"""TLS servers on loopback for the stream library's peer test.

Makes a throwaway CA, a certificate for "localhost" (and 127.0.0.1) and one
for "elsewhere.invalid" signed by it, then listens on one port per way of
serving and writes DIR/ports ("name port" lines) once every port listens.
Runs until it is killed.

  echo        sends back whatever comes, until the client closes
  wrongname   as echo, with the certificate for elsewhere.invalid
  closenotify "hello", then close_notify; TCP stays open
  alert       "hello", then a fatal alert record written beside the TLS stream
  nottls      "hello", then bytes that are not TLS
  fin         "hello", then TCP ends without close_notify
  hangup      takes the client hello, then closes
"""
import os
import socket
import ssl
import subprocess
import sys
import threading

HELLO = b"hello"
ALERT = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28])
NOT_TLS = b"HTTP/1.1 400 Bad Request\r\n\r\n"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=stream library test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, alt in (("localhost", "DNS:localhost,IP:127.0.0.1"),
                      ("elsewhere", "DNS:elsewhere.invalid")):
        key, csr, crt = (os.path.join(d, name + x) for x in (".key", ".csr", ".pem"))
        ext = os.path.join(d, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n" % alt)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=" + alt.split(",")[0].split(":")[1])
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-out", crt, "-days", "2", "-extfile", ext)


def context(d, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    return ctx


def wait_for_client_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(mode, ctx, raw):
    if mode == "hangup":
        raw.recv(512)
        raw.close()
        return
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        if mode in ("echo", "wrongname"):
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
            return
        conn.sendall(HELLO)
        if mode == "closenotify":
            raw_sock = conn.unwrap()
            wait_for_client_close(raw_sock)
            raw_sock.close()
            return
        if mode in ("alert", "nottls"):
            os.write(conn.fileno(), ALERT if mode == "alert" else NOT_TLS)
            wait_for_client_close(socket.socket(fileno=os.dup(conn.fileno())))
            return
        if mode == "fin":
            conn.shutdown(socket.SHUT_WR)  # no close_notify: the plain socket's shutdown
            wait_for_client_close(socket.socket(fileno=os.dup(conn.fileno())))
            return
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen(mode, ctx, ports):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    ports[mode] = s.getsockname()[1]

    def loop():
        while True:
            raw, _ = s.accept()
            threading.Thread(target=serve, args=(mode, ctx, raw), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    make_certificates(d)
    good, elsewhere = context(d, "localhost"), context(d, "elsewhere")
    ports = {}
    for mode in ("echo", "closenotify", "alert", "nottls", "fin", "hangup"):
        listen(mode, good, ports)
    listen("wrongname", elsewhere, ports)
    # A port that refuses: bound, never listening.
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refused.bind(("127.0.0.1", 0))
    ports["refused"] = refused.getsockname()[1]
    tmp = os.path.join(d, "ports.tmp")
    with open(tmp, "w") as f:
        for k, v in ports.items():
            f.write("%s %d\n" % (k, v))
    os.replace(tmp, os.path.join(d, "ports"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
