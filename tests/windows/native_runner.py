#!/usr/bin/env python3
"""Starts native programs for tests that run under Wine.

A Windows process under Wine can start a Linux program, but only detached:
no process id, no exit status, and its standard handles are not the ones
given. So the test connects to this runner on loopback instead, and the
runner starts the program (relay serve, nginx, openssl) as a child of its
own and relays what it does.

    native_runner.py PORT_FILE

writes its port to PORT_FILE once it listens. Each connection carries one
program. The client sends one line of JSON:

    {"argv": [...], "env": ["NAME=value", "NAME"], "cwd": "", "input": "",
     "merge": false}

("NAME" alone removes a variable), then the runner sends frames of one kind
byte and a 4-byte big-endian length: b"o" standard output, b"e" standard
error, b"x" the end ("CODE SIGNAL" in decimal), b"f" the program could not
be started (why). Standard input gets "input" and then its end. When the
client closes its side, the program is ended (SIGTERM, SIGKILL two seconds
later) and its end is still reported.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading

# The programs running now: ended too when the runner is told to stop.
running = set()


def frame(conn, lock, kind, data):
    with lock:
        try:
            conn.sendall(kind + struct.pack(">I", len(data)) + data)
        except OSError:
            pass


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def pump(stream, conn, lock, kind):
    while True:
        chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
        if not chunk:
            return
        frame(conn, lock, kind, chunk)


def end(proc):
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except OSError:
        return
    try:
        proc.wait(2)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass


def serve(conn):
    lock = threading.Lock()
    with conn:
        line = read_line(conn)
        if line is None:
            return
        request = json.loads(line)
        env = dict(os.environ)
        for change in request.get("env", []):
            name, eq, value = change.partition("=")
            if eq:
                env[name] = value
            else:
                env.pop(name, None)
        merge = request.get("merge", False)
        try:
            proc = subprocess.Popen(
                [a.encode("latin-1") for a in request["argv"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT if merge else subprocess.PIPE, env=env,
                cwd=request.get("cwd") or None, start_new_session=True)
        except OSError as e:
            frame(conn, lock, b"f", str(e).encode())
            return
        running.add(proc)

        def feed():
            try:
                # Latin-1: each code point of the request stands for one byte.
                proc.stdin.write(request.get("input", "").encode("latin-1"))
                proc.stdin.close()
            except OSError:
                pass

        def watch():
            # The client's end of the connection is its stop request.
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            end(proc)

        threads = [threading.Thread(target=feed, daemon=True),
                   threading.Thread(target=pump, args=(proc.stdout, conn, lock, b"o"), daemon=True)]
        if not merge:
            threads.append(threading.Thread(target=pump, args=(proc.stderr, conn, lock, b"e"), daemon=True))
        for t in threads:
            t.start()
        threading.Thread(target=watch, daemon=True).start()
        code = proc.wait()
        running.discard(proc)
        for t in threads:
            t.join()
        status = f"{code} 0" if code >= 0 else f"-1 {-code}"
        frame(conn, lock, b"x", status.encode())
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])

    def stop(*_):
        for proc in list(running):
            end(proc)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
