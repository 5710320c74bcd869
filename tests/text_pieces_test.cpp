// The pieces a text is synthesised in carry the phonemes, ids, lines and
// phoneme pieces (for timings) that phonemize_text and the tokenizer give for
// each piece's text, although each word was phonemized only once, on its own.
#include "engine/text_pieces.h"
#include "engine/text_split.h"
#include "sable.h"
#include "sable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Cuts sentences into pieces, then runs each piece's text afresh through direct() and compares the
// two results field by field, down to the lines printed on stderr. The fixture starts the
// phonemizer once for its tests and stops it after them, since both the cutting and the direct
// route depend on it. The last test stands outside the fixture because it needs the phonemizer
// stopped. Stderr captures cannot be nested, so direct(), which opens its own, must be called
// while none is open.
class TextPieces : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        CaptureStderr();
        ASSERT_EQ(phonemize_init(nullptr), 0);
        GetCapturedStderr();
    }
    static void TearDownTestSuite() { phonemize_cleanup(); }
};

// lines is what phonemizing printed to stderr, and ids is the count the tokenizer returned, not
// the ids themselves. If phonemizing fails, phonemes stays empty and ids stays 0.
struct Direct {
    std::string phonemes, lines;
    std::vector<sable::PhonemePiece> pieces;
    int ids = 0;
};

// What phonemize_text (with its pieces recorded) and the tokenizer (without
// its limit) give for text.
Direct direct(const std::string &text) {
    Direct d;
    CaptureStderr();
    char *phonemes = sable::phonemize_text_with(text.c_str(), sable::default_phonemize_hooks(), &d.pieces);
    d.lines = GetCapturedStderr();
    EXPECT_NE(phonemes, nullptr) << text;
    if (!phonemes) return d;
    d.phonemes = phonemes;
    // Two slots per phoneme byte plus three, so 10 bytes give room for 23 ids; a buffer that
    // filled up would lower the count compared with piece.ids.
    std::vector<int> ids(2 * d.phonemes.size() + 3);
    // Captured apart from the phonemizer's output and dropped, so that d.lines can be compared
    // with what report_phonemes prints.
    CaptureStderr();
    d.ids = tokenize(phonemes, ids.data(), int(ids.size()));
    GetCapturedStderr();
    std::free(phonemes);
    return d;
}

// Joins the copies with single spaces and none at the ends: "a b" three times gives "a b a b a b".
std::string words_of(const std::string &text, int copies) {
    std::string out;
    for (int i = 0; i < copies; ++i) out += (i ? " " : "") + text;
    return out;
}

} // namespace

TEST_F(TextPieces, EachPieceIsWhatItsOwnTextGives) {
    struct Case {
        std::string text;
        // A first_max_ids of 0 means the first piece has no limit of its own and max_ids applies
        // to it too.
        int first_max_ids, max_ids;
    } cases[] = {
        {"Hello, world! It's 3 o'clock.", 0, 4096},
        // Words the lexicon lacks go to espeak-ng; digits, quotes and marks
        // glued to words; runs of white space inside a sentence.
        {"Zorblax   quixotically\tflummoxed 42 \"glorp\" (snark), wait...now; 123 456", 0, 4096},
        {"A lone ' and - and ,, and ... between words", 0, 40},
        // Cut at commas, then between words.
        {words_of("the quick brown fox jumps over the lazy dog,", 30), 0, 300},
        {words_of("she sells seashells by the seashore", 200), 0, 4096},
        // A short first piece, then the rest.
        {words_of("the quick brown fox jumps over the lazy dog", 40), 256, 4096},
        {words_of("Zorblax, quixotically", 60), 256, 300},
    };
    for (const Case &c : cases) {
        for (const std::string &sentence : sable::split_sentences(c.text)) {
            std::vector<sable::TextPiece> pieces;
            CaptureStderr();
            ASSERT_TRUE(sable::sentence_pieces(sentence, c.first_max_ids, c.max_ids, pieces));
            EXPECT_EQ(GetCapturedStderr(), "") << "splitting prints nothing: " << sentence;
            ASSERT_FALSE(pieces.empty()) << sentence;
            std::string words;
            for (size_t i = 0; i < pieces.size(); ++i) {
                const sable::TextPiece &piece = pieces[i];
                const Direct d = direct(piece.text);
                EXPECT_EQ(piece.phonemes, d.phonemes) << piece.text;
                EXPECT_EQ(piece.ids, d.ids) << piece.text;
                // Must stop the test on a mismatch, because the loop below indexes both lists by
                // the same k.
                ASSERT_EQ(piece.phoneme_pieces.size(), d.pieces.size()) << piece.text;
                for (size_t k = 0; k < d.pieces.size(); ++k) {
                    EXPECT_EQ(piece.phoneme_pieces[k].text, d.pieces[k].text) << piece.text;
                    EXPECT_EQ(piece.phoneme_pieces[k].offset, d.pieces[k].offset) << piece.text;
                    EXPECT_EQ(piece.phoneme_pieces[k].length, d.pieces[k].length) << piece.text;
                }
                CaptureStderr();
                sable::report_phonemes(piece);
                EXPECT_EQ(GetCapturedStderr(), d.lines) << piece.text;
                // With limits 256 and 300, piece 0 may have 256 ids and later pieces 300; with 0
                // and 300, piece 0 may have 300 as well.
                const int limit = i == 0 && c.first_max_ids > 0 ? c.first_max_ids : c.max_ids;
                // A piece of one word is exempt: it cannot be cut further, so it may exceed the
                // limit.
                if (sable::split_words(piece.text).size() > 1) EXPECT_LE(piece.ids, limit) << piece.text;
                words += (i ? " " : "") + piece.text;
            }
            // Compares words rather than text, since a cut sentence need not keep its original
            // runs of white space.
            EXPECT_EQ(sable::split_words(words), sable::split_words(sentence));
            if (pieces.size() == 1) EXPECT_EQ(pieces[0].text, sentence);
        }
    }
}

TEST_F(TextPieces, LongTextIsCutLikeEachSentence) {
    const std::string text = "First one here. " + words_of("and on and on", 700) + ". Last.";
    std::vector<sable::TextPiece> pieces;
    ASSERT_TRUE(sable::text_pieces(text, 4096, pieces));
    // The short first and last sentences give one piece each, so more than three pieces proves
    // that the 2800-word middle was cut.
    ASSERT_GT(pieces.size(), 3u);
    EXPECT_EQ(pieces.front().text, "First one here.");
    EXPECT_EQ(pieces.back().text, "Last.");
    for (const auto &piece : pieces) {
        EXPECT_LE(piece.ids, 4096) << piece.text;
        EXPECT_EQ(piece.phonemes, direct(piece.text).phonemes) << piece.text;
    }
}

TEST(TextPiecesNotStarted, PhonemizerNotRunningFails) {
    // Stops the phonemizer here so that the outcome does not depend on which tests ran earlier.
    phonemize_cleanup();
    std::vector<sable::TextPiece> pieces;
    EXPECT_FALSE(sable::sentence_pieces("hello there", 0, 4096, pieces));
    EXPECT_FALSE(sable::text_pieces("hello there. again", 4096, pieces));
}
