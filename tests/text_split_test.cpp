// Cutting long text into pieces that fit the tokenizer: nothing is lost or
// reordered, every piece fits, and the cuts fall at sentence, clause and word
// boundaries in that order of preference.
#include "engine/text_split.h"

#include <gtest/gtest.h>

#include <algorithm>

using sable::split_for_synthesis;
using sable::split_with_short_first;

namespace {

// Stand-in for the tokenizer: one id per character plus the three framing ids.
int fake_ids(const std::string &s) { return int(s.size()) + 3; }

std::string without_blanks(const std::string &s) {
    std::string out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](char c) { return !std::isspace((unsigned char)c); });
    return out;
}

void expect_lossless(const std::string &text, const std::vector<std::string> &pieces, int max_ids) {
    std::string joined;
    for (const auto &p : pieces) {
        EXPECT_LE(fake_ids(p), max_ids) << p;
        EXPECT_FALSE(p.empty());
        joined += p;
    }
    EXPECT_EQ(without_blanks(joined), without_blanks(text));
}

} // namespace

TEST(TextSplit, ShortTextIsSentences) {
    const std::string text = "Hello there. How are you? Fine!\nNext line; ok: yes";
    auto pieces = split_for_synthesis(text, fake_ids, 4096);
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello there.", "How are you?", "Fine!", "Next line;", "ok:", "yes"}));
}

TEST(TextSplit, DecimalPointIsNoSentenceEnd) {
    auto pieces = split_for_synthesis("It costs 3.50 dollars.", fake_ids, 4096);
    EXPECT_EQ(pieces, (std::vector<std::string>{"It costs 3.50 dollars."}));
}

TEST(TextSplit, LongSentenceCutsAtCommasThenWords) {
    const std::string text = "alpha beta gamma, delta epsilon zeta, eta theta iota kappa lambda mu nu xi";
    const int max_ids = 25;
    auto pieces = split_for_synthesis(text, fake_ids, max_ids);
    expect_lossless(text, pieces, max_ids);
    // The two first clauses fit whole and stay whole.
    EXPECT_EQ(pieces[0], "alpha beta gamma,");
    EXPECT_EQ(pieces[1], "delta epsilon zeta,");
    EXPECT_GT(pieces.size(), 3u);
}

TEST(TextSplit, TenThousandCharactersLoseNothing) {
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += "Sentence number " + std::to_string(i) + " has a few words, and a clause" + (i % 7 ? "." : "") + " ";
    for (int max_ids : {4096, 60}) {
        auto pieces = split_for_synthesis(text, fake_ids, max_ids);
        expect_lossless(text, pieces, max_ids);
    }
}

TEST(TextSplit, OverlongWordStaysWhole) {
    const std::string word(200, 'a');
    auto pieces = split_for_synthesis("short " + word + " end", fake_ids, 50);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], word);
}

TEST(TextSplit, BlankTextGivesNothing) {
    EXPECT_TRUE(split_for_synthesis(" \n\t ", fake_ids, 4096).empty());
    EXPECT_TRUE(split_for_synthesis("", fake_ids, 4096).empty());
}

TEST(TextSplit, ShortFirstPieceThenTheRestWhole) {
    const std::string text = "alpha beta gamma, delta epsilon zeta, eta theta iota kappa.";
    // The first piece fits 25 ids; the rest fits 4096 and stays one piece.
    auto pieces = split_with_short_first(text, fake_ids, 25, 4096);
    EXPECT_EQ(pieces, (std::vector<std::string>{"alpha beta gamma,", "delta epsilon zeta, eta theta iota kappa."}));
    // The rest is still cut where it exceeds its own limit.
    pieces = split_with_short_first(text, fake_ids, 25, 30);
    expect_lossless(text, pieces, 30);
    EXPECT_EQ(pieces.size(), 3u);
    // A sentence that fits the first limit is left whole.
    EXPECT_EQ(split_with_short_first("short one.", fake_ids, 25, 4096), (std::vector<std::string>{"short one."}));
}
