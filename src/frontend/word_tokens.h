// Which token ids each word of a text gave: the front end of one synthesis
// (phonemes, then ids) with a record per word, so that the durations the
// model gives each id can be summed into each word's time.
#pragma once

#include "frontend/phonemize.h"

#include <string>
#include <vector>

namespace sable {

// A word (or a carried punctuation mark) and the ids it owns.
struct WordTokens {
    std::string text;     // as written in the text
    std::string phonemes; // as in the phoneme string
    int first_token;      // index into the ids
    int last_token;       // inclusive
};

// The ids of a text and the words that own them. The words are in order and
// tile the ids: the first word owns the start id, each word owns the blank
// before each of its symbols and the symbol, then the separating space (and
// its blank) up to the next word, and the last word owns the closing blank
// and end id. A word without any id (dropped by the tokenizer, or cut off by
// the id limit) has no record; when no word has an id, there is none.
struct TokenizedText {
    std::vector<int> ids;
    std::vector<WordTokens> words;
};

// The word records for a phoneme string, from the pieces the phonemizer put
// into it and the offsets of the symbols the tokenizer kept
// (tokenize_recording), for id_count ids in all.
std::vector<WordTokens> assign_tokens(const std::string &phonemes, const std::vector<PhonemePiece> &pieces,
                                      const std::vector<size_t> &symbol_offsets, int id_count);

enum class FrontEndStatus { ok, phonemize_failed, tokenize_failed };

// text -> phonemize_text -> tokenize_phonemes (at most 4096 ids), with the
// same results and diagnostics, plus the word records, into out.
FrontEndStatus tokenize_text(const char *text, TokenizedText &out);

// The tokenizer's half of tokenize_text, for phonemes made already with the
// pieces the phonemizer recorded for them.
FrontEndStatus tokenize_phonemized(const char *phonemes, const std::vector<PhonemePiece> &pieces,
                                   TokenizedText &out);

} // namespace sable
