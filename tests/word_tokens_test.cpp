// Word records of the front end: the words as the phonemizer splits them,
// each owning the ids its phonemes gave, tiling the id sequence in order,
// with the same phonemes, ids and diagnostics as the plain front end.
#include "frontend/tokenize.h"
#include "frontend/word_tokens.h"
#include "sable.h"
#include "sable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class WordTokensTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        CaptureStderr();
        ASSERT_EQ(phonemize_init(nullptr), 0);
        GetCapturedStderr();
    }
    static void TearDownTestSuite() { phonemize_cleanup(); }
};

// The ids of a phoneme string between the framing: 3 s1 3 s2 ...
std::vector<int> symbol_ids(const std::string &phonemes) {
    std::vector<int> ids(2 * phonemes.size() + 3);
    CaptureStderr();
    const int n = tokenize(phonemes.c_str(), ids.data(), int(ids.size()));
    GetCapturedStderr();
    return std::vector<int>(ids.begin() + 1, ids.begin() + (n - 2));
}

// Checks that words tile ids from the first to the last id, in order.
void expect_tiling(const sable::TokenizedText &t, const std::string &label) {
    if (t.words.empty()) return;
    EXPECT_EQ(t.words.front().first_token, 0) << label;
    EXPECT_EQ(t.words.back().last_token, int(t.ids.size()) - 1) << label;
    for (size_t i = 0; i < t.words.size(); ++i) {
        EXPECT_LE(t.words[i].first_token, t.words[i].last_token) << label << " word " << i;
        if (i) EXPECT_EQ(t.words[i].first_token, t.words[i - 1].last_token + 1) << label << " word " << i;
    }
}

} // namespace

TEST_F(WordTokensTest, WordsOwnTheirIdsAndMatchThePlainFrontEnd) {
    struct Case {
        const char *text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"Hello", {"Hello"}},
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"I have 3 cats", {"I", "have", "cats"}}, // digits are not spoken
        {"@#$ %^& 123", {}},                      // nothing to say
        {"?!...", {"?", "!", ".", ".", "."}},
        {"don't stop:  well-known; yes", {"don't", "stop", ":", "well-known", ";", "yes"}},
        {"caf\xc3\xa9 au lait", {"caf", "au", "lait"}}, // non-ASCII bytes end a word
    };
    for (const Case &c : cases) {
        // The plain front end, with its diagnostics.
        CaptureStderr();
        char *phonemes = phonemize_text(c.text);
        ASSERT_NE(phonemes, nullptr);
        int count = 0;
        int *ids = tokenize_phonemes(phonemes, &count);
        const std::string plain_log = GetCapturedStderr();
        ASSERT_NE(ids, nullptr);
        const std::vector<int> plain_ids(ids, ids + count);
        std::free(ids);
        std::free(phonemes);

        sable::TokenizedText t;
        CaptureStderr();
        ASSERT_EQ(sable::tokenize_text(c.text, t), sable::FrontEndStatus::ok);
        EXPECT_EQ(GetCapturedStderr(), plain_log) << c.text;
        EXPECT_EQ(t.ids, plain_ids) << c.text;

        std::vector<std::string> texts;
        for (const auto &w : t.words) texts.push_back(w.text);
        EXPECT_EQ(texts, c.words) << c.text;
        expect_tiling(t, c.text);

        // Each word's ids: the start id for the first, then its own symbols
        // (as its phonemes alone tokenize), then the space before the next
        // word, or the closing blank and end id for the last.
        for (size_t i = 0; i < t.words.size(); ++i) {
            const sable::WordTokens &w = t.words[i];
            std::vector<int> want;
            if (i == 0) want.push_back(sable::kTokenStart);
            const std::vector<int> own = symbol_ids(w.phonemes);
            EXPECT_FALSE(own.empty()) << c.text << ": " << w.text;
            want.insert(want.end(), own.begin(), own.end());
            if (i + 1 < t.words.size()) want.insert(want.end(), {sable::kTokenBlank, 42});
            else want.insert(want.end(), {sable::kTokenBlank, sable::kTokenEnd});
            const std::vector<int> got(t.ids.begin() + w.first_token, t.ids.begin() + w.last_token + 1);
            EXPECT_EQ(got, want) << c.text << ": " << w.text;
        }
    }
}

TEST_F(WordTokensTest, IdLimitCutsTheWordsThatNoLongerFit) {
    // Each "hello" gives its symbols and a space, with their blanks; 600 of
    // them exceed the 4096 ids, and word k keeps a record while its first
    // blank, at k * per_word + 1, is among them.
    CaptureStderr();
    char *phonemes = phonemize_text("hello");
    GetCapturedStderr();
    ASSERT_NE(phonemes, nullptr);
    const int per_word = int(symbol_ids(phonemes).size()) + 2;
    std::free(phonemes);
    std::string text;
    for (int i = 0; i < 600; ++i) text += "hello ";
    ASSERT_GT(600 * per_word, 4096);

    sable::TokenizedText t;
    CaptureStderr();
    ASSERT_EQ(sable::tokenize_text(text.c_str(), t), sable::FrontEndStatus::ok);
    GetCapturedStderr();
    ASSERT_EQ(t.ids.size(), 4096u);
    EXPECT_EQ(t.words.size(), size_t((4096 - 2) / per_word + 1));
    expect_tiling(t, "600 words");
    EXPECT_EQ(t.words.back().first_token, per_word * (int(t.words.size()) - 1) + 1);
}

TEST(AssignTokens, SymbolsWithoutAWordGoToTheWordBefore) {
    // Phonemes "ab ? cd": the middle piece's character is unknown to the
    // tokenizer, so it has no id and no record, and the two spaces around it
    // stay with "ab".
    const std::string phonemes = "ab ? cd";
    const std::vector<sable::PhonemePiece> pieces = {{"ab", 0, 2}, {"x", 3, 1}, {"cd", 5, 2}};
    // Kept symbols: a b, space, space, c d (the "?" stands for a dropped one).
    const std::vector<size_t> offsets = {0, 1, 2, 4, 5, 6};
    const int ids = 2 * 6 + 3;
    const auto words = sable::assign_tokens(phonemes, pieces, offsets, ids);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "ab");
    EXPECT_EQ(words[0].first_token, 0);
    EXPECT_EQ(words[0].last_token, 8); // 2, a, b and both spaces with their blanks
    EXPECT_EQ(words[1].phonemes, "cd");
    EXPECT_EQ(words[1].first_token, 9);
    EXPECT_EQ(words[1].last_token, ids - 1);

    // Cut after the first blank of "cd": it keeps that blank only. Cut
    // before it: "cd" has no record and "ab" runs to the last id.
    const auto cut = sable::assign_tokens(phonemes, pieces, {0, 1, 2, 4, 5}, 10);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].first_token, 9);
    EXPECT_EQ(cut[1].last_token, 9);
    const auto gone = sable::assign_tokens(phonemes, pieces, {0, 1, 2, 4}, 9);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].last_token, 8);
}
