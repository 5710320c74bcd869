"""Draws a WAV file with the word timings sable-say wrote for it, to check
an alignment at a glance: the waveform above, a spectrogram below, each
word's span shaded and labelled on both.

    python3 -m sable.plot IN.wav IN.json OUT.png

IN.json is the file of `sable-say --timings` (or any file of that shape:
{"sample_rate", "words": [{"text", "start_sample", "end_sample", ...}]}).
"""
import argparse
import json
import sys
import wave

import numpy as np

PUNCTUATION = set(",.!?:;")


def read_wav(path):
    """Mono float samples in [-1, 1) and the sample rate of a 16-bit WAV
    file (the first channel of a multi-channel one)."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: only 16-bit PCM WAV files are drawn")
        rate, channels = w.getframerate(), w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data[::channels].astype(np.float32) / 32768.0, rate


def read_words(path):
    """The words of a timings file as (text, start_sample, end_sample), and
    the file's sample rate."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    words = [(w["text"], int(w["start_sample"]), int(w["end_sample"])) for w in doc.get("words", [])]
    return words, int(doc.get("sample_rate", 48000))


def draw(samples, rate, words, out_path, title=None):
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    seconds = len(samples) / rate
    width = min(max(8.0, 3.0 * seconds), 40.0)
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(width, 6), constrained_layout=True)
    t = np.arange(len(samples)) / rate
    top.plot(t, samples, linewidth=0.4, color="black")
    top.set_ylim(-1.05, 1.05)
    top.set_ylabel("amplitude")
    if len(samples) >= 1024:
        with np.errstate(divide="ignore"):  # silent frames have no power
            bottom.specgram(samples, NFFT=1024, Fs=rate, noverlap=768, cmap="magma")
    bottom.set_ylabel("frequency (Hz)")
    bottom.set_xlabel("time (s)")
    bottom.set_xlim(0, max(seconds, 1.0 / rate))

    shades = ["tab:blue", "tab:orange"]
    for i, (text, start, end) in enumerate(words):
        mark = text in PUNCTUATION
        colour = "grey" if mark else shades[i % 2]
        top.axvspan(start / rate, end / rate, color=colour, alpha=0.12 if mark else 0.25, linewidth=0)
        # Over the spectrogram only the edges, so that the spectrum stays readable.
        bottom.axvline(start / rate, color="white", linewidth=0.6, alpha=0.8)
        top.text((start + end) / 2 / rate, 1.0, text, ha="center", va="bottom", fontsize=8,
                 rotation=90 if (end - start) / rate < 0.12 else 0, transform=top.get_xaxis_transform(),
                 clip_on=False)
    if title:
        fig.suptitle(title)
    fig.savefig(out_path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m sable.plot", description=__doc__.splitlines()[0])
    parser.add_argument("wav", help="16-bit PCM WAV file")
    parser.add_argument("timings", help="timings JSON (sable-say --timings)")
    parser.add_argument("png", help="image to write")
    args = parser.parse_args(argv)
    try:
        samples, rate = read_wav(args.wav)
        words, words_rate = read_words(args.timings)
    except (OSError, ValueError, KeyError, TypeError, wave.Error) as e:
        print(f"sable.plot: {e}", file=sys.stderr)
        return 1
    if words_rate != rate:
        print(f"sable.plot: the timings are for {words_rate} Hz, the WAV file is {rate} Hz", file=sys.stderr)
        return 1
    if words and words[-1][2] > len(samples):
        print(f"sable.plot: the timings end after the audio ({words[-1][2]} > {len(samples)} samples)",
              file=sys.stderr)
        return 1
    draw(samples, rate, words, args.png, title=args.wav)
    return 0


if __name__ == "__main__":
    sys.exit(main())
