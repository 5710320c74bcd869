#!/usr/bin/env python3
"""sable-serve under a closed loop of clients: requests per minute, p50/p99
latency and time to first byte for one sentence, with 1, 4 and 16 clients,
against one instance and against two behind HAProxy (deploy/haproxy.cfg)
that split the same threads; peak RSS of each instance; the machine's load.

usage: /usr/bin/python3 bench/serve_bench.py [--build build] [--threads N]
       [--seconds S] [--clients 1,4,16]
Prints a Markdown table for bench/RESULTS.md.
"""
import argparse
import http.client
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))

SENTENCE = "The quick brown fox jumps over the lazy dog, and then it runs away."
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_instance(build, threads, queue):
    import serve_support
    serve_support.SERVER = os.path.join(build, "tools", "sable-serve")
    serve_support.VOICE = os.path.join(build, "test-voice.sable")
    return serve_support.Server("--queue", str(queue), threads=threads)


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def one_request(port):
    """Returns (latency, time to first byte) in seconds."""
    body = json.dumps({"model": "sable", "input": SENTENCE, "response_format": "pcm"})
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("POST", "/v1/audio/speech", body, {"Content-Type": "application/json"})
    res = conn.getresponse()
    first = res.read1(65536)
    ttfb = time.perf_counter() - start
    rest = res.read()
    latency = time.perf_counter() - start
    conn.close()
    if res.status != 200 or not (first or rest):
        raise RuntimeError(f"status {res.status}")
    return latency, ttfb


def closed_loop(port, clients, seconds):
    results, errors = [], []
    stop_at = time.perf_counter() + seconds
    lock = threading.Lock()

    def client():
        while time.perf_counter() < stop_at:
            try:
                r = one_request(port)
                with lock:
                    results.append(r)
            except Exception as e:  # counted, reported
                with lock:
                    errors.append(str(e))

    began = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    return results, errors, elapsed


def pct(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, round(q / 100 * (len(values) - 1))))
    return values[k]


def row(setup, clients, results, errors, elapsed, rss, load):
    lat = [r[0] for r in results]
    ttfb = [r[1] for r in results]
    return (f"| {setup} | {clients} | {len(results)} | {len(errors)} | {60 * len(results) / elapsed:.1f} | "
            f"{pct(lat, 50) * 1000:.0f} | {pct(lat, 99) * 1000:.0f} | {pct(ttfb, 50) * 1000:.0f} | "
            f"{pct(ttfb, 99) * 1000:.0f} | {rss} | {load[0]:.1f}-{load[1]:.1f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--clients", default="1,4,16")
    args = parser.parse_args()
    client_counts = [int(c) for c in args.clients.split(",")]
    queue = max(client_counts)

    print(f"sentence: {SENTENCE!r}; {args.seconds:.0f} s per row; {args.threads} threads in all; "
          f"CPU: {cpu_name()}; {os.cpu_count()} logical cores")
    print()
    print("| setup | clients | requests | errors | requests/min | p50 ms | p99 ms | TTFB p50 ms | TTFB p99 ms "
          "| peak RSS MiB | load 1-min (start-end) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")

    # One instance with every thread.
    server = start_instance(args.build, args.threads, queue)
    try:
        one_request(server.port)  # warm
        for clients in client_counts:
            load0 = os.getloadavg()[0]
            results, errors, elapsed = closed_loop(server.port, clients, args.seconds)
            print(row(f"1 x {args.threads} threads", clients, results, errors, elapsed,
                      f"{peak_rss_mib(server.proc.pid):.0f}", (load0, os.getloadavg()[0])), flush=True)
    finally:
        server.stop()

    # Two instances, half the threads each, behind the proxy.
    half = max(1, args.threads // 2)
    first = start_instance(args.build, half, queue)
    second = start_instance(args.build, half, queue)
    port = free_port()
    env = dict(os.environ, SABLE_FRONTEND_PORT=str(port), SABLE_BACKEND_1=f"127.0.0.1:{first.port}",
               SABLE_BACKEND_2=f"127.0.0.1:{second.port}")
    proxy = subprocess.Popen(["haproxy", "-db", "-f", os.path.join(ROOT, "deploy", "haproxy.cfg")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                one_request(port)
                one_request(port)
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        for clients in client_counts:
            load0 = os.getloadavg()[0]
            results, errors, elapsed = closed_loop(port, clients, args.seconds)
            rss = f"{peak_rss_mib(first.proc.pid):.0f} / {peak_rss_mib(second.proc.pid):.0f}"
            print(row(f"2 x {half} threads + HAProxy", clients, results, errors, elapsed, rss,
                      (load0, os.getloadavg()[0])), flush=True)
    finally:
        proxy.send_signal(signal.SIGTERM)
        proxy.wait()
        first.stop()
        second.stop()


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
