// Cutting long text into pieces that each fit the tokenizer's id limit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sable {

// The sentences of text: cut after . ! ? ; : followed by white space, and at
// line breaks; blank pieces dropped, each piece trimmed.
std::vector<std::string> split_sentences(const std::string &text);

// The words of text: its runs of characters other than white space.
std::vector<std::string> split_words(const std::string &text);

// The id count of a piece of a sentence, built up word by word. Words are
// numbered as split_words numbers the sentence's words; a piece is a run of
// consecutive words, and ids() is what the tokenizer makes of it. The
// splitter adds each word a bounded number of times, so splitting is
// linear in the sentence's length.
class WordIdCounter {
  public:
    virtual ~WordIdCounter() = default;
    // Starts an empty piece.
    virtual void clear() = 0;
    // Appends the given word to the piece; words come in increasing order.
    virtual void add(size_t word) = 0;
    // Ids of the piece so far, framing ids included.
    virtual int ids() const = 0;
};

// One piece of a sentence: the words [first_word, end_word) and their text,
// the runs of the sentence the splitter kept joined by single spaces.
struct SentencePiece {
    std::string text;
    size_t first_word = 0;
    size_t end_word = 0;
};

// Cuts a sentence whose id count exceeds max_ids at commas and, if still too
// long, between words, packing neighbours back together while they fit. A
// sentence that fits stays one piece with its text as given. Every word of
// the sentence ends up in exactly one piece, in order. A single word longer
// than max_ids stays whole (and is cut by the tokenizer). A blank sentence
// gives no piece.
std::vector<SentencePiece> split_sentence(const std::string &sentence, WordIdCounter &counter, int max_ids);

// The pieces of one sentence for a stream's start: the first piece cut as
// split_sentence cuts for first_max_ids, the rest of the sentence as it cuts
// for max_ids. Nothing is lost or reordered.
std::vector<SentencePiece> split_sentence_short_first(const std::string &sentence, WordIdCounter &counter,
                                                      int first_max_ids, int max_ids);

} // namespace sable
