"""Finding and loading libbrindle-sable-vits, its C prototypes, and the
library's messages.

The library is $SABLE_LIBRARY when that is set; else it is looked up by its
SONAME on the loader's search path, then in the lib directory that
pkg-config gives for sable, then under ~/.local and /usr/local.

The library reports through one-line messages on standard error
("[sable] ERROR: ...") and the error result of each call; it keeps no last
error to ask for. Each call therefore runs with the process's standard error
(file descriptor 2) sent to a scratch file: when the call fails, its error
lines become the exception's message. The library's routine diagnostics (a
few dozen lines per synthesis) are dropped unless verbose; anything else
written to standard error meanwhile (another thread's output) is passed on
when the call returns.
"""
import contextlib
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import threading

SONAME = "libbrindle-sable-vits.so.0"

# The library's own lines start with a bracketed subsystem name ("[sable] ",
# "[manifest] ", ...); libtorch's errors bring backtrace lines along.
_LIBRARY_LINE = re.compile(r"^(\[[a-z_]+\] |Exception raised from |frame #\d+: |\s*$)")

# The phonemizer's result line quotes the text as given, so a text with line
# breaks continues it over several lines, up to the one that ends like this.
_RESULT_START = re.compile(r'^\[phonemize\] "')
_RESULT_END = re.compile(r'" \(gruut=\d+, espeak=\d+\)$')

# The lines among them that say why a call failed.
_ERROR_LINE = re.compile(r"ERROR|[Ff]ailed|Cannot|Not a |\] No |Too many|Unsupported|Refused")

StreamCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_void_p)


# sable.h's timings record (sable_tts_timed): one malloc'd block, one free.
class TokenTiming(ctypes.Structure):
    _fields_ = [("id", ctypes.c_int), ("start_sample", ctypes.c_int64), ("sample_count", ctypes.c_int64)]


class WordTiming(ctypes.Structure):
    _fields_ = [("text", ctypes.c_char_p), ("phonemes", ctypes.c_char_p), ("first_token", ctypes.c_int),
                ("last_token", ctypes.c_int), ("start_sample", ctypes.c_int64), ("end_sample", ctypes.c_int64)]


class Timings(ctypes.Structure):
    _fields_ = [("sample_rate", ctypes.c_int), ("word_count", ctypes.c_int),
                ("words", ctypes.POINTER(WordTiming)), ("token_count", ctypes.c_int),
                ("tokens", ctypes.POINTER(TokenTiming))]

# The engine is process-wide: every call into it goes through this lock.
engine_lock = threading.RLock()


class SableError(RuntimeError):
    """A call into the library failed. details holds everything the library
    wrote during the call."""

    def __init__(self, message, details=""):
        super().__init__(message)
        self.details = details


_lib = None
_libc = None
_load_lock = threading.Lock()


def _declare(lib):
    c_float_p = ctypes.POINTER(ctypes.c_float)
    prototypes = {
        "sable_version": (ctypes.c_char_p, []),
        "sable_load": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
        "sable_unload": (None, []),
        "sable_tts": (c_float_p, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_float]),
        "sable_tts_to_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_float]),
        "sable_tts_stream": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_float, StreamCallback, ctypes.c_void_p]),
        "sable_tts_timed": (c_float_p, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_float,
                                        ctypes.POINTER(ctypes.POINTER(Timings))]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    # Newer than some builds of the library: declared when present.
    if hasattr(lib, "sable_normalize_text"):
        lib.sable_normalize_text.restype = ctypes.c_void_p
        lib.sable_normalize_text.argtypes = [ctypes.c_char_p]


def _candidates():
    """Where the library may be, in order: $SABLE_LIBRARY alone when set;
    else the SONAME through the loader's search path, then the lib
    directory pkg-config names for sable, then the prefixes cmake --install
    is usually given (whose directories the loader may not search)."""
    explicit = os.environ.get("SABLE_LIBRARY")
    if explicit:
        return [explicit]
    found = [SONAME]
    try:
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "sable"], capture_output=True, text=True,
                                timeout=10).stdout.strip()
        if libdir:
            found.append(os.path.join(libdir, SONAME))
    except (OSError, subprocess.SubprocessError):
        pass
    for prefix in (os.path.expanduser("~/.local"), "/usr/local"):
        found.append(os.path.join(prefix, "lib", SONAME))
    return found


def library():
    """The loaded library (see _candidates for where it is looked for)."""
    global _lib, _libc
    with _load_lock:
        if _lib is None:
            tried = []
            lib = None
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                    break
                except OSError as e:
                    tried.append(str(e))
            if lib is None:
                raise SableError(
                    f"cannot load the sable library ({'; '.join(tried)}): install it (cmake --install, or the DEB "
                    "package) or set SABLE_LIBRARY to its path")
            try:
                _declare(lib)
            except AttributeError as e:
                raise SableError(f"{path!r} is not the sable library: {e}") from None
            _libc = ctypes.CDLL(None)
            _libc.free.restype = None
            _libc.free.argtypes = [ctypes.c_void_p]
            _lib = lib
        return _lib


def free(pointer):
    """Releases memory the library handed out (it comes from malloc)."""
    library()
    _libc.free(ctypes.cast(pointer, ctypes.c_void_p))


class CallLog:
    """What the library wrote to standard error during one call."""

    def __init__(self):
        self.text = ""

    def errors(self):
        lines = [line.strip() for line in self.text.splitlines()]
        return [line for line in lines if _ERROR_LINE.search(line)]

    def error_message(self, fallback):
        errors = self.errors()
        return "; ".join(errors) if errors else fallback


@contextlib.contextmanager
def captured(verbose=False):
    """Runs the body with file descriptor 2 sent to a scratch file and yields
    a CallLog that holds what was written once the body is done."""
    log = CallLog()
    try:
        sys.stderr.flush()
    except (AttributeError, ValueError):
        pass
    try:
        saved = os.dup(2)
    except OSError:  # no standard error to redirect: run the call as it is
        yield log
        return
    with tempfile.TemporaryFile() as scratch:
        os.dup2(scratch.fileno(), 2)
        try:
            yield log
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            scratch.seek(0)
            log.text = scratch.read().decode("utf-8", errors="replace")
            passed_on = log.text if verbose else _others(log.text)
            if passed_on:
                os.write(2, passed_on.encode("utf-8", errors="replace"))


def _others(text):
    """What of text the library did not write: the lines that are not its
    diagnostics (nor the continuation of one)."""
    others = []
    continued = False
    for line in text.splitlines(keepends=True):
        if continued or _RESULT_START.match(line):
            continued = not _RESULT_END.search(line.rstrip("\r\n"))
        elif not _LIBRARY_LINE.match(line):
            others.append(line)
    return "".join(others)
