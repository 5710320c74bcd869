#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/.

Run with Debian's /usr/bin/python3 (the archive seeds use python3-torch's
zip writer). The seeds are small, hand-made inputs that reach each reader's
main paths and its known edge cases; the fuzzers grow from them.
"""
import json
import os
import struct
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))


def out(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- WAV files ---------------------------------------------------------------

def chunk(ident, body, size=None):
    return ident + struct.pack("<I", len(body) if size is None else size) + body


def fmt(tag=1, channels=1, rate=48000, bits=16, extra=b""):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm(*values):
    return struct.pack("<%dh" % len(values), *values)


def wav_seeds():
    t = "audio_read_wav"
    out(t, "mono", riff(fmt(), chunk(b"data", pcm(0, 1, -1, 32767, -32768, 16384, -16384, 7))))
    lst = chunk(b"LIST", b"INFOISFT" + struct.pack("<I", 6) + b"sable\0")
    out(t, "stereo_list", riff(fmt(channels=2, rate=22050), lst, chunk(b"data", pcm(*range(-10, 10))), lst))
    out(t, "fmt18", riff(fmt(extra=b"\0\0"), chunk(b"data", pcm(1, 2, 3))))
    out(t, "extensible", riff(fmt(tag=0xFFFE, extra=struct.pack("<H", 22) + bytes(22)), chunk(b"data", pcm(1, 2))))
    out(t, "float", riff(fmt(tag=3, bits=32), chunk(b"data", struct.pack("<2f", 0.5, -0.5))))
    out(t, "data_first", riff(chunk(b"data", pcm(1, 2)), fmt()))
    out(t, "odd_data", riff(fmt(), chunk(b"data", b"\x01\x02\x03\x04\x05"), chunk(b"LIST", b"odd")))
    out(t, "truncated", riff(fmt(), chunk(b"data", pcm(1, 2, 3), size=1000)))
    out(t, "empty_data", riff(fmt(), chunk(b"data", b"")))
    out(t, "claims_4gb", riff(fmt(), chunk(b"data", b"", size=0xFFFFFFF0)))
    out(t, "two_data", riff(fmt(), chunk(b"data", pcm(1)), chunk(b"data", pcm(5, 6, 7))))
    out(t, "zero_channels", riff(fmt(channels=0), chunk(b"data", pcm(9, 9, 9))))
    out(t, "not_wav", b"RIFX\0\0\0\0WAVEfmt ")


# ---- Manifests and archives ------------------------------------------------

# The fuzz target's small module tree, named as the archive names it.
TREE = [
    ("text_encoder.emb.weight", [6, 4]),
    ("text_encoder.proj.weight", [4, 4, 1]),
    ("text_encoder.proj.bias", [4]),
    ("duration_predictor.scale", []),
    ("duration_predictor.flows.0.logs", [2, 1]),
    ("flow.flows.0.post.weight", [3, 2, 1]),
    ("flow.flows.0.post.bias", [3]),
    ("waveform_decoder.conv_pre.weight_g", [4, 1, 1]),
    ("waveform_decoder.conv_pre.weight_v", [4, 2, 3]),
    ("waveform_decoder.ups.0.weight_g", [2, 1, 1]),
    ("waveform_decoder.ups.0.weight_v", [2, 4, 2]),
    ("waveform_decoder.empty.weight", [0, 3]),
]


def numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


def strides(shape):
    st, acc = [], 1
    for s in reversed(shape):
        st.insert(0, acc)
        acc *= max(s, 1)
    return st


def pack(entries, shared=True):
    """entries -> (manifest dict, {storage key: bytes}); with shared, tensors
    of one module share a record at element offsets."""
    manifest, records = {}, {}
    for name, shape in entries:
        key = name.rsplit(".", 1)[0] if shared else str(len(records))
        key = key.replace(".", "_")
        data = records.get(key, b"")
        offset = len(data) // 4
        n = numel(shape)
        records[key] = data + struct.pack("<%df" % n, *[0.25 * ((i % 7) - 3) + 0.5 for i in range(n)])
        manifest[name] = {"storage_key": key, "offset": offset, "shape": shape,
                          "stride": strides(shape), "numel": n}
    return manifest, records


def write_archive(target, name, records, manifest_text, manifest_name="manifest.json"):
    path = os.path.join(HERE, "corpus", target, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    w = torch._C.PyTorchFileWriter(path)
    for key, data in records.items():
        w.write_record("data/" + key, data, len(data))
    if manifest_text is not None:
        m = manifest_text.encode()
        w.write_record(manifest_name, m, len(m))
    w.write_end_of_file()
    del w


def manifest_seeds():
    manifest, records = pack(TREE)
    flat = json.dumps(manifest, indent=1)
    t = "manifest_scan"
    out(t, "flat", flat)
    out(t, "extras", '{"format": 3, "dims": [1, 2], "a.weight": {"storage_key": "7", "offset": 2, '
                     '"shape": [ 192 , 1 ]}, "b": {"storage_key": "8", "shape": [], "numel": 1}}')
    out(t, "quoted_offset", '{"w": {"storage_key": "0", "offset": "12", "shape": [2], "numel": 2}}')
    out(t, "hostile_numbers", '{"w": {"storage_key": "0", "offset": -4, "shape": [-1, 3], "numel": -3},'
                              ' "v": {"storage_key": "0", "offset": 4294967296, "shape": [4611686018427387904, 4],'
                              ' "numel": 99999999999999999999}}')
    out(t, "wrapper", '{"tensors": {"w": {"storage_key": "0", "shape": [1]}}, "x": "y"}')
    out(t, "duplicates", '{"w": {"storage_key": "0", "shape": [1]}, "w": {"storage_key": "1", "shape": [2, 2]}}')
    out(t, "reserved_names", '{"my_offset": {"storage_key": "0", "shape": [1]}, '
                             '"shape.w": {"storage_key": "0", "shape": [1]}, "ok": {"storage_key": "0"}}')
    out(t, "unterminated", '{"w": {"storage_key": "0, "offset": 1, "shape": [3, 4')

    t = "manifest_load"
    write_archive(t, "tree", records, flat)
    solo_manifest, solo_records = pack(TREE, shared=False)
    write_archive(t, "tree_own_records", solo_records, json.dumps(solo_manifest))
    write_archive(t, "extra_dir_manifest", records, flat, manifest_name="extra/manifest.json")
    bad = dict(manifest)
    bad["text_encoder.emb.weight"] = dict(manifest["text_encoder.emb.weight"], shape=[4, 6])
    bad["text_encoder.proj.weight"] = dict(manifest["text_encoder.proj.weight"], shape=[16])
    bad["flow.flows.0.post.bias"] = dict(manifest["flow.flows.0.post.bias"], offset=1000, numel=3)
    bad["waveform_decoder.conv_pre.weight"] = {"storage_key": "missing", "offset": 0, "shape": [4, 2, 3],
                                               "numel": 24}
    write_archive(t, "mismatches", records, json.dumps(bad))
    write_archive(t, "no_manifest", records, None)


# ---- Phoneme strings and texts ------------------------------------------------

def text_seeds():
    t = "tokenize"
    # The first byte of a tokenize input picks the cut of the bounded call.
    for i, s in enumerate([
        "", "hɛlˈoʊ , wˈɚld !", "d͡ʒˈʌd͡ʒ", "gʊd ɡʊd rɒɜ", "x ɐ ˌɾː\u0303èø", "… ! , . : ; ?",
        "\U0001F600 emoji", "\xe9\x80", ]):
        out(t, "case%d" % i, bytes([5 + i]) + s.encode("utf-8", "surrogateescape"))
    out(t, "stray_bytes", b"\x07\x80\xbf\xc3\xe2\x82\xf0\x9f\x98")
    out(t, "cut_sequence", b"\x09ab\xe2\x82")

    t = "phonemize_text"
    word = "b" * 254
    for i, s in enumerate([
        "", "Hello, world!", "don't it's", "well-known", "I have 3 cats", "Wait...now", "'quoted'",
        "tab\tline\nbreak\rend", "café naïve 😀", "!?.,:;", "0123456789", "q" * 300,
        word + "'s end", word + "'S", word + "'t", word + "'", "x" * 253 + "-'s"]):
        out(t, "case%d" % i, s)
    out(t, "high_bytes", bytes(range(0x80, 0x100)))

    t = "normalize"
    for i, s in enumerate([
        "", "It costs $3.50 on 12/24/2026, Dr. Smith said.", "in 1999, 2026 people, the 1990s",
        "99\u00a2 \u00a320 \u20ac15 $1.2 million USD 30 \u00a53,000", "72\u00b0F 20 \u00b0C 5-km 48kHz 1 km",
        "10:30 7 p.m. Dec. 24, 2026 24 December 2026 Monday, Jan 5th", "1600 Pennsylvania Ave. 221B Baker St.",
        "B-52 COVID-19 2+2=4 3\u00d74 x^2", "555-0123 (555) 123-4567 +44 20 7946 0958 2.0.1 #1",
        "Henry VIII Chapter IV World War II I MIX", "jo@example.com https://www.example.org/a?b=c",
        "caf\u00e9 \uff11\uff12 \u201cq\u201d \u2014 \u2026 \U0001F389 \u00bd m\u00b2",
        "$ 1,2,3 99999999999999999999 1/0 :30", "9" * 4000, "1," * 200, "-" * 50 + "5",
        "6 - 4, 10 / 2 = 5, 3x + 1 = 10, 5 > 3, 1.67 x 10^-27 kg, 1 1/2 tbsp, 120/80, 2008/09",
        "2:00:35 17:00 00:00 8 p.m. ET 0630 hours 2026-01-05T10:30:00Z Aug. 15-17 Mon-Fri in Jan. and",
        "PIN 4821, code is 0042, 020 7946 0958, 415 555 2671, 0x1F, 127.0.0.1:8080, v2.3.0-beta.1, a.yaml",
        "J.R.R. Tolkien, George W. Bush, 10 Main St. Apt. 2, Ave. NW, I-80 W, Charles I was, the XVIII century",
        "EUR 30m, a $3.5M home, a 9V battery, mid-1990s, c. 1450, 49ers, Boeing 737, x ≈ 3"]):
        out(t, "case%d" % i, s)
    out(t, "stray_bytes", b"\x01\x02\x03EUR5 \x80\xbf\xc3\xe2\x82\xf0\x9f\x98")


if __name__ == "__main__":
    wav_seeds()
    manifest_seeds()
    text_seeds()
    sys.exit(0)
