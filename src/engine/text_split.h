// Cutting long text into pieces that each fit the tokenizer's id limit.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sable {

// The sentences of text: cut after . ! ? ; : followed by white space, and at
// line breaks; blank pieces dropped, each piece trimmed.
std::vector<std::string> split_sentences(const std::string &text);

// Splits text into sentences, then cuts any sentence whose id count exceeds
// max_ids at commas and, if still too long, between words, packing
// neighbours back together while they fit. Every non-blank character of text
// ends up in exactly one piece, in order. A single word longer than max_ids
// stays whole (and is cut by the tokenizer). count_ids gives the id count of
// a piece.
std::vector<std::string> split_for_synthesis(const std::string &text,
                                             const std::function<int(const std::string &)> &count_ids,
                                             int max_ids);

// The pieces of one sentence for a stream's start: the first piece cut as
// split_for_synthesis cuts for first_max_ids, the rest of the sentence as it
// cuts for max_ids. Nothing is lost or reordered.
std::vector<std::string> split_with_short_first(const std::string &sentence,
                                                const std::function<int(const std::string &)> &count_ids,
                                                int first_max_ids, int max_ids);

} // namespace sable
