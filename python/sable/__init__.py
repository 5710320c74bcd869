"""sable: English text to 48 kHz speech on the CPU.

    import sable
    with sable.Voice("voice.sable") as voice:
        samples = voice.synthesize("Hello.")        # numpy.float32, SAMPLE_RATE Hz

The library (libbrindle-sable-vits) is found through $SABLE_LIBRARY, else by
its SONAME on the loader's search path, in pkg-config's lib directory for
sable, or under ~/.local and /usr/local. It is loaded on first use, so
`import sable` alone (and sable.convert) works without it.
"""
import ctypes

from . import _library
from ._library import SableError
from .voice import SAMPLE_RATE, Voice, Word

__all__ = ["SAMPLE_RATE", "SableError", "Voice", "Word", "normalize", "version"]


def version():
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _library.library().sable_version().decode("ascii")


def normalize(text):
    """text with numbers, dates, amounts and abbreviations written out as
    words, as the library's front end reads them."""
    from .voice import _text_argument

    encoded = _text_argument(text)
    lib = _library.library()
    if not hasattr(lib, "sable_normalize_text"):
        raise SableError("this build of the sable library has no text normaliser (sable_normalize_text)")
    with _library.engine_lock:
        with _library.captured() as log:
            pointer = lib.sable_normalize_text(encoded)
    if not pointer:
        raise SableError(f"normalisation failed: {log.error_message('sable_normalize_text failed')}", log.text)
    try:
        return ctypes.string_at(pointer).decode("utf-8", errors="replace")
    finally:
        _library.free(pointer)


def __getattr__(name):
    # __version__ comes from the library itself, loaded when first asked.
    if name == "__version__":
        return version()
    raise AttributeError(f"module 'sable' has no attribute {name!r}")
