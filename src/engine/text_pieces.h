// The pieces a text is synthesised in, each phonemized once: a sentence's
// words are phonemized one by one, the splitter measures pieces from those
// phonemes, and a piece's phonemes are its words' joined, exactly as
// phonemize_text would give them for the piece's text.
#pragma once

#include "frontend/phonemize.h"

#include <string>
#include <vector>

namespace sable {

struct TextPiece {
    std::string text;      // the text phonemize_text is handed for this piece
    std::string phonemes;  // what phonemize_text gives for it
    PhonemizeTally tally;  // what its diagnostic lines say
    std::vector<PhonemePiece> phoneme_pieces; // what phonemize_text_with records for it
    int ids = 0;           // what the tokenizer makes of the phonemes, without its limit
};

// The pieces of one sentence: cut where it exceeds max_ids, and with
// first_max_ids > 0 also where its first piece exceeds first_max_ids (as
// split_sentence_short_first cuts). Returns false when the phonemizer gives
// nothing (not started, or out of memory); nothing is printed.
bool sentence_pieces(const std::string &sentence, int first_max_ids, int max_ids, std::vector<TextPiece> &pieces);

// The pieces of a whole text, sentence by sentence, each cut to max_ids.
bool text_pieces(const std::string &text, int max_ids, std::vector<TextPiece> &pieces);

// Prints the lines phonemize_text(piece.text) prints.
void report_phonemes(const TextPiece &piece);

} // namespace sable
