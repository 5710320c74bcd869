"""The npm OpenAI library's audio.speech.create against sable-serve; the
audio it receives is checked with each format's own decoder."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import REQUEST_LIMIT, Server  # noqa: E402
from test_http import decoded_seconds  # noqa: E402


class OpenAIClient(unittest.TestCase):
    def test_speech_create_in_every_format(self):
        with Server() as server, tempfile.TemporaryDirectory() as out:
            run = subprocess.run(
                ["node", os.path.join(os.path.dirname(__file__), "openai_client.cjs"),
                 f"http://127.0.0.1:{server.port}/v1", out],
                capture_output=True, text=True, timeout=4 * REQUEST_LIMIT)
            self.assertEqual(run.returncode, 0, run.stderr[-3000:])
            report = json.loads(run.stdout)
            self.assertEqual(report["models"], ["sable-vits"])
            types = {"mp3": "audio/mpeg", "wav": "audio/wav", "opus": "audio/ogg", "flac": "audio/flac",
                     "pcm": "audio/pcm"}
            for fmt, content_type in types.items():
                with self.subTest(format=fmt):
                    self.assertEqual(report["formats"][fmt]["contentType"], content_type)
                    with open(os.path.join(out, "speech." + fmt), "rb") as f:
                        data = f.read()
                    if fmt == "pcm":
                        self.assertEqual(len(data) % 2, 0)
                        self.assertGreater(len(data), 0)
                    else:
                        seconds, rate = decoded_seconds(data, "." + fmt)
                        self.assertEqual(rate, 48000)
                        self.assertGreater(seconds, 0.3)
            self.assertEqual(report["defaultContentType"], "audio/mpeg")
            error = report["error"]
            self.assertIsNotNone(error)
            self.assertTrue(error["isBadRequest"], error)
            self.assertEqual((error["status"], error["param"], error["type"]), (400, "speed", "invalid_request_error"))
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
