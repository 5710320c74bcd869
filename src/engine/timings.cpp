/*
 * Lays out one utterance's timings in a single malloc'd block: the sizes are added up first, then
 * the arrays are filled and the strings copied in behind them. Tokens have to be filled before
 * words, because a word's start and end are read from its first and last token.
 */
#include "engine/timings.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sable {
namespace {

constexpr int64_t kFrameSamples = 512; // the decoder's upsampling

// Rounds n up to a multiple of the strictest alignment any part needs.
size_t aligned(size_t n) {
    // With an alignment of 16, 17 becomes 32 and 32 stays 32.
    constexpr size_t a = alignof(std::max_align_t);
    return (n + a - 1) / a * a;
}

} // namespace

sable_timings *pack_timings(const TokenizedText &text, const std::vector<int64_t> &frames, int64_t first_sample) {
    if (frames.size() != text.ids.size()) throw std::logic_error("one frame count per token expected");
    // One block: the record, the word array, the token array, then the
    // words' strings, so that a single free releases everything.
    const size_t words_at = aligned(sizeof(sable_timings));
    const size_t tokens_at = words_at + aligned(sizeof(sable_word_timing) * text.words.size());
    const size_t strings_at = tokens_at + aligned(sizeof(sable_token_timing) * text.ids.size());
    size_t size = strings_at;
    // The ones are for the terminating NULs, which copy writes too.
    for (const WordTokens &w : text.words) size += w.text.size() + 1 + w.phonemes.size() + 1;

    char *block = static_cast<char *>(std::malloc(size));
    if (!block) return nullptr;
    auto *timings = reinterpret_cast<sable_timings *>(block);
    auto *words = reinterpret_cast<sable_word_timing *>(block + words_at);
    auto *tokens = reinterpret_cast<sable_token_timing *>(block + tokens_at);
    char *strings = block + strings_at;
    const auto copy = [&strings](const std::string &s) {
        char *at = strings;
        std::memcpy(at, s.c_str(), s.size() + 1);
        strings += s.size() + 1;
        return at;
    };

    // Tokens follow each other without gaps: from sample 1000, frame counts 2 and 3 give starts
    // 1000 and 2024 with lengths 1024 and 1536, so a word over both ends at 3560.
    int64_t at = first_sample;
    for (size_t i = 0; i < text.ids.size(); ++i) {
        tokens[i] = {text.ids[i], at, frames[i] * kFrameSamples};
        at += tokens[i].sample_count;
    }
    for (size_t i = 0; i < text.words.size(); ++i) {
        const WordTokens &w = text.words[i];
        const sable_token_timing &last = tokens[w.last_token];
        words[i].text = copy(w.text);
        words[i].phonemes = copy(w.phonemes);
        words[i].first_token = w.first_token;
        words[i].last_token = w.last_token;
        words[i].start_sample = tokens[w.first_token].start_sample;
        words[i].end_sample = last.start_sample + last.sample_count;
    }
    *timings = {48000, int(text.words.size()), words, int(text.ids.size()), tokens};
    return timings;
}

} // namespace sable
