#!/usr/bin/python3
"""Regenerates data/lexicon.tsv from the CMU Pronouncing Dictionary as
packaged on the npm registry (cmu-pronouncing-dictionary 3.0.0, ISC).

    cd "$(mktemp -d)" && npm pack cmu-pronouncing-dictionary@3.0.0
    /usr/bin/python3 tools/cmudict_to_ipa.py cmu-pronouncing-dictionary-3.0.0.tgz data/lexicon.tsv

The source may be the packed .tgz or its unpacked "package" directory.

Kept: words made only of a-z and the apostrophe, with their first
pronunciation (the "word(2)", "word(3)" alternatives fail the character test
and fall away). ARPAbet becomes the IPA style the phonemizer expects: the
stress mark goes immediately before the vowel, AH0 is the schwa and other AH
the wedge, r-coloured vowels are "ɚ". Any symbol outside the tables below
stops the conversion, and so does a character outside the 39 the tokenizer
handles, so a changed source cannot slip odd data into the library.

Output: one "word<TAB>pronunciation" line per word, sorted by the UTF-8
bytes of the word, LF line ends.
"""

import json
import os
import re
import sys
import tarfile

PACKAGE = "cmu-pronouncing-dictionary"
VERSION = "3.0.0"

VOWELS = {
    "AA": "ɑ", "AE": "æ", "AO": "ɔ", "AW": "aʊ", "AY": "aɪ", "EH": "ɛ",
    "ER": "ɚ", "EY": "eɪ", "IH": "ɪ", "IY": "i", "OW": "oʊ", "OY": "ɔɪ",
    "UH": "ʊ", "UW": "u",
    # AH depends on stress and is handled in convert().
}
CONSONANTS = {
    "B": "b", "CH": "t͡ʃ", "D": "d", "DH": "ð", "F": "f", "G": "ɡ",
    "HH": "h", "JH": "d͡ʒ", "K": "k", "L": "l", "M": "m", "N": "n",
    "NG": "ŋ", "P": "p", "R": "ɹ", "S": "s", "SH": "ʃ", "T": "t",
    "TH": "θ", "V": "v", "W": "w", "Y": "j", "Z": "z", "ZH": "ʒ",
}
STRESS = {"0": "", "1": "ˈ", "2": "ˌ"}

# Every character the tokenizer maps to a token, plus the two stress marks it
# drops. Nothing else may appear in a pronunciation.
ALLOWED = set("abdefhijklmnopstuvwz" "æðŋɑɔəɚɛɡɪɹʃʊʌʒθ" "\u02c8\u02cc" "\u0361")
assert len(ALLOWED) == 39

WORD = re.compile(r"[a-z']+\Z")


class ConversionError(Exception):
    pass


def convert(word, arpabet):
    """Turns one ARPAbet pronunciation into IPA; raises on unknown symbols."""
    # A few entries carry a trailing "# comment" (origin notes).
    phones = arpabet.split("#", 1)[0].split()
    if not phones:
        raise ConversionError(f"{word!r}: empty pronunciation")
    out = []
    for phone in phones:
        if phone in CONSONANTS:
            out.append(CONSONANTS[phone])
            continue
        base, digit = phone[:-1], phone[-1:]
        if digit not in STRESS or not (base in VOWELS or base == "AH"):
            raise ConversionError(f"{word!r}: unknown symbol {phone!r} in {arpabet!r}")
        if base == "AH":
            ipa = "ə" if digit == "0" else "ʌ"
        else:
            ipa = VOWELS[base]
        out.append(STRESS[digit] + ipa)
    ipa = "".join(out)
    bad = sorted(set(ipa) - ALLOWED)
    if bad:
        raise ConversionError(f"{word!r}: characters {bad!r} outside the allowed set")
    return ipa


def read_source(path):
    """Returns (package.json text, index.js text) from a .tgz or a directory."""
    if os.path.isdir(path):
        with open(os.path.join(path, "package.json"), encoding="utf-8") as f:
            meta = f.read()
        with open(os.path.join(path, "index.js"), encoding="utf-8") as f:
            return meta, f.read()
    with tarfile.open(path, "r:gz") as tar:
        def member(name):
            return tar.extractfile(f"package/{name}").read().decode("utf-8")
        return member("package.json"), member("index.js")


def parse_dictionary(js):
    """index.js exports one object literal that is also valid JSON."""
    marker = "export const dictionary = "
    if marker not in js:
        raise ConversionError("index.js lacks the exported dictionary")
    start = js.index(marker) + len(marker)
    end = js.rindex("}") + 1
    try:
        entries = json.loads(js[start:end])
    except json.JSONDecodeError as e:
        raise ConversionError(f"index.js does not hold the expected object: {e}") from None
    if not isinstance(entries, dict) or not entries:
        raise ConversionError("index.js holds no entries")
    return entries


def main(argv):
    if len(argv) != 3:
        sys.exit(f"usage: {argv[0]} SOURCE(.tgz|dir) OUTPUT.tsv")
    source, output = argv[1], argv[2]
    meta_text, js = read_source(source)
    meta = json.loads(meta_text)
    if meta.get("name") != PACKAGE or meta.get("version") != VERSION:
        raise ConversionError(
            f"expected {PACKAGE}@{VERSION}, got {meta.get('name')}@{meta.get('version')}")

    lexicon = {}
    for key, arpabet in parse_dictionary(js).items():
        if not WORD.match(key):
            continue  # alternatives "(n)", abbreviations with dots, digits, ...
        if key in lexicon:
            raise ConversionError(f"{key!r}: duplicate word")
        lexicon[key] = convert(key, arpabet)

    rows = sorted(lexicon.items(), key=lambda kv: kv[0].encode("utf-8"))
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        for word, ipa in rows:
            f.write(f"{word}\t{ipa}\n")
    os.replace(tmp, output)

    apostrophes = sum("'" in w for w, _ in rows)
    longest = max(len(w) for w, _ in rows)
    pron_bytes = [len(p.encode("utf-8")) for _, p in rows]
    print(f"{output}: {len(rows)} words, {apostrophes} with an apostrophe, "
          f"longest word {longest} bytes, pronunciations {min(pron_bytes)}-{max(pron_bytes)} bytes",
          file=sys.stderr)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except ConversionError as e:
        sys.exit(f"cmudict_to_ipa: {e}")
