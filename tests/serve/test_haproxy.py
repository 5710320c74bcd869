"""Two sable-serve instances behind HAProxy with deploy/haproxy.cfg: one is
killed in the middle of a run of requests, and every request made after
that is still served, by the other."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import http.client
import json

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import REQUEST_LIMIT, START_LIMIT, Server  # noqa: E402

CONFIG = os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "haproxy.cfg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def speak(port, text):
    """One request through the proxy; returns (status, audio bytes) or raises."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_LIMIT)
    try:
        conn.request("POST", "/v1/audio/speech", json.dumps({"input": text, "response_format": "pcm"}),
                     {"Content-Type": "application/json"})
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


class BehindHAProxy(unittest.TestCase):
    def test_a_killed_instance_loses_no_later_request(self):
        with Server(threads=1) as first, Server(threads=1) as second, tempfile.TemporaryFile() as log:
            port = free_port()
            env = dict(os.environ, SABLE_FRONTEND_PORT=str(port),
                       SABLE_BACKEND_1=f"127.0.0.1:{first.port}", SABLE_BACKEND_2=f"127.0.0.1:{second.port}")
            proxy = subprocess.Popen(["haproxy", "-db", "-f", CONFIG], env=env, stdout=log, stderr=log)
            try:
                deadline = time.monotonic() + START_LIMIT
                while True:  # both instances up, as the proxy's health checks see them
                    try:
                        if speak(port, "Ready.")[0] == 200 and all(
                                s.metrics().get('sable_requests_total{status="200"}', 0) > 0 for s in (first, second)):
                            break
                    except OSError:
                        pass
                    self.assertLess(time.monotonic(), deadline, "the proxy never served both instances")
                    self.assertIsNone(proxy.poll(), "haproxy exited")
                    time.sleep(0.2)

                killed = threading.Event()
                later = []  # (status, bytes) of requests begun after the kill
                errors = []

                def client():
                    for i in range(4):
                        after_kill = killed.is_set()
                        try:
                            status, body = speak(port, f"Request {i}.")
                        except (OSError, http.client.HTTPException) as e:
                            status, body = str(e), b""
                        if after_kill:
                            later.append((status, len(body)))
                        elif status != 200:
                            errors.append(status)  # cut off by the kill: allowed

                clients = [threading.Thread(target=client) for _ in range(3)]
                for c in clients:
                    c.start()
                first.wait_for_metric('sable_requests_total{status="200"}', lambda v: v >= 3)
                first.proc.send_signal(signal.SIGKILL)
                first.proc.wait()
                killed.set()
                for c in clients:
                    c.join(4 * REQUEST_LIMIT)
                self.assertTrue(later, "no request was made after the kill")
                log.seek(0)
                proxy_log = log.read().decode(errors="replace")[-4000:]
                for status, size in later:
                    self.assertEqual(status, 200, proxy_log)
                    self.assertGreater(size, 0)
                self.assertTrue(second.alive())
                self.assertIsNone(proxy.poll())
            finally:
                proxy.terminate()
                proxy.wait(REQUEST_LIMIT)


if __name__ == "__main__":
    unittest.main()
