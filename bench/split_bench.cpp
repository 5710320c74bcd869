// Splitting a long sentence without punctuation for synthesis: the time to
// phonemize its words and cut it into pieces, for a stream (short first
// piece) and for whole synthesis. Usage: split_bench [WORDS] [--pieces]
// (default 2000 words; --pieces prints the pieces, "S|" for the stream's
// and "W|" for whole synthesis's).
#include "engine/text_pieces.h"
#include "sable.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    int words = 2000;
    bool print = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pieces") == 0) print = true;
        else words = std::atoi(argv[i]);
    }
    const char *const vocabulary[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy",
                                      "dog", "and", "then", "runs", "far", "away"};
    const int kinds = int(sizeof vocabulary / sizeof vocabulary[0]);
    std::string sentence;
    for (int i = 0; i < words; ++i) sentence += std::string(i ? " " : "") + vocabulary[i % kinds];
    if (phonemize_init(nullptr) != 0) return 1;

    std::vector<sable::TextPiece> stream, whole;
    auto start = std::chrono::steady_clock::now();
    if (!sable::sentence_pieces(sentence, 256, 4096, stream)) return 1;
    const double stream_ms = milliseconds_since(start);
    start = std::chrono::steady_clock::now();
    if (!sable::sentence_pieces(sentence, 0, 4096, whole)) return 1;
    const double whole_ms = milliseconds_since(start);
    std::printf("words %d: stream split %zu pieces %.1f ms; whole split %zu pieces %.1f ms\n", words,
                stream.size(), stream_ms, whole.size(), whole_ms);
    if (print) {
        for (const auto &p : stream) std::printf("S|%s\n", p.text.c_str());
        for (const auto &p : whole) std::printf("W|%s\n", p.text.c_str());
    }
    phonemize_cleanup();
    return 0;
}
