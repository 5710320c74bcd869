"""Starts and stops sable-serve for the service's tests, and talks to it.

Each server runs on a free loopback port that it picks itself (--port 0) and
reports on its first log line. Paths come from the environment that CTest
sets: SABLE_SERVE (the binary) and SABLE_VOICE (a weights archive).
"""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

SERVER = os.environ.get("SABLE_SERVE", "build/tools/sable-serve")
VOICE = os.environ.get("SABLE_VOICE", "build/test-voice.sable")

# Upper bounds on waits, so that a fault fails a test instead of hanging it.
START_LIMIT = 60
REQUEST_LIMIT = 120


class Server:
    def __init__(self, *args, threads=2, model=None, wait_ready=True):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [SERVER, "--model", model or VOICE, "--port", "0", "--threads", str(threads), *args],
            stdout=subprocess.DEVNULL, stderr=self.log)
        self.port = None
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline and self.proc.poll() is None:
            match = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", self.log_text())
            if match and self.port is None:
                self.port = int(match.group(1))
            if self.port and (not wait_ready or b"sable-serve: ready" in self.log_text()):
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("sable-serve did not start:\n" + self.log_text().decode(errors="replace"))

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for_log(self, text, limit=REQUEST_LIMIT):
        deadline = time.monotonic() + limit
        while text not in self.log_text():
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never appeared in the server's log")
            time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def signal(self, number=signal.SIGTERM):
        self.proc.send_signal(number)

    def wait(self, timeout=REQUEST_LIMIT):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=REQUEST_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- requests -----------------------------------------------------------

    def connect(self, timeout=REQUEST_LIMIT):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        """Returns (status, headers dict with lower-case keys, body bytes)."""
        conn = self.connect()
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def speech(self, **fields):
        return self.request("POST", "/v1/audio/speech", fields, {"Content-Type": "application/json"})

    def metrics(self):
        """The /metrics text as {sample name with labels: value}."""
        status, _, body = self.request("GET", "/metrics")
        assert status == 200, status
        values = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = float(value)
        return values

    def wait_for_metric(self, name, predicate, limit=REQUEST_LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = self.metrics().get(name, 0.0)
            if predicate(value):
                return value
            time.sleep(0.05)
        raise AssertionError(f"{name} never satisfied the condition; last {self.metrics().get(name)}")

    def raw(self, data, timeout=15):
        """Sends raw bytes on a fresh connection; returns what came back
        until the server closed or timeout passed."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # the server may close while a huge request is still going out
            chunks = []
            try:
                while True:
                    got = s.recv(65536)
                    if not got:
                        break
                    chunks.append(got)
                    if b"\r\n\r\n" in b"".join(chunks) and response_complete(b"".join(chunks)):
                        break
            except (socket.timeout, ConnectionResetError):
                pass
            return b"".join(chunks)


def read_until_closed(sock):
    """Everything the server sends on `sock` until it closes the connection."""
    reply = b""
    while True:
        got = sock.recv(65536)
        if not got:
            return reply
        reply += got


def response_complete(data):
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.search(rb"content-length: *(\d+)", head, re.I)
    return bool(match) and len(body) >= int(match.group(1))


def status_of(raw_response):
    match = re.match(rb"HTTP/1\.[01] (\d{3})", raw_response)
    return int(match.group(1)) if match else None


def sentences(count):
    """A text of count distinct sentences."""
    words = ["river", "garden", "window", "morning", "lantern", "meadow", "harbor", "pencil"]
    return " ".join(f"Sentence number {i + 1} speaks of the {words[i % len(words)]} today." for i in range(count))


class StreamReader(threading.Thread):
    """Reads a streamed speech response on its own thread, noting what the
    server's metrics said when the first audio bytes arrived."""

    def __init__(self, server, snapshot=False, **fields):
        super().__init__(daemon=True)
        self.server, self.fields, self.snapshot = server, fields, snapshot
        self.status = None
        self.body = b""
        self.first_bytes = threading.Event()
        self.finished_runs_at_first_bytes = None
        self.error = None
        # Set hang_up before start to close the connection once release is set.
        self.hang_up = False
        self.release = threading.Event()

    def run(self):
        try:
            conn = self.server.connect()
            conn.request("POST", "/v1/audio/speech", json.dumps(self.fields), {"Content-Type": "application/json"})
            res = conn.getresponse()
            self.status = res.status
            first = res.read1(65536)
            if self.snapshot:
                runs = self.server.metrics()
                self.finished_runs_at_first_bytes = runs.get('sable_engine_runs_total{result="finished"}')
            self.body = first
            self.first_bytes.set()
            if self.hang_up:
                self.release.wait(REQUEST_LIMIT)
                conn.sock.shutdown(socket.SHUT_RDWR)
            else:
                self.body += res.read()
            conn.close()
        except Exception as e:  # reported by the test
            self.error = e
            self.first_bytes.set()
