// Text the front end meets in real hosts: very long input, binary garbage,
// emoji and other multi-byte characters, only punctuation, only digits, one
// enormous word. Each gives a phoneme string and a well-framed id list (or a
// clear error), and sable_tts on short versions returns samples.
#include "sable.h"
#include "sable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Phonemes = std::unique_ptr<char, FreeDeleter>;

Phonemes phonemize(const std::string &text) {
    EXPECT_EQ(phonemize_init(nullptr), 0);
    return Phonemes(phonemize_text(text.c_str()));
}

std::string repeat(const std::string &unit, int times, const std::string &separator) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? separator : "") + unit;
    return out;
}

// NUL-free pseudo-random bytes (a fixed LCG, so every run sees the same text).
std::string garbage(size_t length, uint32_t seed) {
    std::string out;
    while (out.size() < length) {
        seed = seed * 1664525u + 1013904223u;
        const char c = static_cast<char>(seed >> 24);
        if (c) out += c;
    }
    return out;
}

// The id list's framing: 2, a blank 3 before every symbol id (4..48), then
// 3 and 1 -- or, when cut at 4096, the same pattern without its end.
void expect_framed(const std::string &phonemes, const std::string &label) {
    int count = -1;
    std::unique_ptr<int, FreeDeleter> ids(tokenize_phonemes(phonemes.c_str(), &count));
    ASSERT_NE(ids, nullptr) << label;
    ASSERT_GE(count, 3) << label;
    ASSERT_LE(count, 4096) << label;
    const int *id = ids.get();
    const bool complete = count < 4096;
    EXPECT_EQ(id[0], 2) << label;
    for (int i = 1; i < count; ++i) {
        if (i % 2 == 1)
            ASSERT_EQ(id[i], 3) << label << " at " << i;
        else if (complete && i == count - 1)
            ASSERT_EQ(id[i], 1) << label;
        else
            ASSERT_TRUE(id[i] >= 4 && id[i] <= 48) << label << " id " << id[i] << " at " << i;
    }
}

} // namespace

TEST(HostileText, KnownResults) {
    // Lexicon words only, so the expected strings follow from the phonemizer's
    // own output for the plain words.
    const std::string unit = "We see the cat run.";
    const Phonemes unit_phonemes = phonemize(unit);
    ASSERT_NE(unit_phonemes, nullptr);
    const std::string p_unit = unit_phonemes.get();
    ASSERT_FALSE(p_unit.empty());
    const std::string p_words = phonemize("the cat sat").get();

    const std::string long_text = repeat(unit, 5000, " "); // 100,000 characters
    ASSERT_EQ(long_text.size(), 99999u);
    const struct {
        const char *label;
        std::string text, expected;
    } cases[] = {
        {"100,000 characters", long_text + " ", repeat(p_unit, 5000, " ")},
        {"lines and tabs", repeat(unit, 50, "\r\n\t"), repeat(p_unit, 50, " ")},
        {"emoji only", "\U0001F600\U0001F44D\U0001F3FD\U0001F389", ""},
        {"words between multi-byte characters",
         "\U0001F600the\u00A0\U0001F44D\U0001F3FDcat\u65E5\u672C\u8A9Esat\u2026\u0395\u03BB", p_words},
        {"punctuation only", "...!!!???,,,;;;:::()[]{}\"\u2026\u2013\u2014*&^%$#@/\\|~`<>=+_",
         ". . . ! ! ! ? ? ? , , , ; ; ; : : :"},
        {"digits only", "0123456789 9876543210 42", ""},
        {"digits and marks", "3.14159, 2:30; 10?", ". , : ; ?"},
        {"control bytes", "\x01\x02\x03\x7f\x1b[0]\x08", ""},
        {"lone continuation and lead bytes", "\x80\xbf\xc3\xe2\x82\xf0\x9f\x98", ""},
    };
    for (const auto &c : cases) {
        const Phonemes phonemes = phonemize(c.text);
        ASSERT_NE(phonemes, nullptr) << c.label;
        EXPECT_EQ(std::string(phonemes.get()), c.expected) << c.label;
        expect_framed(phonemes.get(), c.label);
    }
}

TEST(HostileText, WordsTheLexiconLacks) {
    // These reach espeak-ng, whose output is its own; what matters is that each
    // gives a string the tokenizer frames properly.
    const std::string letters = repeat("abcdefghij", 1000, ""); // one word of 10,000 letters
    const struct {
        const char *label;
        std::string text;
    } cases[] = {
        {"10,000-letter word", letters},
        {"binary garbage", garbage(3000, 7)},
        {"254 letters and a possessive", std::string(254, 'b') + "'s and more"},
        {"apostrophe at the 255th byte", std::string(254, 'b') + "'t'"},
        {"hyphens and apostrophes", "--'-'--well-known'''''-x-"},
        {"accented words", "caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u00fcber"},
    };
    for (const auto &c : cases) {
        const Phonemes phonemes = phonemize(c.text);
        ASSERT_NE(phonemes, nullptr) << c.label;
        expect_framed(phonemes.get(), c.label);
    }
}

TEST(HostileText, TokenizerOnRawBytes) {
    // The tokenizer may be handed any string by a host; it never reads past
    // the terminator, and every list is framed.
    const struct {
        const char *label;
        std::string text;
    } cases[] = {
        {"garbage", garbage(5000, 11)},
        {"cut four-byte sequence", "h\xf0\x9f"},
        {"cut three-byte sequence", "h\xe2\x82"},
        {"lead byte before the end", "\xc9"},
        {"9,000 symbols", std::string(9000, 'a')},
    };
    for (const auto &c : cases) expect_framed(c.text, c.label);
}

TEST(HostileText, SynthesisReturnsSamples) {
    // The build's test voice (sable-archive random --seed 1).
    const std::string archive = std::string(SABLE_BINARY_DIR) + "/test-voice.sable";
    ASSERT_EQ(sable_load(archive.c_str(), nullptr), 0);
    // Short texts that phonemize to few ids: synthesis time grows with them.
    const char *const texts[] = {
        "\U0001F600\U0001F44D", "?!", "1234", "\x01\x02\x7f", "\x80\xff\xfe", "\xf0\x9f", "caf\u00e9!", "-'-",
    };
    for (const char *text : texts) {
        int count = -1;
        float *samples = sable_tts(text, &count, 1.0f);
        ASSERT_NE(samples, nullptr) << text;
        EXPECT_GT(count, 0) << text;
        EXPECT_EQ(count % 512, 0) << text;
        for (int i = 0; i < count; ++i) ASSERT_TRUE(std::isfinite(samples[i])) << text << " at " << i;
        std::free(samples);
    }
    // Garbage that reaches espeak-ng, kept short.
    int count = -1;
    float *samples = sable_tts(garbage(24, 5).c_str(), &count, 1.0f);
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(count % 512, 0);
    std::free(samples);
    sable_unload();
}
