// Cutting long text into pieces that fit the tokenizer: nothing is lost or
// reordered, every piece fits, the cuts fall at sentence, clause and word
// boundaries in that order of preference, and each word is counted a
// bounded number of times however long the sentence.
#include "engine/text_split.h"

#include <gtest/gtest.h>

#include <algorithm>

using sable::SentencePiece;
using sable::split_sentence;
using sable::split_sentence_short_first;
using sable::split_sentences;
using sable::split_words;

namespace {

// Stand-in for the tokenizer: one id per character plus the three framing ids.
int fake_ids(const std::string &s) { return int(s.size()) + 3; }

// Counts a piece as fake_ids counts its words joined by single spaces, and
// how often it was asked to add a word.
class FakeCounter : public sable::WordIdCounter {
  public:
    explicit FakeCounter(const std::string &sentence) : words_(split_words(sentence)) {}
    void clear() override { chars_ = -1; }
    void add(size_t word) override {
        EXPECT_LT(word, words_.size());
        chars_ += int(words_.at(word).size()) + 1;
        ++adds;
    }
    int ids() const override { return std::max(chars_, 0) + 3; }

    size_t words() const { return words_.size(); }
    size_t adds = 0;

  private:
    std::vector<std::string> words_;
    int chars_ = -1;
};

// Each sentence cut to max_ids, as the engine and the tool cut a text.
std::vector<std::string> split_text(const std::string &text, int max_ids) {
    std::vector<std::string> pieces;
    for (const std::string &sentence : split_sentences(text)) {
        FakeCounter counter(sentence);
        for (const SentencePiece &piece : split_sentence(sentence, counter, max_ids)) pieces.push_back(piece.text);
    }
    return pieces;
}

std::vector<std::string> texts_of(const std::vector<SentencePiece> &pieces) {
    std::vector<std::string> out;
    for (const auto &p : pieces) out.push_back(p.text);
    return out;
}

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

// The pieces' word runs cover the sentence's words in order, and each
// piece's text is those words.
void expect_word_runs(const std::string &sentence, const std::vector<SentencePiece> &pieces) {
    const std::vector<std::string> words = split_words(sentence);
    size_t next = 0;
    for (const SentencePiece &p : pieces) {
        EXPECT_EQ(p.first_word, next) << p.text;
        EXPECT_LT(p.first_word, p.end_word) << p.text;
        ASSERT_LE(p.end_word, words.size());
        std::vector<std::string> own(words.begin() + long(p.first_word), words.begin() + long(p.end_word));
        EXPECT_EQ(split_words(p.text), own) << p.text;
        next = p.end_word;
    }
    EXPECT_EQ(next, words.size());
}

} // namespace

TEST(TextSplit, ShortTextIsSentences) {
    const std::string text = "Hello there. How are you? Fine!\nNext line; ok: yes";
    auto pieces = split_text(text, 4096);
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello there.", "How are you?", "Fine!", "Next line;", "ok:", "yes"}));
}

TEST(TextSplit, DecimalPointIsNoSentenceEnd) {
    auto pieces = split_text("It costs 3.50 dollars.", 4096);
    EXPECT_EQ(pieces, (std::vector<std::string>{"It costs 3.50 dollars."}));
}

TEST(TextSplit, LongSentenceCutsAtCommasThenWords) {
    const std::string text = "alpha beta gamma, delta epsilon zeta, eta theta iota kappa lambda mu nu xi";
    const int max_ids = 25;
    FakeCounter counter(text);
    const auto cut = split_sentence(text, counter, max_ids);
    const auto pieces = texts_of(cut);
    expect_lossless(text, pieces, max_ids);
    expect_word_runs(text, cut);
    // The two first clauses fit whole and stay whole.
    EXPECT_EQ(pieces[0], "alpha beta gamma,");
    EXPECT_EQ(pieces[1], "delta epsilon zeta,");
    EXPECT_GT(pieces.size(), 3u);
}

TEST(TextSplit, SentenceThatFitsKeepsItsText) {
    const std::string sentence = "spaced   out\twords";
    FakeCounter counter(sentence);
    const auto pieces = split_sentence(sentence, counter, 4096);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text, sentence);
    expect_word_runs(sentence, pieces);
}

TEST(TextSplit, TenThousandCharactersLoseNothing) {
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += "Sentence number " + std::to_string(i) + " has a few words, and a clause" + (i % 7 ? "." : "") + " ";
    for (int max_ids : {4096, 60}) {
        auto pieces = split_text(text, max_ids);
        expect_lossless(text, pieces, max_ids);
    }
}

TEST(TextSplit, OverlongWordStaysWhole) {
    const std::string word(200, 'a');
    auto pieces = split_text("short " + word + " end", 50);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], word);
}

TEST(TextSplit, BlankTextGivesNothing) {
    EXPECT_TRUE(split_text(" \n\t ", 4096).empty());
    EXPECT_TRUE(split_text("", 4096).empty());
    FakeCounter counter("");
    EXPECT_TRUE(split_sentence("", counter, 4096).empty());
}

TEST(TextSplit, ShortFirstPieceThenTheRestWhole) {
    const std::string text = "alpha beta gamma, delta epsilon zeta, eta theta iota kappa.";
    FakeCounter counter(text);
    // The first piece fits 25 ids; the rest fits 4096 and stays one piece.
    auto pieces = split_sentence_short_first(text, counter, 25, 4096);
    EXPECT_EQ(texts_of(pieces),
              (std::vector<std::string>{"alpha beta gamma,", "delta epsilon zeta, eta theta iota kappa."}));
    expect_word_runs(text, pieces);
    // The rest is still cut where it exceeds its own limit.
    pieces = split_sentence_short_first(text, counter, 25, 30);
    expect_lossless(text, texts_of(pieces), 30);
    expect_word_runs(text, pieces);
    EXPECT_EQ(pieces.size(), 3u);
    // A sentence that fits the first limit is left whole.
    FakeCounter short_counter("short one.");
    EXPECT_EQ(texts_of(split_sentence_short_first("short one.", short_counter, 25, 4096)),
              (std::vector<std::string>{"short one."}));
}

// A long sentence without punctuation: every word is counted a few times,
// not once per word packed before it.
TEST(TextSplit, WordsAreCountedABoundedNumberOfTimes) {
    for (int words : {200, 2000, 20000}) {
        std::string sentence;
        for (int i = 0; i < words; ++i) sentence += (i ? " w" : "w") + std::to_string(i % 97);
        struct Limits {
            int first, max;
        } limits[] = {{0, 4096}, {0, 300}, {256, 4096}};
        for (const Limits &l : limits) {
            FakeCounter counter(sentence);
            const auto pieces = l.first ? split_sentence_short_first(sentence, counter, l.first, l.max)
                                        : split_sentence(sentence, counter, l.max);
            expect_word_runs(sentence, pieces);
            expect_lossless(sentence, texts_of(pieces), l.max);
            // Whole sentence once, then at most twice more while packing,
            // for each of the two cuts of a short first piece.
            EXPECT_LE(counter.adds, 6 * counter.words()) << words << " words, limit " << l.max;
        }
    }
}
