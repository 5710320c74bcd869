/*
 * Gathers the timing records of several syntheses into one timeline and writes it as JSON or
 * captions. Timeline::add shifts each record to its place in the run's audio, and must be called
 * in playing order because caption_lines compares each word with the end of the line before it.
 * Both caption formats share that grouping and the cue times, differing in header, numbering and
 * separator. Positions stay whole samples until they are written, so adding offsets loses nothing.
 */
#include "timing_files.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sable_say {
namespace {

constexpr int kSampleRate = 48000;

// The size test also keeps out an empty word, for which strchr would match the terminator of its
// list.
bool is_mark(const std::string &word) { return word.size() == 1 && std::strchr(",.!?:;", word[0]); }
// The same marks without the comma, which joins a line but does not close it.
bool ends_line(const std::string &word) { return word.size() == 1 && std::strchr(".!?:;", word[0]); }

double seconds(int64_t sample) { return double(sample) / kSampleRate; }

// HH:MM:SS plus the milliseconds after `separator` ("," in SRT, "." in WebVTT).
std::string clock(int64_t ms, char separator) {
    char out[48];
    // For example 3725042 ms gives 01:02:05,042. Hours are not wrapped, so they simply grow wider
    // past 99.
    std::snprintf(out, sizeof out, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%03" PRId64, ms / 3600000,
                  ms / 60000 % 60, ms / 1000 % 60, separator, ms % 1000);
    return out;
}

// The cue's times in whole milliseconds; a cue never ends before it starts
// after rounding.
std::string cue_times(const Caption &c, char separator) {
    const int64_t start = int64_t(std::llround(seconds(c.start_sample) * 1000.0));
    // Samples 48000 to 48010 both round to 1000 ms; the end is then pushed to 1001 so the cue
    // still has a length.
    const int64_t end = std::max(start + 1, int64_t(std::llround(seconds(c.end_sample) * 1000.0)));
    return clock(start, separator) + " --> " + clock(end, separator);
}

} // namespace

void Timeline::add(const sable_timings &timings, int64_t offset) {
    for (int i = 0; i < timings.word_count; ++i) {
        const sable_word_timing &w = timings.words[i];
        // The texts are copied into strings, so the timeline does not need the timings to live on.
        words.push_back({w.text, w.phonemes, offset + w.start_sample, offset + w.end_sample});
    }
    for (int i = 0; i < timings.token_count; ++i) {
        const sable_token_timing &t = timings.tokens[i];
        // Tokens carry a length rather than an end. With offset 48000, a start of 480 and a count
        // of 240 become 48480 to 48720, end exclusive.
        const int64_t start = offset + t.start_sample;
        tokens.push_back({t.id, start, start + t.sample_count});
    }
}

std::string timings_json(const Timeline &timeline) {
    // Created as arrays explicitly, so an empty timeline writes [] and not null. The ordered type
    // keeps the keys in the order given here.
    nlohmann::ordered_json words = nlohmann::ordered_json::array(), tokens = nlohmann::ordered_json::array();
    for (const TimedWord &w : timeline.words)
        words.push_back({{"text", w.text},
                         {"phonemes", w.phonemes},
                         {"start_sample", w.start_sample},
                         {"end_sample", w.end_sample},
                         {"start", seconds(w.start_sample)},
                         {"end", seconds(w.end_sample)}});
    for (const TimedToken &t : timeline.tokens)
        tokens.push_back({{"id", t.id}, {"start_sample", t.start_sample}, {"end_sample", t.end_sample}});
    const nlohmann::ordered_json doc = {{"sample_rate", kSampleRate}, {"words", words}, {"tokens", tokens}};
    // Phonemes come from espeak-ng: bytes that are not UTF-8 become U+FFFD
    // instead of making the file unreadable.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Without pauses, "Hello" "," "world" "." "Next" become the lines "Hello, world." and "Next". A
// pause is any difference, even of one sample, between a word's start and the line's end.
std::vector<Caption> caption_lines(const Timeline &timeline) {
    std::vector<Caption> lines;
    bool open = false; // whether lines.back() takes more words
    for (const TimedWord &w : timeline.words) {
        // Tested before open and without the limits, so a mark joins even a closed or full line:
        // in "?!" the "!" follows the "?" that closed it.
        if (!lines.empty() && is_mark(w.text) && w.start_sample == lines.back().end_sample) {
            lines.back().text += w.text;
            lines.back().end_sample = w.end_sample;
        } else {
            // open comes first because it is false until a line exists, which guards the back()
            // calls. The 1 is the joining space: a size of 36 takes a word of 5, reaching 42, but
            // not one of 6.
            const bool fits = open && w.start_sample == lines.back().end_sample &&
                              lines.back().text.size() + 1 + w.text.size() <= kCaptionChars &&
                              seconds(w.end_sample - lines.back().start_sample) <= kCaptionSeconds;
            if (fits) {
                lines.back().text += " " + w.text;
                lines.back().end_sample = w.end_sample;
            } else {
                // No limit applies to a line's first word, so an overlong word gets a line of its
                // own, uncut.
                lines.push_back({w.text, w.start_sample, w.end_sample});
            }
        }
        open = !ends_line(w.text);
    }
    return lines;
}

std::string captions_srt(const Timeline &timeline) {
    std::string out;
    // SRT cues are numbered from 1, and the blank line after the text ends each cue.
    int number = 0;
    for (const Caption &c : caption_lines(timeline))
        out += std::to_string(++number) + "\n" + cue_times(c, ',') + "\n" + c.text + "\n\n";
    return out;
}

std::string captions_vtt(const Timeline &timeline) {
    // The header is written even when there are no captions.
    std::string out = "WEBVTT\n\n";
    for (const Caption &c : caption_lines(timeline)) out += cue_times(c, '.') + "\n" + c.text + "\n\n";
    return out;
}

} // namespace sable_say
