"""sable-say's timing files read back by standard parsers: the JSON words and
tokens tile the WAV it wrote (pauses between pieces apart), and the SRT and
WebVTT captions (read with the srt and webvtt packages) carry every word in
order at the words' times; sable.plot draws them.

    /usr/bin/python3 tests/python/test_timing_files.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import wave

import srt
import webvtt

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
TOOL = os.path.join(BUILD, "tools", "sable-say")
VOICE = os.path.join(BUILD, "test-voice.sable")
PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
PAUSE = 12000  # samples between pieces
MARKS = set(",.!?:;")


def say_files(text, directory, *extra):
    paths = {k: os.path.join(directory, "out." + k) for k in ("wav", "json", "srt", "vtt")}
    args = [TOOL, "-m", VOICE, "-o", paths["wav"], "--timings", paths["json"], "--srt", paths["srt"],
            "--vtt", paths["vtt"], *extra, text]
    run = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"))
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    return paths


_said = {}


def say(text, *extra):
    """The WAV's length, the timings, the SRT and the WebVTT cues of one run
    (each run once per process)."""
    key = (text, extra)
    if key not in _said:
        with tempfile.TemporaryDirectory() as d:
            _said[key] = read_back(say_files(text, d, *extra))
    return _said[key]


def read_back(paths):
    with wave.open(paths["wav"]) as w:
        frames = w.getnframes()
    with open(paths["json"], encoding="utf-8") as f:
        timings = json.load(f)
    with open(paths["srt"], encoding="utf-8") as f:
        cues = list(srt.parse(f.read()))
    return frames, timings, cues, list(webvtt.read(paths["vtt"]))


def seconds(ts):
    """webvtt's "HH:MM:SS.mmm" in seconds."""
    h, m, s = ts.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


class TimingFiles(unittest.TestCase):
    CASES = [
        # text, words, pieces
        ("Hello, world!", ["Hello", ",", "world", "!"], 1),
        # sable-say reads the number and the symbol as words before timing them.
        ("One. Two, three! Say 42 @ once?",
         ["One", ".", "Two", ",", "three", "!", "Say", "forty", "two", "at", "once", "?"], 3),
        ("A caption line holds only so many words, so this long sentence needs at least two of them.",
         None, 1),
    ]

    def check(self, text, want_words, pieces, extra=()):
        frames, timings, cues, vtt = say(text, *extra)
        self.assertEqual(timings["sample_rate"], 48000)
        words, tokens = timings["words"], timings["tokens"]
        if want_words is not None:
            self.assertEqual([w["text"] for w in words], want_words)

        # Words: back to back within a piece, a pause between pieces, the
        # last one ending with the audio; seconds are the samples' times.
        gaps = 0
        self.assertEqual(words[0]["start_sample"], 0)
        for before, w in zip(words, words[1:]):
            gap = w["start_sample"] - before["end_sample"]
            self.assertIn(gap, (0, PAUSE), (before, w))
            gaps += gap == PAUSE
        self.assertEqual(gaps, pieces - 1)
        self.assertEqual(words[-1]["end_sample"], frames)
        for w in words:
            self.assertLess(w["start_sample"], w["end_sample"], w)
            self.assertAlmostEqual(w["start"], w["start_sample"] / 48000, places=9)
            self.assertAlmostEqual(w["end"], w["end_sample"] / 48000, places=9)
            self.assertTrue(w["phonemes"], w)

        # Tokens: whole frames, back to back, the same pauses, the same end.
        for before, t in zip(tokens, tokens[1:]):
            self.assertIn(t["start_sample"] - before["end_sample"], (0, PAUSE))
        for t in tokens:
            self.assertEqual((t["end_sample"] - t["start_sample"]) % 512, 0)
            self.assertTrue(0 <= t["id"] <= 48)
        self.assertEqual(sum(t["id"] == 2 for t in tokens), pieces)
        self.assertEqual(tokens[-1]["end_sample"], frames)
        starts = {t["start_sample"] for t in tokens} | {t["end_sample"] for t in tokens}
        for w in words:
            self.assertIn(w["start_sample"], starts)
            self.assertIn(w["end_sample"], starts)

        # Captions: the words in order, marks joined to the word before,
        # each cue from its first word's start to its last word's end.
        spoken = "".join(w["text"] if w["text"] in MARKS else " " + w["text"] for w in words).strip()
        self.assertEqual(" ".join(c.content for c in cues), spoken)
        self.assertEqual(" ".join(c.text for c in vtt), spoken)
        self.assertEqual(len(vtt), len(cues))
        edges = {round(w["start_sample"] / 48000, 3) for w in words} | {
            round(w["end_sample"] / 48000, 3) for w in words}
        for c, v in zip(cues, vtt):
            self.assertLess(c.start, c.end)
            self.assertLessEqual(len(c.content), 42)
            self.assertIn(round(c.start.total_seconds(), 3), edges)
            self.assertIn(round(c.end.total_seconds(), 3), edges)
            self.assertAlmostEqual(seconds(v.start), c.start.total_seconds(), places=3)
            self.assertAlmostEqual(seconds(v.end), c.end.total_seconds(), places=3)
        for before, c in zip(cues, cues[1:]):
            self.assertLessEqual(before.end, c.start)
        return cues

    def test_whole(self):
        for text, words, pieces in self.CASES:
            with self.subTest(text=text):
                cues = self.check(text, words, pieces)
                if words is None:
                    self.assertGreaterEqual(len(cues), 2)

    def test_streamed(self):
        for text, words, pieces in self.CASES[:2]:
            with self.subTest(text=text):
                self.check(text, words, pieces, ("--stream",))

    def test_streamed_and_whole_agree(self):
        # Each process numbers its syntheses from seed 0 and both cut these
        # sentences alike, so the two runs place every word and token alike.
        for text, _, _ in self.CASES[:2]:
            with self.subTest(text=text):
                self.assertEqual(say(text)[1], say(text, "--stream")[1])


class Plot(unittest.TestCase):
    def plot(self, wav, timings, png):
        return subprocess.run([sys.executable, "-m", "sable.plot", wav, timings, png], capture_output=True,
                              text=True, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))

    def test_draws_the_words_over_the_audio(self):
        import matplotlib.image

        with tempfile.TemporaryDirectory() as d:
            paths = say_files("Check the alignment. Twice!", d)
            png = os.path.join(d, "out.png")
            run = self.plot(paths["wav"], paths["json"], png)
            self.assertEqual(run.returncode, 0, run.stderr)
            image = matplotlib.image.imread(png)
            self.assertGreater(image.shape[1], image.shape[0])
            self.assertGreater(len(set(map(tuple, image.reshape(-1, image.shape[2])[::97]))), 10)

            # Timings that do not belong to the audio are refused in one line.
            with open(paths["json"], encoding="utf-8") as f:
                doc = json.load(f)
            doc["words"][-1]["end_sample"] += 48000
            wrong = os.path.join(d, "wrong.json")
            with open(wrong, "w", encoding="utf-8") as f:
                json.dump(doc, f)
            run = self.plot(paths["wav"], wrong, os.path.join(d, "wrong.png"))
            self.assertEqual(run.returncode, 1)
            self.assertIn("end after the audio", run.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "wrong.png")))
            run = self.plot(os.path.join(d, "missing.wav"), paths["json"], os.path.join(d, "x.png"))
            self.assertEqual(run.returncode, 1)
            self.assertTrue(run.stderr.startswith("sable.plot: "), run.stderr)


if __name__ == "__main__":
    unittest.main()
