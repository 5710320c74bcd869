"""The Python package as a user gets it: pip-installed offline into a fresh
venv that sees Debian's numpy, then used from there on the seed-1 test voice.

    /usr/bin/python3 tests/python/test_package.py BUILD_DIR PROJECT_VERSION [--skip REASON]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_PYTHON = os.path.normpath(os.path.join(HERE, "..", "..", "python"))
SKIP_STATUS = 77

BUILD_DIR = VERSION = None
VENV = None
WORK = None

# Runs inside the venv: every check of the installed package, so that the
# library is loaded once per process as a host would.
USE_PACKAGE = textwrap.dedent(r'''
    import os, sys, wave
    import numpy as np
    import sable

    voice_path, version, work, first = sys.argv[1:5]
    text = "Hello from the package."
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    def raises(kind, call, says=""):
        try:
            call()
        except kind as e:
            check(says in str(e), f"{kind.__name__} without {says!r}: {e}")
            return
        except Exception as e:
            failures.append(f"expected {kind.__name__}, got {type(e).__name__}: {e}")
            return
        failures.append(f"expected {kind.__name__}, nothing raised")

    def peak_normalised(samples):
        return samples.size > 4800 and abs(float(np.abs(samples).max()) - 0.95) < 1e-3

    # Each synthesis in a process draws the next noise seed, so the first
    # call's samples are what another process's first call is compared with.
    with sable.Voice(voice_path) as voice:
        if first == "stream":
            chunks = list(voice.stream(text))
            check(len(chunks) > 1 and all(c.dtype == np.float32 and c.ndim == 1 for c in chunks),
                  f"stream gave {len(chunks)} chunks")
            np.save(os.path.join(work, "first-stream.npy"), np.concatenate(chunks))
            for failure in failures:
                print("FAIL:", failure)
            sys.exit(1 if failures else 0)
        whole = voice.synthesize(text)
        check(whole.dtype == np.float32 and whole.ndim == 1, f"synthesize: {whole.dtype} {whole.shape}")
        # The phonemizer's line quotes the text, line breaks and all: none
        # of it may reach the caller's standard error.
        check(voice.synthesize("Two lines\nof text.\n").size > 0, "a text of two lines")
        check(peak_normalised(whole), "synthesize is peak-normalised")
        np.save(os.path.join(work, "first-synthesize.npy"), whole)

    check(sable.__file__.startswith(sys.prefix), f"sable imported from {sable.__file__}, not the venv")
    check(sable.__version__ == version, f"library version {sable.__version__} != project {version}")
    check(sable.SAMPLE_RATE == 48000, "SAMPLE_RATE")

    raises(sable.SableError, lambda: sable.Voice(os.path.join(work, "missing.sable")), "Failed to load manifest")

    with sable.Voice(voice_path) as voice:
        raises(sable.SableError, lambda: sable.Voice(voice_path), "another sable.Voice is open")

        # Leaving a stream early stops it and frees the engine.
        stream = voice.stream("One sentence. And a second one. And a third.")
        check(next(stream).size > 0, "first chunk")
        stream.close()
        check(peak_normalised(voice.synthesize(text)), "synthesis after an abandoned stream")
        # While a stream runs, its consumer cannot call the engine it holds.
        stream = voice.stream(text)
        next(stream)
        raises(sable.SableError, lambda: voice.synthesize(text), "a stream of this Voice is running")
        stream.close()

        wav_path = os.path.join(work, "out.wav")
        voice.to_file(text, wav_path)
        with wave.open(wav_path) as w:
            check((w.getframerate(), w.getnchannels(), w.getsampwidth()) == (48000, 1, 2), "WAV format")
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        check(pcm.size > 4800 and abs(int(np.abs(pcm).max()) - round(0.95 * 32767)) <= 1, "WAV samples")
        raises(sable.SableError, lambda: voice.to_file(text, os.path.join(work, "no", "dir.wav")), "Write WAV failed")

        # Word timings: the words as the front end splits the text (the
        # digits are not spoken), back to back over the samples, on frame edges.
        samples, words = voice.synthesize("Hello, world! Say 42 twice.", timings=True)
        check(peak_normalised(samples), "timed synthesis is peak-normalised")
        check([w.text for w in words] == ["Hello", ",", "world", "!", "Say", "twice", "."],
              f"words: {[w.text for w in words]}")
        check(all(isinstance(w, sable.Word) and w.phonemes for w in words), "word records")
        check(bool(words) and words[0].start_sample == 0 and words[-1].end_sample == samples.size,
              "words span the samples")
        check(all(a.end_sample == b.start_sample for a, b in zip(words, words[1:])), "words tile the samples")
        check(all(w.start_sample % 512 == 0 and w.start_sample < w.end_sample for w in words), "frame edges")
        check(all(w.start == w.start_sample / 48000 and w.end == w.end_sample / 48000 for w in words), "seconds")

        raises(TypeError, lambda: voice.synthesize(b"bytes"))
        raises(ValueError, lambda: voice.synthesize("nul\0inside"))

    check(voice.closed, "closed after the with block")
    # Closing the voice inside a stream's loop ends the stream.
    voice = sable.Voice(voice_path)
    taken = 0
    for chunk in voice.stream("One sentence. And a second one. And a third."):
        taken += 1
        if taken == 2:
            voice.close()
    check(taken == 2 and voice.closed, f"a stream went on for {taken} chunks after close")
    raises(sable.SableError, lambda: voice.synthesize("closed"), "closed")
    voice.close()
    with sable.Voice(voice_path) as again:
        check(peak_normalised(again.synthesize(text)), "a second voice after the first is closed")

    lib = sable._library.library()
    if hasattr(lib, "sable_normalize_text"):
        spoken = sable.normalize("12 apples")
        check(isinstance(spoken, str) and "12" not in spoken and "apples" in spoken, f"normalize: {spoken!r}")
    else:
        raises(sable.SableError, lambda: sable.normalize("12 apples"), "sable_normalize_text")

    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)
''')


def run(args, env=None, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=300, **kwargs)


def library_env(**extra):
    env = dict(os.environ)
    env.pop("SABLE_LIBRARY", None)
    env.pop("PYTHONPATH", None)
    env.update(extra)
    return env


def setUpModule():
    global VENV, WORK
    WORK = tempfile.mkdtemp(prefix="sable-package-")
    # pip builds in the source tree; a copy keeps the project's tree clean.
    source = os.path.join(WORK, "python")
    shutil.copytree(SOURCE_PYTHON, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    VENV = os.path.join(WORK, "venv")
    made = run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", VENV])
    assert made.returncode == 0, made.stderr
    installed = run([os.path.join(VENV, "bin", "pip"), "install", "--no-build-isolation", "--no-index", "-q", source],
                    env=library_env())
    assert installed.returncode == 0, installed.stdout + installed.stderr


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class InstalledPackage(unittest.TestCase):
    def python(self, *args, env):
        # Run from the work directory, so the project's python/ is not on the path.
        return run([os.path.join(VENV, "bin", "python"), *args], env=env, cwd=WORK)

    def test_synthesis_through_the_package(self):
        script = os.path.join(WORK, "use_package.py")
        with open(script, "w") as f:
            f.write(USE_PACKAGE)
        voice = os.path.join(BUILD_DIR, "test-voice.sable")
        library = os.path.join(BUILD_DIR, "libbrindle-sable-vits.so")
        for first in ("synthesize", "stream"):
            result = self.python(script, voice, VERSION, WORK, first, env=library_env(SABLE_LIBRARY=library))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            # The library's diagnostics stay out of the way unless asked for.
            self.assertNotIn("[sable]", result.stderr)
            self.assertNotIn("of text", result.stderr)

        # One sentence streamed is its whole synthesis before the peak
        # normalisation: every chunk arrives, in order.
        import numpy as np

        whole = np.load(os.path.join(WORK, "first-synthesize.npy"))
        streamed = np.load(os.path.join(WORK, "first-stream.npy"))
        self.assertEqual(streamed.size, whole.size)
        rescaled = streamed * (0.95 / np.abs(streamed).max())
        self.assertLess(float(np.abs(rescaled - whole).max()), 1e-4)

    def test_finding_the_library(self):
        version_of = ["-c", "import sable; print(sable.__version__)"]
        # A sable.pc that names the build directory as the lib directory.
        pc_dir = os.path.join(WORK, "pkgconfig")
        os.makedirs(pc_dir, exist_ok=True)
        with open(os.path.join(pc_dir, "sable.pc"), "w") as f:
            f.write(f"libdir={BUILD_DIR}\nName: sable\nDescription: test\nVersion: {VERSION}\nLibs: -L${{libdir}}\n")
        cases = [
            (library_env(PKG_CONFIG_PATH=pc_dir), 0, VERSION),
            # (environment, exit status, what the output holds)
            (library_env(SABLE_LIBRARY=os.path.join(BUILD_DIR, "libbrindle-sable-vits.so")), 0, VERSION),
            # By the SONAME, through the loader's search path.
            (library_env(LD_LIBRARY_PATH=BUILD_DIR), 0, VERSION),
            (library_env(SABLE_LIBRARY=os.path.join(WORK, "missing.so")), 1, "set SABLE_LIBRARY"),
        ]
        for env, status, says in cases:
            result = self.python(*version_of, env=env)
            self.assertEqual(result.returncode, status, result.stderr)
            self.assertIn(says, result.stdout + result.stderr)

    def test_package_version_is_the_projects(self):
        result = self.python("-c", "import importlib.metadata as m; print(m.version('sable'))", env=library_env())
        self.assertEqual(result.stdout.strip(), VERSION, result.stderr)

    def test_converter_runs_as_a_module(self):
        # The converter's behaviour is tested on its own; here: it is
        # installed with what it imports, and fails in one line on bad input.
        missing = os.path.join(WORK, "missing.pth")
        result = self.python("-m", "sable.convert", missing, os.path.join(WORK, "o.sable"), env=library_env())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.startswith("sable.convert: "), result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)


if __name__ == "__main__":
    if "--skip" in sys.argv:
        print("skipped:", sys.argv[sys.argv.index("--skip") + 1])
        sys.exit(SKIP_STATUS)
    BUILD_DIR, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1])
