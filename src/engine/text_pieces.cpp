#include "engine/text_pieces.h"

#include "engine/text_split.h"
#include "frontend/tokenize.h"

#include <cstdlib>
#include <memory>

namespace sable {
namespace {

// One word of a sentence with its phonemes and their symbol count.
struct WordPhonemes {
    std::string phonemes;
    std::vector<PhonemePiece> pieces; // offsets into phonemes
    PhonemizeTally tally;
    int symbols = 0;
};

// The phonemes of consecutive words joined as phonemize_text joins its
// pieces: a space before each appended piece unless the string is empty or
// already ends in one. Every word boundary is white space, which the
// phonemizer only skips, so the joined string is what phonemize_text gives
// for the words' text; each word's phonemes are whole UTF-8 characters (the
// lexicon's and espeak-ng's), so the tokenizer reads the joined string as
// the words' symbols plus the spaces.
class PhonemeJoin {
  public:
    void clear() {
        phonemes_.clear();
        pieces_.clear();
        tally_ = PhonemizeTally{};
        symbols_ = 0;
    }
    // Appends a word; with_pieces also keeps its phoneme pieces, moved to
    // where the word's phonemes start.
    void add(const WordPhonemes &word, bool with_pieces) {
        if (word.tally.pieces > 0 && !phonemes_.empty() && phonemes_.back() != ' ') {
            phonemes_ += ' ';
            symbols_ += space_symbols();
        }
        if (with_pieces)
            for (PhonemePiece piece : word.pieces) {
                piece.offset += phonemes_.size();
                pieces_.push_back(std::move(piece));
            }
        phonemes_ += word.phonemes;
        symbols_ += word.symbols;
        tally_.merge(word.tally);
    }
    const std::string &phonemes() const { return phonemes_; }
    const std::vector<PhonemePiece> &pieces() const { return pieces_; }
    const PhonemizeTally &tally() const { return tally_; }
    int ids() const { return ids_for_symbols(symbols_); }

  private:
    static int space_symbols() {
        static const int symbols = count_symbols(" ");
        return symbols;
    }

    std::string phonemes_;
    std::vector<PhonemePiece> pieces_;
    PhonemizeTally tally_;
    int symbols_ = 0;
};

class PhonemeIdCounter : public WordIdCounter {
  public:
    explicit PhonemeIdCounter(const std::vector<WordPhonemes> &words) : words_(words) {}
    void clear() override { join_.clear(); }
    void add(size_t word) override { join_.add(words_[word], false); }
    int ids() const override { return join_.ids(); }

  private:
    const std::vector<WordPhonemes> &words_;
    PhonemeJoin join_;
};

bool phonemize_words(const std::string &sentence, std::vector<WordPhonemes> &words) {
    words.clear();
    for (const std::string &text : split_words(sentence)) {
        WordPhonemes word;
        std::unique_ptr<char, decltype(&std::free)> phonemes(
            phonemize_quietly(text.c_str(), default_phonemize_hooks(), &word.pieces, word.tally), &std::free);
        if (!phonemes) return false;
        word.phonemes = phonemes.get();
        word.symbols = count_symbols(phonemes.get());
        words.push_back(std::move(word));
    }
    return true;
}

} // namespace

bool sentence_pieces(const std::string &sentence, int first_max_ids, int max_ids, std::vector<TextPiece> &pieces) {
    std::vector<WordPhonemes> words;
    if (!phonemize_words(sentence, words)) return false;
    PhonemeIdCounter counter(words);
    const std::vector<SentencePiece> cuts = first_max_ids > 0
                                                ? split_sentence_short_first(sentence, counter, first_max_ids, max_ids)
                                                : split_sentence(sentence, counter, max_ids);
    PhonemeJoin join;
    for (const SentencePiece &cut : cuts) {
        join.clear();
        for (size_t word = cut.first_word; word < cut.end_word; ++word) join.add(words[word], true);
        pieces.push_back({cut.text, join.phonemes(), join.tally(), join.pieces(), join.ids()});
    }
    return true;
}

bool text_pieces(const std::string &text, int max_ids, std::vector<TextPiece> &pieces) {
    for (const std::string &sentence : split_sentences(text))
        if (!sentence_pieces(sentence, 0, max_ids, pieces)) return false;
    return true;
}

void report_phonemes(const TextPiece &piece) {
    report_phonemes(piece.text.c_str(), piece.phonemes.c_str(), piece.tally);
}

} // namespace sable
