// Text normalisation cost: a megabyte of mixed text (every class the
// normaliser reads, and plain prose), a megabyte line of digits, one of
// accented letters and one of one-letter words, then one sentence normalised
// next to that sentence's synthesis.
//
//   normalize_bench [ARCHIVE] [--threads N] [--runs R]
//
// Without ARCHIVE only the text timings are printed.
#include "sable.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Some literals are split after a hex escape, as in "\xc2\xb0" "F", because a hex escape takes in
// every hex digit that follows: unsplit, the F, or the 15 after the euro sign, would become part
// of the escape.
const char *const kMixed =
    "It costs $3.50 on 12/24/2026, Dr. Smith said. In 1999 there were 2,026 people at 1600 Pennsylvania Ave. "
    "Call 555-0123 at 10:30 or 7 p.m.; the 5-km run is 72\xc2\xb0" "F and 48 kHz audio takes 100 GB. "
    "Henry VIII read Chapter IV of the caf\xc3\xa9 guide \xe2\x80\x94 e.g. \xe2\x82\xac" "15 or \xc2\xa3" "20 \xf0\x9f\x8e\x89. "
    "It was a bright cold day in April, and the clocks were striking thirteen; Winston Smith slipped quickly "
    "through the glass doors of Victory Mansions, though not quickly enough to prevent a swirl of dust.\n"
    "From 2010 to 2020 the Lakers beat the Celtics 112-104; the record is 2:00:35 at 8 p.m. ET. Call 020 7946 0958 "
    "or 415 555 2671, PIN 4821. Solve 3x + 1 = 10 and 6 - 4. Released v2.3.0-beta.1 (see docs/README.md). "
    "J.R.R. Tolkien lived at 10 Main St. Apt. 2; a 9V battery, 1/8 tsp salt, 1.67 x 10^-27 kg, 100s of fans.\n";

const char *const kSentence = "It costs $3.50 on Dec. 24, 2026, said Dr. Smith of 221B Baker St.";

// Uses the steady clock, so a change to the system time during a run cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best time of `runs` normalisations of text.
double time_normalize(const std::string &text, int runs, size_t &out_size) {
    // A start value above any real timing, so the first run replaces it. It would be returned as
    // it is if runs were 0, so callers pass at least 1.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        char *words = sable_normalize_text(text.c_str());
        // The clock is read before the null check, strlen and free, which keeps their cost out of
        // the timing.
        best = std::min(best, seconds_since(start));
        if (!words) {
            std::fprintf(stderr, "normalize_bench: normalisation failed\n");
            std::exit(1);
        }
        // Overwritten on each run, so the caller gets the byte length from the last one.
        out_size = std::strlen(words);
        std::free(words);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    const char *archive = nullptr;
    int threads = 0;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        // The value is consumed with ++i. An option given last, without a value, fails the i + 1 <
        // argc test, then starts with '-' and so ends in the usage message.
        if (i + 1 < argc && !std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[++i]));
        else if (argv[i][0] != '-') archive = argv[i];
        else {
            std::fprintf(stderr, "usage: normalize_bench [ARCHIVE] [--threads N] [--runs R]\n");
            return 2;
        }
    }

    // Whole copies are appended until the size reaches 1048576 bytes, so the text can overshoot by
    // less than one copy; the printout therefore gives the real input size.
    std::string mixed;
    while (mixed.size() < (1u << 20)) mixed += kMixed;
    const std::string digits(1u << 20, '7');
    size_t out_size = 0;
    const double mixed_s = time_normalize(mixed, runs, out_size);
    std::printf("normalize 1 MB mixed text   %8.1f ms  (%zu bytes in, %zu out)\n", mixed_s * 1e3, mixed.size(),
                out_size);
    const double digits_s = time_normalize(digits, runs, out_size);
    std::printf("normalize 1 MB of digits    %8.1f ms  (%zu bytes out)\n", digits_s * 1e3, out_size);
    std::string accented;
    while (accented.size() < (1u << 20)) accented += "\xc3\xa9"; // one run of "é"
    const double accented_s = time_normalize(accented, runs, out_size);
    std::printf("normalize 1 MB of accents   %8.1f ms  (%zu bytes out)\n", accented_s * 1e3, out_size);
    // One-letter words: the most tokens a megabyte can hold, each looked up
    // as a pronoun, a numeral and an abbreviation.
    std::string letters;
    while (letters.size() < (1u << 20)) letters += "I ";
    const double letters_s = time_normalize(letters, runs, out_size);
    std::printf("normalize 1 MB of \"I I I\"   %8.1f ms  (%zu bytes out)\n", letters_s * 1e3, out_size);
    // One sentence is a tiny input, so at least 100 runs are made, even with a smaller --runs, to
    // get a steady minimum.
    const double sentence_s = time_normalize(kSentence, std::max(runs, 100), out_size);
    std::printf("normalize one sentence      %8.3f ms\n", sentence_s * 1e3);

    if (!archive) return 0;
    // With no --threads, or a value of 0 or less, the library's default thread count stays in
    // force.
    if (threads > 0) at::set_num_threads(threads);
    if (sable_load(archive, nullptr) != 0) {
        std::fprintf(stderr, "normalize_bench: cannot load %s\n", archive);
        return 1;
    }
    // Normalised once outside the timed loop; every run below reuses this buffer, so it is freed
    // only after the loop.
    char *words = sable_normalize_text(kSentence);
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        int n = 0;
        const auto start = std::chrono::steady_clock::now();
        float *samples = sable_tts(words, &n, 1.0f);
        best = std::min(best, seconds_since(start));
        if (!samples) {
            std::fprintf(stderr, "normalize_bench: synthesis failed\n");
            return 1;
        }
        std::free(samples);
    }
    std::free(words);
    sable_unload();
    // Both times are in seconds, so the share is a plain ratio: 0.0001 s of normalising against
    // 0.5 s of synthesis prints 0.0200%.
    std::printf("synthesise that sentence    %8.1f ms  (threads %d; normalising is %.4f%% of it)\n", best * 1e3,
                at::get_num_threads(), 100.0 * sentence_s / best);
    return 0;
}
