/*
 * Pairs two byte-offset lists over one phoneme string, the phonemizer's pieces and the tokenizer's
 * kept symbols, to find each word's ids. tokenize_text phonemizes, then hands over to
 * tokenize_phonemized, which tokenizes and calls assign_tokens. Both lists must ascend, because a
 * single forward pass matches them.
 */
#include "frontend/word_tokens.h"

#include "frontend/tokenize.h"

#include <cstdlib>
#include <memory>

namespace sable {

std::vector<WordTokens> assign_tokens(const std::string &phonemes, const std::vector<PhonemePiece> &pieces,
                                      const std::vector<size_t> &symbol_offsets, int id_count) {
    std::vector<WordTokens> words;
    size_t symbol = 0; // the first symbol not yet given to a word
    // Symbol offsets {0, 1, 2, 3} with pieces at 0 (length 2) and 3 (length 1) make 11 ids: the
    // first word owns 0 to 6, separator included, the second 7 to 10.
    for (const PhonemePiece &piece : pieces) {
        // Symbols before this piece are separators: they stay with the word before.
        while (symbol < symbol_offsets.size() && symbol_offsets[symbol] < piece.offset) ++symbol;
        const size_t first = symbol;
        while (symbol < symbol_offsets.size() && symbol_offsets[symbol] < piece.offset + piece.length) ++symbol;
        if (symbol == first) continue; // no id of its own
        const int first_blank = int(2 * first + 1);
        // Each record provisionally runs to the final id; the next word with symbols cuts it short
        // here.
        if (!words.empty()) words.back().last_token = first_blank - 1;
        words.push_back({piece.text, phonemes.substr(piece.offset, piece.length),
                         words.empty() ? 0 : first_blank, id_count - 1});
    }
    return words;
}

FrontEndStatus tokenize_text(const char *text, TokenizedText &out) {
    // Cleared before phonemizing, so a failure there leaves no earlier result behind.
    out = {};
    std::vector<PhonemePiece> pieces;
    const std::unique_ptr<char, decltype(&std::free)> phonemes(
        phonemize_text_with(text, default_phonemize_hooks(), &pieces), &std::free);
    if (!phonemes) return FrontEndStatus::phonemize_failed;
    return tokenize_phonemized(phonemes.get(), pieces, out);
}

FrontEndStatus tokenize_phonemized(const char *phonemes, const std::vector<PhonemePiece> &pieces,
                                   TokenizedText &out) {
    out = {};
    constexpr int kMaxIds = 4096; // as tokenize_phonemes
    std::vector<size_t> symbol_offsets;
    out.ids.resize(kMaxIds);
    const int n = tokenize_recording(phonemes, out.ids.data(), kMaxIds, &symbol_offsets);
    if (n <= 0) return FrontEndStatus::tokenize_failed;
    out.ids.resize(size_t(n));
    out.words = assign_tokens(phonemes, pieces, symbol_offsets, n);
    return FrontEndStatus::ok;
}

} // namespace sable
