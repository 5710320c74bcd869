"""sable-serve against a real HTTP client: every endpoint, the error shape and
statuses, each format checked by an independent decoder, streaming, the
queue, client hang-ups, the drain on SIGTERM, and malformed requests."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import REQUEST_LIMIT, Server, StreamReader, read_until_closed, sentences, status_of  # noqa: E402

SENTENCE = "Hello there, world."


def decoded_seconds(data, suffix):
    """Decodes data with the format's own tool and returns (seconds, rate)."""
    with tempfile.TemporaryDirectory() as tmp:
        src, wav = os.path.join(tmp, "in" + suffix), os.path.join(tmp, "out.wav")
        with open(src, "wb") as f:
            f.write(data)
        if suffix == ".mp3":
            subprocess.run(["lame", "--quiet", "--decode", src, wav], check=True)
        elif suffix == ".opus":
            subprocess.run(["opusdec", "--quiet", src, wav], check=True)
        elif suffix == ".flac":
            subprocess.run(["flac", "--silent", "-d", "-o", wav, src], check=True)
        else:  # wav: sox reads a stream whose sizes say "unknown" up to its end
            subprocess.run(["sox", "-V1", src, wav], check=True)
        rate = int(subprocess.run(["soxi", "-r", wav], check=True, capture_output=True, text=True).stdout)
        samples = int(subprocess.run(["soxi", "-s", wav], check=True, capture_output=True, text=True).stdout)
        return samples / rate, rate


class Endpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-input-chars", "2000", "--timeout", "3")

    @classmethod
    def tearDownClass(cls):
        cls.assertEqual = unittest.TestCase.assertEqual
        code = cls.server.stop()
        assert code == 0, f"server exit status {code}"

    def audio_seconds_delta(self, before):
        return self.server.metrics()["sable_audio_seconds_sum"] - before

    def test_health_models_page_and_metrics(self):
        status, headers, body = self.server.request("GET", "/healthz")
        self.assertEqual(status, 200)
        status, headers, body = self.server.request("GET", "/v1/models")
        self.assertEqual(status, 200)
        models = json.loads(body)
        self.assertEqual(models["object"], "list")
        self.assertEqual(len(models["data"]), 1)
        model = models["data"][0]
        self.assertEqual(model["object"], "model")
        status, _, body = self.server.request("GET", "/v1/models/" + model["id"])
        self.assertEqual((status, json.loads(body)["id"]), (200, model["id"]))
        status, headers, body = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        for needed in (b"<audio", b"<textarea", b"/v1/audio/speech", b"Speak"):
            self.assertIn(needed, body)
        self.assertNotIn(b"http://", body)  # no external assets
        status, headers, body = self.server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        text = body.decode()
        for family, kind in [("sable_requests_total", "counter"), ("sable_queue_depth", "gauge"),
                             ("sable_requests_in_flight", "gauge"), ("sable_audio_seconds", "histogram"),
                             ("sable_synthesis_seconds", "histogram"),
                             ("sable_time_to_first_byte_seconds", "histogram")]:
            self.assertIn(f"# TYPE {family} {kind}\n", text)
        self.assertIn('sable_requests_total{status="200"}', text)

    def test_each_format_decodes_to_the_audio_made(self):
        cases = [  # format, sample_rate, decoder suffix, tolerance in seconds for codec padding
            ("wav", None, ".wav", 0.0005),
            ("flac", None, ".flac", 0.0005),
            ("mp3", None, ".mp3", 0.06),
            ("opus", None, ".opus", 0.03),
            ("wav", 24000, ".wav", 0.002),
            ("mp3", 16000, ".mp3", 0.12),
            ("opus", 8000, ".opus", 0.03),
        ]
        for fmt, rate, suffix, tolerance in cases:
            with self.subTest(format=fmt, sample_rate=rate):
                before = self.server.metrics()["sable_audio_seconds_sum"]
                fields = {"model": "sable", "input": SENTENCE, "voice": "default", "response_format": fmt}
                if rate:
                    fields["sample_rate"] = rate
                status, headers, body = self.server.speech(**fields)
                self.assertEqual(status, 200, body[:200])
                self.assertEqual(headers.get("transfer-encoding"), "chunked")
                made = self.audio_seconds_delta(before)
                self.assertGreater(made, 0.2)
                seconds, decoded_rate = decoded_seconds(body, suffix)
                self.assertEqual(decoded_rate, rate or 48000)
                self.assertAlmostEqual(seconds, made, delta=tolerance)
        # pcm: bare 16-bit little-endian samples, as many as the engine made
        before = self.server.metrics()["sable_audio_seconds_sum"]
        status, headers, body = self.server.speech(input=SENTENCE, response_format="pcm")
        self.assertEqual(status, 200)
        self.assertEqual(len(body) % 2, 0)
        self.assertAlmostEqual(len(body) / 2 / 48000, self.audio_seconds_delta(before), delta=1e-6)

    def test_speed_scales_the_length_of_the_audio(self):
        # The same text at half, normal and double speed: each doubling of
        # speed shortens the audio to a little over half (the pause between
        # the sentences does not scale, and durations vary a little from
        # call to call), so the bounds are wide but exclude "unchanged" and
        # "the other way round".
        text = sentences(2)
        seconds = {}
        for speed in (0.5, 1.0, 2.0):
            status, _, body = self.server.speech(input=text, response_format="pcm", speed=speed)
            self.assertEqual(status, 200)
            seconds[speed] = len(body) / 2 / 48000
        for slow, fast in ((0.5, 1.0), (1.0, 2.0)):
            with self.subTest(slow=slow, fast=fast):
                self.assertGreater(seconds[slow] / seconds[fast], 1.4, seconds)
                self.assertLess(seconds[slow] / seconds[fast], 2.5, seconds)

    def test_timings_extension_returns_audio_and_words(self):
        # Asked for with "timings": true: one JSON object with the audio in
        # base64 and the words and tokens placed in it; without it the
        # response stays the OpenAI-shaped audio stream (tested above).
        import base64
        status, headers, body = self.server.speech(input="Hello, world! Say it twice.", response_format="pcm",
                                                   timings=True)
        self.assertEqual(status, 200, body[:200])
        self.assertEqual(headers.get("content-type"), "application/json")
        doc = json.loads(body)
        samples = len(base64.b64decode(doc["audio"])) // 2
        self.assertEqual((doc["sample_rate"], doc["audio_sample_rate"], doc["response_format"]), (48000, 48000, "pcm"))
        words = doc["words"]
        self.assertEqual([w["text"] for w in words], ["Hello", ",", "world", "!", "Say", "it", "twice", "."])
        self.assertEqual(words[0]["start_sample"], 0)
        self.assertEqual(words[-1]["end_sample"], samples)
        gaps = [b["start_sample"] - a["end_sample"] for a, b in zip(words, words[1:])]
        self.assertEqual(sorted(set(gaps)), [0, 12000])  # one pause, between the two sentences
        self.assertEqual(doc["tokens"][-1]["end_sample"], samples)
        for fields, param in [({"timings": "yes"}, "timings"), ({"timings": 1}, "timings")]:
            status, _, body = self.server.speech(input=SENTENCE, **fields)
            self.assertEqual(status, 400)
            self.assertEqual(json.loads(body)["error"]["param"], param)

    def test_streamed_wav_header_says_unknown_length(self):
        status, headers, body = self.server.speech(input=SENTENCE, response_format="wav")
        self.assertEqual((status, headers["content-type"]), (200, "audio/wav"))
        self.assertEqual(body[:4], b"RIFF")
        self.assertEqual(body[4:8], b"\xff\xff\xff\xff")
        self.assertEqual(body[36:40], b"data")
        self.assertEqual(body[40:44], b"\xff\xff\xff\xff")
        self.assertEqual(int.from_bytes(body[24:28], "little"), 48000)

    def test_request_errors_have_openai_shape_and_status(self):
        long_input = "word " * 401  # 2005 characters, over this server's 2000
        cases = [  # method, path, body, status, param
            ("POST", "/v1/audio/speech", "{not json", 400, None),
            ("POST", "/v1/audio/speech", "[1, 2]", 400, None),
            ("POST", "/v1/audio/speech", {"model": "sable"}, 400, "input"),
            ("POST", "/v1/audio/speech", {"input": ""}, 400, "input"),
            ("POST", "/v1/audio/speech", {"input": "   \n"}, 400, "input"),
            ("POST", "/v1/audio/speech", {"input": 42}, 400, "input"),
            ("POST", "/v1/audio/speech", {"input": "hi", "voice": ["a"]}, 400, "voice"),
            ("POST", "/v1/audio/speech", {"input": "hi", "model": 7}, 400, "model"),
            ("POST", "/v1/audio/speech", {"input": "hi", "response_format": "aac"}, 400, "response_format"),
            ("POST", "/v1/audio/speech", {"input": "hi", "speed": "fast"}, 400, "speed"),
            ("POST", "/v1/audio/speech", {"input": "hi", "speed": True}, 400, "speed"),
            ("POST", "/v1/audio/speech", {"input": "hi", "speed": 0.2}, 400, "speed"),
            ("POST", "/v1/audio/speech", {"input": "hi", "speed": 4.5}, 400, "speed"),
            ("POST", "/v1/audio/speech", '{"input": "hi", "speed": NaN}', 400, None),
            ("POST", "/v1/audio/speech", '{"input": "hi", "speed": 1e999}', 400, None),
            ("POST", "/v1/audio/speech", {"input": "hi", "sample_rate": 7999}, 400, "sample_rate"),
            ("POST", "/v1/audio/speech", {"input": "hi", "sample_rate": 16000.5}, 400, "sample_rate"),
            ("POST", "/v1/audio/speech", {"input": "hi", "sample_rate": "16000"}, 400, "sample_rate"),
            # MP3 has no 9 kHz: refused rather than sent at a rate of the encoder's choosing
            ("POST", "/v1/audio/speech", {"input": "hi", "response_format": "mp3", "sample_rate": 9000}, 400,
             "sample_rate"),
            # nothing left to speak once the text is normalised
            ("POST", "/v1/audio/speech", {"input": "\U0001F600\U0001F389", "response_format": "mp3"}, 400, "input"),
            ("POST", "/v1/audio/speech", {"input": long_input}, 413, "input"),
            ("POST", "/v1/audio/speech", "x" * (2 << 20), 413, None),
            ("GET", "/v1/nothing", None, 404, None),
            ("GET", "/v1/models/no-such-model", None, 404, "model"),
            ("GET", "/v1/audio/speech", None, 405, None),
            ("DELETE", "/v1/models", None, 405, None),
            ("PUT", "/healthz", "x", 405, None),
        ]
        for method, path, body, status, param in cases:
            with self.subTest(method=method, path=path, body=str(body)[:60]):
                got, headers, raw = self.server.request(method, path, body, {"Content-Type": "application/json"})
                self.assertEqual(got, status, raw[:300])
                error = json.loads(raw)["error"]
                self.assertEqual(set(error), {"message", "type", "param", "code"})
                self.assertTrue(error["message"])
                self.assertEqual(error["type"], "invalid_request_error")
                self.assertEqual(error["param"], param)
                if status == 405:
                    self.assertIn("allow", headers)
        self.assertTrue(self.server.alive())

    def test_malformed_requests_never_crash_the_server(self):
        speech = b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"

        def with_body(body):
            return speech + b"Content-Length: %d\r\n\r\n" % len(body) + body

        cases = [  # name, bytes, expected status (None: the server may just close)
            ("broken chunk size", speech + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400),
            ("chunk longer than declared",
             speech + b"Transfer-Encoding: chunked\r\n\r\n2\r\n{\"input\":\"hi\"}\r\n0\r\n\r\n", 400),
            ("huge header line", speech + b"X-Big: " + b"a" * 100000 + b"\r\n\r\n", 400),
            ("thousands of headers", speech + b"".join(b"X-H%d: v\r\n" % i for i in range(20000)) + b"\r\n", None),
            ("huge request line", b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n", None),
            ("garbage bytes", b"\x00\x01\x02\xff\xfe\r\n\r\n", 400),
            ("invalid UTF-8 in input", with_body(b'{"input": "caf\xc3\x28 \xff\xfe"}'), 400),
            ("lone surrogate escape", with_body(b'{"input": "\\ud800"}'), 400),
            ("deeply nested arrays", with_body(b"[" * 200000 + b"]" * 200000), 400),
            ("deeply nested in a field", with_body(b'{"input": "hi", "x": ' + b'{"a":' * 5000 + b"1" + b"}" * 5001), 400),
            ("NUL inside the JSON", with_body(b'{"input": "hi\x00"}'), 400),
            ("truncated JSON", with_body(b'{"input": "hi'), 400),
            ("negative content length", speech + b"Content-Length: -5\r\n\r\n{}", None),
            ("content length beyond the body", speech + b"Content-Length: 500\r\n\r\n{\"input\"", None),
            ("unknown method", b"BREW /v1/audio/speech HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("HTTP/0.9 style", b"GET /\r\n\r\n", None),
        ]
        for name, data, status in cases:
            with self.subTest(case=name):
                reply = self.server.raw(data)
                if status is not None:
                    self.assertEqual(status_of(reply), status, reply[:300])
                    if b"application/json" in reply.split(b"\r\n\r\n")[0]:
                        self.assertIn(b'"error"', reply)
                else:
                    self.assertNotEqual(status_of(reply), 200, reply[:300])
                self.assertTrue(self.server.alive(), name)
                self.assertEqual(self.server.request("GET", "/healthz")[0], 200, name)
        # Escaped NUL characters are legal JSON and do not cut the text short.
        status, _, body = self.server.speech(input="Hello\u0000world.", response_format="pcm")
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 0)

    def test_pipelined_requests_are_all_answered_in_order(self):
        body = json.dumps({"input": SENTENCE, "response_format": "pcm"}).encode()
        speech = (b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        health = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        missing = b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=REQUEST_LIMIT) as s:
            s.sendall(health + speech + health + missing)  # one write: all four wait in the server's buffer
            reply = read_until_closed(s)
        statuses = [int(m) for m in re.findall(rb"^HTTP/1\.1 (\d{3}) ", reply, re.M)]
        self.assertEqual(statuses, [200, 200, 200, 404])
        self.assertEqual(reply.count(b"ok\n"), 2)
        self.assertIn(b"audio/pcm", reply)

    def test_chunked_body_over_the_limit_is_refused_while_it_arrives(self):
        # Valid JSON padded with spaces to 8 MB, sent in chunks: the server
        # must stop at its 1 MB limit rather than hold the whole body (and
        # then speak the "hi" in it).
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=REQUEST_LIMIT) as s:
            s.sendall(b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            pad = b" " * 65536
            chunks = [b'{"input": "hi"'] + [pad] * 128 + [b"}"]
            try:
                for chunk in chunks:
                    s.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                s.sendall(b"0\r\n\r\n")
            except OSError:
                pass  # the server stopped reading once it had refused the body
            reply = read_until_closed(s)
        self.assertEqual(status_of(reply), 413, reply[:300])
        self.assertIn(b'"error"', reply)
        self.assertEqual(self.server.request("GET", "/healthz")[0], 200)

    def test_slow_senders_neither_starve_others_nor_stay(self):
        # More dribbling clients than a thread-per-connection server would
        # have threads: each sends a header line a second and never ends
        # its request. Others are still served, and each slow one is cut
        # off once its request has taken longer than the 3 s read timeout.
        slow = []
        for _ in range(60):
            c = socket.create_connection(("127.0.0.1", self.server.port), timeout=REQUEST_LIMIT)
            c.sendall(b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\n")
            slow.append(c)
        began = time.monotonic()
        closed_after = {}
        try:
            while len(closed_after) < len(slow) and time.monotonic() - began < 30:
                status, _, _ = self.server.request("GET", "/healthz")
                self.assertEqual(status, 200)
                for i, c in enumerate(slow):
                    if i in closed_after:
                        continue
                    try:
                        c.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        closed_after[i] = time.monotonic() - began
                time.sleep(1)
        finally:
            for c in slow:
                c.close()
        self.assertEqual(len(closed_after), len(slow), "some slow senders were never cut off")
        # the read timeout, two seconds of reading what still comes, and a
        # send or two to notice the close
        self.assertLess(max(closed_after.values()), 3 + 2 + 5)

    def test_first_bytes_arrive_before_the_text_is_done(self):
        reader = StreamReader(self.server, snapshot=True, input=sentences(3), response_format="pcm")
        finished_before = self.server.metrics()['sable_engine_runs_total{result="finished"}']
        reader.start()
        self.assertTrue(reader.first_bytes.wait(REQUEST_LIMIT))
        reader.join(REQUEST_LIMIT)
        self.assertIsNone(reader.error)
        self.assertEqual(reader.status, 200)
        # When the first audio arrived, the engine had not finished this text.
        self.assertEqual(reader.finished_runs_at_first_bytes, finished_before)
        self.assertGreater(len(reader.body), 0)
        after = self.server.metrics()['sable_engine_runs_total{result="finished"}']
        self.assertEqual(after, finished_before + 1)

    def test_client_hang_up_stops_the_synthesis(self):
        before = self.server.metrics()
        conn = self.server.connect()
        conn.request("POST", "/v1/audio/speech", json.dumps({"input": sentences(12), "response_format": "wav"}),
                     {"Content-Type": "application/json"})
        res = conn.getresponse()
        self.assertEqual(res.status, 200)
        self.assertTrue(res.read1(1024))
        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()
        stopped = 'sable_engine_runs_total{result="stopped"}'
        self.server.wait_for_metric(stopped, lambda v: v == before[stopped] + 1)
        after = self.server.metrics()
        self.assertEqual(after['sable_speech_outcomes_total{outcome="client_gone"}'],
                         before.get('sable_speech_outcomes_total{outcome="client_gone"}', 0) + 1)
        # The engine stopped well before the end: twelve sentences make
        # several times the audio of the first few.
        made = after["sable_engine_audio_seconds_total"] - before["sable_engine_audio_seconds_total"]
        status, _, one = self.server.speech(input=sentences(1), response_format="pcm")
        self.assertEqual(status, 200)
        self.assertLess(made, 12 * (len(one) / 2 / 48000) / 2)
        self.assertTrue(self.server.alive())


class Queue(unittest.TestCase):
    def test_full_queue_answers_503_and_a_leaver_frees_its_place(self):
        # The engine is kept busy by a request that would take minutes (forty
        # sentences at a quarter speed) until the test hangs it up, and the
        # write timeout outlasts the test, so every step below happens while
        # that request runs, whatever the machine's speed or load.
        with Server("--queue", "2", "--timeout", "600") as server:
            running = StreamReader(server, input=sentences(40), speed=0.25, response_format="pcm")
            running.hang_up = True
            running.start()
            self.assertTrue(running.first_bytes.wait(REQUEST_LIMIT))
            queued = StreamReader(server, input=SENTENCE, response_format="pcm")
            queued.start()
            leaver = socket.create_connection(("127.0.0.1", server.port), timeout=REQUEST_LIMIT)
            body = json.dumps({"input": "I will not wait.", "response_format": "pcm"}).encode()
            leaver.sendall(b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           b"Content-Length: %d\r\n\r\n" % len(body) + body)
            server.wait_for_metric("sable_queue_depth", lambda v: v == 2)

            status, headers, body = server.speech(input="One too many.")
            self.assertEqual(status, 503)
            self.assertGreaterEqual(int(headers["retry-after"]), 1)
            error = json.loads(body)["error"]
            self.assertEqual((error["type"], error["code"]), ("server_error", "queue_full"))
            self.assertEqual(set(error), {"message", "type", "param", "code"})

            # A client that leaves while queued gives its place back at once,
            # and the engine never spends time on it.
            leaver.close()
            server.wait_for_metric('sable_engine_runs_total{result="skipped"}', lambda v: v == 1)
            self.assertEqual(server.metrics()["sable_queue_depth"], 1)
            latecomer = StreamReader(server, input="There is room again.", response_format="pcm")
            latecomer.start()
            server.wait_for_metric("sable_queue_depth", lambda v: v == 2)

            running.release.set()  # its client goes, so the engine stops it and runs the queued ones
            for reader in (running, queued, latecomer):
                reader.join(REQUEST_LIMIT)
                self.assertIsNone(reader.error)
                self.assertEqual(reader.status, 200)
            self.assertGreater(len(queued.body), 0)
            self.assertGreater(len(latecomer.body), 0)
            metrics = server.metrics()
            self.assertEqual(metrics['sable_requests_total{status="503"}'], 1)
            self.assertEqual(metrics['sable_engine_runs_total{result="stopped"}'], 1)
            self.assertEqual(metrics['sable_engine_runs_total{result="finished"}'], 2)
            self.assertEqual(server.stop(), 0)


class Drain(unittest.TestCase):
    def test_sigterm_finishes_in_flight_and_queued_then_exits_0(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name), Server() as server:
                # Three sentences: the queued request arrives while the
                # engine still has two of them to make.
                in_flight = StreamReader(server, input=sentences(3), response_format="wav")
                in_flight.start()
                self.assertTrue(in_flight.first_bytes.wait(REQUEST_LIMIT))
                queued = StreamReader(server, input=SENTENCE, response_format="flac")
                queued.start()
                server.wait_for_metric("sable_queue_depth", lambda v: v == 1)
                before = server.metrics()["sable_audio_seconds_sum"]
                server.signal(number)
                self.assertEqual(server.wait(), 0, server.log_text()[-2000:])
                in_flight.join(REQUEST_LIMIT)
                queued.join(REQUEST_LIMIT)
                self.assertIsNone(in_flight.error)
                self.assertIsNone(queued.error)
                # Both arrived whole: http.client raises on a cut-off chunked body.
                seconds, _ = decoded_seconds(in_flight.body, ".wav")
                self.assertGreater(seconds, 1.0)
                self.assertGreater(decoded_seconds(queued.body, ".flac")[0], 0.1)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
                self.assertIn(b"draining", server.log_text())

    def test_503_while_draining_on_a_kept_connection(self):
        with Server() as server:
            in_flight = StreamReader(server, input=sentences(2), response_format="pcm")
            in_flight.start()
            self.assertTrue(in_flight.first_bytes.wait(REQUEST_LIMIT))
            # The kept connection is opened only now: the server closes a
            # connection left idle past its keep-alive timeout (2 s), which
            # a slow first audio would otherwise exceed.
            kept = server.connect()
            kept.request("GET", "/healthz")
            self.assertEqual(kept.getresponse().read(), b"ok\n")
            server.signal(signal.SIGTERM)
            server.wait_for_log(b"draining")
            for method, path, body in [("GET", "/healthz", None), ("POST", "/v1/audio/speech", '{"input": "Late."}')]:
                kept.request(method, path, body)
                res = kept.getresponse()
                self.assertEqual(res.status, 503, path)
                self.assertGreaterEqual(int(res.getheader("Retry-After")), 1)
                res.read()
            kept.close()
            self.assertEqual(server.wait(), 0)
            in_flight.join(REQUEST_LIMIT)
            self.assertIsNone(in_flight.error)
            self.assertGreater(len(in_flight.body), 0)

    def test_503_while_loading(self):
        # The archive is a pipe that nobody writes yet, so the load waits.
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "voice.sable")
            os.mkfifo(fifo)
            server = Server(model=fifo, wait_ready=False)
            try:
                status, headers, body = server.request("GET", "/healthz")
                self.assertEqual(status, 503)
                self.assertIn("retry-after", headers)
                status, headers, body = server.speech(input="Too early.")
                self.assertEqual(status, 503)
                self.assertEqual(json.loads(body)["error"]["code"], "loading")
                self.assertIn("retry-after", headers)
            finally:
                # Not an archive: the load fails. The loader may open the path
                # more than once, so every open that waits gets a writer.
                deadline = time.monotonic() + REQUEST_LIMIT
                while server.alive() and time.monotonic() < deadline:
                    try:
                        pipe = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                        os.write(pipe, b"not an archive")
                        os.close(pipe)
                    except OSError:  # no reader at the moment
                        pass
                    time.sleep(0.05)
                self.assertEqual(server.wait(), 1)
                server.stop()

    def test_an_archive_that_does_not_load_exits_1(self):
        proc = subprocess.run([os.environ.get("SABLE_SERVE", "build/tools/sable-serve"), "--model",
                               "/nonexistent.sable", "--port", "0"], capture_output=True, timeout=REQUEST_LIMIT)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"sable-serve: cannot load /nonexistent.sable", proc.stderr)


if __name__ == "__main__":
    for tool in ("sox", "soxi", "lame", "opusdec", "flac"):
        if not shutil.which(tool):
            sys.exit(f"missing {tool}: run scripts/setup")
    unittest.main()
