"""sable.Voice: one loaded weights archive, and synthesis with it."""
import ctypes
import dataclasses
import os
import queue
import threading

import numpy as np

from . import _library
from ._library import SableError

SAMPLE_RATE = 48000

# The engine holds one model for the whole process: the open Voice, if any.
_open_voice = None


def _text_argument(text):
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError("text contains a NUL character")
    return text.encode("utf-8")


def _path_argument(path, what):
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"{what} contains a NUL character")
    return encoded


def _samples(pointer, count):
    """A float32 copy of count samples at pointer."""
    if count <= 0:
        return np.zeros(0, dtype=np.float32)
    block = ctypes.cast(pointer, ctypes.POINTER(ctypes.c_float * count)).contents
    return np.frombuffer(block, dtype=np.float32).copy()


@dataclasses.dataclass(frozen=True)
class Word:
    """When one word of the text is spoken (Voice.synthesize(timings=True)).

    Words are as the front end splits the text: runs of letters, apostrophes
    and hyphens, and each of , . ! ? : ; as a word of its own; a word it
    cannot say (digits, symbols) has none. The words tile the audio in order:
    each ends where the next begins (the space between them and the silence
    before the end go to the word before).
    """

    text: str
    phonemes: str
    start_sample: int
    end_sample: int  # exclusive

    @property
    def start(self):
        """Start in seconds."""
        return self.start_sample / SAMPLE_RATE

    @property
    def end(self):
        """End in seconds (exclusive)."""
        return self.end_sample / SAMPLE_RATE


def _words(timings):
    record = timings.contents
    return [Word(w.text.decode("utf-8", errors="replace"), w.phonemes.decode("utf-8", errors="replace"),
                 int(w.start_sample), int(w.end_sample))
            for w in record.words[:record.word_count]]


class Voice:
    """A weights archive loaded into the engine.

    Only one Voice may be open in a process at a time (the engine is
    process-wide); close it, or use it as a context manager, before opening
    another. espeak_data is espeak-ng's data directory (None: its default).
    verbose=True passes the library's diagnostics on to standard error.
    """

    def __init__(self, path, espeak_data=None, verbose=False):
        global _open_voice
        self._open = False
        self._verbose = verbose
        self._stream_stop = None  # set while a stream of this voice runs
        lib = _library.library()
        model = _path_argument(path, "path")
        espeak = None if espeak_data is None else _path_argument(espeak_data, "espeak_data")
        with _library.engine_lock:
            if _open_voice is not None:
                raise SableError("another sable.Voice is open in this process: close it first "
                                 "(the engine holds one voice at a time)")
            with _library.captured(verbose) as log:
                status = lib.sable_load(model, espeak)
            if status != 0:
                raise SableError(f"cannot load {os.fsdecode(model)}: {log.error_message('sable_load failed')}",
                                 log.text)
            self._open = True
            _open_voice = self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self):
        return not self._open

    def close(self):
        """Releases the model, stopping a stream that is still running.
        Closing twice does nothing."""
        global _open_voice
        stop = self._stream_stop
        if stop is not None:
            stop.set()
        with _library.engine_lock:
            if not self._open:
                return
            with _library.captured(self._verbose):
                _library.library().sable_unload()
            self._open = False
            _open_voice = None

    def _check_open(self):
        if not self._open:
            raise SableError("this Voice is closed")
        # The stream's worker holds the engine until its consumer takes its
        # chunks, so a call from the consumer would wait for itself.
        if self._stream_stop is not None:
            raise SableError("a stream of this Voice is running: finish or close it first")

    def synthesize(self, text, speed=1.0, timings=False):
        """The speech for text as mono float32 samples at SAMPLE_RATE,
        peak-normalised. speed 2.0 is twice as fast. With timings=True,
        returns (samples, words): the samples are the same, and words is a
        list of Word records placing each word in them."""
        encoded = _text_argument(text)
        lib = _library.library()
        with _library.engine_lock:
            self._check_open()
            count = ctypes.c_int(0)
            record = ctypes.POINTER(_library.Timings)()
            with _library.captured(self._verbose) as log:
                if timings:
                    pointer = lib.sable_tts_timed(encoded, ctypes.byref(count), float(speed), ctypes.byref(record))
                else:
                    pointer = lib.sable_tts(encoded, ctypes.byref(count), float(speed))
            if not pointer:
                raise SableError(f"synthesis failed: {log.error_message('sable_tts failed')}", log.text)
            try:
                samples = _samples(pointer, count.value)
                return (samples, _words(record)) if timings else samples
            finally:
                _library.free(pointer)
                if record:
                    _library.free(record)

    def to_file(self, text, path, speed=1.0):
        """Writes the speech for text to path as a 16-bit mono WAV file."""
        encoded = _text_argument(text)
        target = _path_argument(path, "path")
        lib = _library.library()
        with _library.engine_lock:
            self._check_open()
            with _library.captured(self._verbose) as log:
                status = lib.sable_tts_to_file(encoded, target, float(speed))
            if status != 0:
                raise SableError(f"cannot write {os.fsdecode(target)}: "
                                 f"{log.error_message('sable_tts_to_file failed')}", log.text)

    def stream(self, text, speed=1.0):
        """Yields the speech for text as float32 arrays while it is made,
        sentence by sentence (the decoder's output at gain 1, not
        peak-normalised). Stopping early (break, close()) stops the synthesis.

        The synthesis runs on a worker thread; the engine stays locked to it
        until the stream ends.
        """
        encoded = _text_argument(text)
        speed = float(speed)
        lib = _library.library()
        with _library.engine_lock:
            self._check_open()
        return self._stream(lib, encoded, speed)

    def _stream(self, lib, encoded, speed):
        chunks = queue.Queue(maxsize=16)
        stop = threading.Event()
        outcome = {}

        def on_samples(pointer, count, _user_data):
            try:
                chunk = _samples(pointer, count)
                while not stop.is_set():
                    try:
                        chunks.put(chunk, timeout=0.05)
                        return 0
                    except queue.Full:
                        pass
            except BaseException as e:  # nothing may unwind into the library
                outcome["exception"] = e
            return 1

        callback = _library.StreamCallback(on_samples)

        def run():
            with _library.engine_lock:
                if not self._open:
                    outcome["error"] = SableError("this Voice is closed")
                    return
                with _library.captured(self._verbose) as log:
                    status = lib.sable_tts_stream(encoded, speed, callback, None)
                if status != 0:
                    outcome["error"] = SableError(
                        f"synthesis failed: {log.error_message('sable_tts_stream failed')}", log.text)

        self._check_open()
        self._stream_stop = stop
        worker = threading.Thread(target=run, name="sable-stream", daemon=True)
        worker.start()
        try:
            while True:
                try:
                    chunk = chunks.get(timeout=0.05)
                except queue.Empty:
                    # The worker puts its last chunk before it ends.
                    if not worker.is_alive() and chunks.empty():
                        break
                    continue
                if stop.is_set():  # closed meanwhile
                    break
                yield chunk
        finally:
            stop.set()
            while worker.is_alive():
                try:
                    chunks.get(timeout=0.05)
                except queue.Empty:
                    pass
            worker.join()
            self._stream_stop = None
        if "exception" in outcome:
            raise outcome["exception"]
        if "error" in outcome:
            raise outcome["error"]
