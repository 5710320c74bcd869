// sable-say's timing files: the words and tokens of a whole run placed in
// its audio, written as JSON or as SRT / WebVTT captions.
#pragma once

#include "sable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sable_say {

struct TimedWord {
    std::string text, phonemes;
    int64_t start_sample, end_sample; // end exclusive
};

struct TimedToken {
    int id;
    int64_t start_sample, end_sample; // end exclusive
};

// Everything said in one run, in order.
struct Timeline {
    std::vector<TimedWord> words;
    std::vector<TimedToken> tokens;

    // Appends a synthesis's records, moved by offset samples (0 when they
    // already count from the start of the run's audio).
    void add(const sable_timings &timings, int64_t offset);
};

// {"sample_rate": 48000, "words": [{"text", "phonemes", "start_sample",
// "end_sample", "start", "end"}], "tokens": [{"id", "start_sample",
// "end_sample"}]}, seconds in "start" and "end".
std::string timings_json(const Timeline &timeline);

// The words grouped into caption lines: a line ends after . ! ? ; or :,
// before a pause, or before a word that would make it longer than
// kCaptionChars characters or kCaptionSeconds seconds; a punctuation mark
// stays on the line before it unless a pause comes between.
constexpr size_t kCaptionChars = 42;
constexpr double kCaptionSeconds = 6.0;

struct Caption {
    std::string text;
    int64_t start_sample, end_sample;
};
std::vector<Caption> caption_lines(const Timeline &timeline);

std::string captions_srt(const Timeline &timeline);
std::string captions_vtt(const Timeline &timeline);

} // namespace sable_say
