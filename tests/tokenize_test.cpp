#include "sable.h"
#include "sable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Ids = std::vector<int>;

// Runs tokenize into a large array and returns the ids and what it printed.
Ids run(const std::string &text, std::string *log = nullptr) {
    std::vector<int> ids(8192, -7);
    testing::internal::CaptureStderr();
    const int n = tokenize(text.c_str(), ids.data(), int(ids.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    if (log) *log = err;
    EXPECT_GE(n, 0);
    ids.resize(size_t(std::max(n, 0)));
    return ids;
}

// 2, then 3 and the id of each symbol, then 3, 1.
Ids wrap(const Ids &symbols) {
    Ids out{2};
    for (int id : symbols) {
        out.push_back(3);
        out.push_back(id);
    }
    out.push_back(3);
    out.push_back(1);
    return out;
}

std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

TEST(Tokenize, EveryVocabularySymbolHasItsModelId) {
    // The model's embedding rows 4..48, by code point.
    const char32_t symbols[] = {
        0x61,  0x62,  0x64,  0x65,  0x66,  0x68,  0x69,  0x6A,  0x6B,  0x6C,  0x6D,  0x6E,
        0x6F,  0x70,  0x73,  0x74,  0x75,  0x76,  0x77,  0x7A,  0xE6,  0xF0,  0x14B, 0x251,
        0x254, 0x259, 0x25A, 0x25B, 0x261, 0x26A, 0x279, 0x283, 0x28A, 0x28C, 0x292, 0x361,
        0x3B8, 0x2026, 0x20, 0x21,  0x2C,  0x2E,  0x3A,  0x3B,  0x3F,
    };
    ASSERT_EQ(std::size(symbols), 45u);
    std::string text;
    Ids expected;
    int id = 4;
    for (char32_t cp : symbols) {
        text += utf8(cp);
        expected.push_back(id++);
    }
    std::string log;
    EXPECT_EQ(run(text, &log), wrap(expected));
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

TEST(Tokenize, SequencesDropsAndTransliterations) {
    struct Case {
        const char *text;
        Ids ids;
    };
    const Case cases[] = {
        {"", {2, 3, 1}},
        {"h\u025bl\u02c8o\u028a , w\u02c8\u025ald !",
         {2, 3, 9, 3, 31, 3, 13, 3, 16, 3, 36, 3, 42, 3, 44, 3, 42, 3, 22, 3, 30, 3, 13, 3, 6, 3, 42,
          3, 43, 3, 1}},
        // Affricates are three symbols: d, tie bar, zh.
        {"d\u0361\u0292\u02c8\u028cd\u0361\u0292", {2, 3, 6, 3, 39, 3, 38, 3, 37, 3, 6, 3, 39, 3, 38, 3, 1}},
        {"g\u028ad", wrap({32, 36, 6})},
        {"\u0261\u028ad", wrap({32, 36, 6})},
        {"r", wrap({34})},
        {"\u0252", wrap({27})},
        {"\u025c", wrap({30})},
        // Stress, length, flap, combining tilde, e grave, o slash: all dropped.
        {"\u02c8\u02cc\u02d0\u027e\u0303\u00e8\u00f8", {2, 3, 1}},
        {"\u02c8a\u02d0", wrap({4})},
        {"\u2026", wrap({41})},
        // The phonemizer's output for "Hello, world! It's 3 o'clock."
        {"h\u0259l\u02c8o\u028a , w\u02c8\u025ald ! \u02c8\u026ats \u0259kl\u02c8\u0251k .",
         wrap({9, 29, 13, 16, 36, 42, 44, 42, 22, 30, 13, 6, 42, 43, 42, 33, 19, 18, 42, 29, 12, 13,
               27, 12, 42, 45})},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.text), c.ids) << c.text;
}

TEST(Tokenize, UnknownCharactersWarnWithTheirBytes) {
    struct Case {
        const char *text;
        const char *warning;
    };
    const Case cases[] = {
        {"x", "[tokenize] WARN: unknown char 'x' (78) \u2014 skipping\n"},
        {"\u0250", "[tokenize] WARN: unknown char '\u0250' (c990) \u2014 skipping\n"},
        {"\u1d7b", "[tokenize] WARN: unknown char '\u1d7b' (e1b5bb) \u2014 skipping\n"},
        {"\U0001F600", "[tokenize] WARN: unknown char '\U0001F600' (f09f9880) \u2014 skipping\n"},
        // A stray continuation byte is a character of its own.
        {"\x80", "[tokenize] WARN: unknown char '\x80' (80) \u2014 skipping\n"},
        // A sequence cut off by the end of the text is a shorter character.
        {"\xe1\xb5", "[tokenize] WARN: unknown char '\xe1\xb5' (e1b5) \u2014 skipping\n"},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_EQ(run(c.text, &log), Ids({2, 3, 1})) << c.text;
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), c.warning);
    }
    // Known symbols around the unknown one are kept; the lead byte decides the
    // length, so "\xc9a" swallows the a.
    EXPECT_EQ(run("axb"), wrap({4, 5}));
    EXPECT_EQ(run("\xc9" "ab"), wrap({5}));
}

TEST(Tokenize, LogLineListsAtMostTwentyIds) {
    std::string log;
    run("", &log);
    EXPECT_EQ(log, "[tokenize] 3 tokens: 2 3 1\n");
    run("h\u025bl\u02c8o\u028a , w\u02c8\u025ald !", &log);
    EXPECT_EQ(log, "[tokenize] 31 tokens: 2 3 9 3 31 3 13 3 16 3 36 3 42 3 44 3 42 3 22 3,...\n");

    // Exactly 20 written: no ellipsis.
    int ids[20];
    testing::internal::CaptureStderr();
    EXPECT_EQ(tokenize("aaaaaaaaaaaa", ids, 20), 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tokenize] 20 tokens: 2 3 4 3 4 3 4 3 4 3 4 3 4 3 4 3 4 3 4 3\n");
}

TEST(Tokenize, MaxIdsCutsWithoutOverrunning) {
    int ids[8];
    std::fill(std::begin(ids), std::end(ids), -7);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tokenize("h\u025bl", ids, 5), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tokenize] 5 tokens: 2 3 9 3 31\n");
    EXPECT_EQ(Ids(ids, ids + 8), Ids({2, 3, 9, 3, 31, -7, -7, -7}));

    // Nothing fits: nothing is written, and a null array is then acceptable.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tokenize("abc", ids, 0), 0);
    EXPECT_EQ(tokenize("abc", nullptr, 0), 0);
    EXPECT_EQ(tokenize("abc", ids + 5, -3), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids[5], -7);
}

TEST(Tokenize, PhonemesArrayMatchesTokenize) {
    const std::string text = "k\u02c8\u00e6t";
    int count = -1;
    testing::internal::CaptureStderr();
    int *ids = tokenize_phonemes(text.c_str(), &count);
    int *again = tokenize_phonemes(text.c_str(), nullptr); // a null count is fine
    testing::internal::GetCapturedStderr();
    ASSERT_NE(ids, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Ids(ids, ids + count), wrap({12, 24, 19}));
    EXPECT_EQ(Ids(again, again + count), wrap({12, 24, 19}));
    std::free(ids);
    std::free(again);

    // A null text is refused rather than read.
    count = -1;
    EXPECT_EQ(tokenize_phonemes(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(Tokenize, PhonemesArrayStopsAt4096) {
    // 3000 symbols make 6003 ids; the first 4096 are kept, the end id is lost.
    const std::string text(3000, 'a');
    int count = 0;
    testing::internal::CaptureStderr();
    int *ids = tokenize_phonemes(text.c_str(), &count);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(count, 4096);
    EXPECT_EQ(ids[0], 2);
    for (int i = 1; i < count; ++i) ASSERT_EQ(ids[i], i % 2 ? 3 : 4) << i;
    EXPECT_EQ(log.rfind("[tokenize] 4096 tokens: 2 3 4", 0), 0u) << log;
    std::free(ids);

    // 2046 symbols make exactly 4095 ids, still ending in 3 1.
    ids = tokenize_phonemes(std::string(2046, 'a').c_str(), &count);
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(count, 4095);
    EXPECT_EQ(ids[4093], 3);
    EXPECT_EQ(ids[4094], 1);
    std::free(ids);
}

} // namespace
