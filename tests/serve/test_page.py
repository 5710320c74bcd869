"""The demo page in headless Chromium: a typed sentence, Speak pressed, and
audio played to the end, as long as the audio the server made for it."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import REQUEST_LIMIT, Server  # noqa: E402


class Page(unittest.TestCase):
    def test_speak_plays_the_streamed_audio(self):
        if not shutil.which("chromium"):
            self.fail("chromium is missing: run scripts/setup")
        with Server() as server:
            run = subprocess.run(
                ["node", os.path.join(os.path.dirname(__file__), "page_driver.cjs"),
                 f"http://127.0.0.1:{server.port}/", "Hello from the browser. It plays while it arrives."],
                capture_output=True, text=True, timeout=4 * REQUEST_LIMIT)
            self.assertEqual(run.returncode, 0, run.stderr[-3000:])
            result = json.loads(run.stdout)
            print("page:", {k: result[k] for k in ("firstAudioMs", "playedSeconds", "duration", "bytes")}, file=sys.stderr)
            self.assertIsNone(result["error"], result)
            self.assertTrue(result["mse"], "this Chromium cannot stream MP3 into <audio>")
            self.assertEqual(result["format"], "mp3")
            self.assertTrue(result["ended"])
            self.assertGreater(result["firstAudioMs"], 0)
            self.assertIn("First audio after", result["status"])
            # What played is what the server made for the one request (MP3
            # adds at most a frame or two of encoder delay and padding).
            metrics = server.metrics()
            self.assertEqual(metrics["sable_audio_seconds_count"], 1)
            made = metrics["sable_audio_seconds_sum"]
            self.assertGreater(made, 0.5)
            self.assertAlmostEqual(result["playedSeconds"], made, delta=0.08)
            self.assertAlmostEqual(result["duration"], made, delta=0.08)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
