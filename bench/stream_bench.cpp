// Time to first audio and total time of streaming synthesis against whole
// synthesis, for a short sentence, one long sentence and a paragraph, at a
// given thread count.
//
//   stream_bench ARCHIVE [--threads N] [--runs R] [--timeline] [--sentence-only]
//
// "Steady start" is the earliest time a player could start playing and never
// run dry: the largest lag of a chunk's arrival behind the audio before it.
//
// --timeline also prints, for the last streamed run of each text, when each
// chunk arrived and how much audio it held: where the streaming time goes.
//
// Runs alternate whole / stream so that both see the same machine state; the
// table gives the best of the runs (the machine is shared, so the fastest run
// is the one least disturbed). Every synthesis of a process draws with the
// next seed, so no two runs speak the same utterance and their lengths
// differ by a few per cent: the ratio is that of the best seconds per second
// of audio. The library's diagnostics go to /dev/null; the table goes to
// stdout.
#include "sable.h"

#include <ATen/Parallel.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away into the hills.";
const char *kParagraph =
    "Streaming matters when the text is long. A screen reader reads a whole page, one sentence after "
    "another, and the listener should hear the first words at once. The engine cuts the text into "
    "sentences, synthesises each in turn, and hands the samples over window by window. Each window is "
    "decoded with a little context on both sides, so that the joins cannot be heard. The first window is "
    "small, so that it is ready quickly; later windows grow, so that the context costs little. This "
    "paragraph holds several sentences of ordinary length, which is what such hosts meet every day.";

// The stream cuts a long first sentence into a short first piece and the
// rest; whole synthesis takes it in one.
const char *kLongSentence =
    "A screen reader that meets a long sentence, such as this one with its many clauses and its lists of "
    "things, should still start to speak at once, and it should not wait for the last word of the sentence "
    "to be analysed, encoded and timed before the listener hears the first word, which is why the engine "
    "starts with a short piece.";

struct Stream {
    Clock::time_point start;
    double first = -1;
    long samples = 0;
    long pause_samples = 0; // of those, the pauses between sentences
    std::vector<std::pair<double, int>> chunks; // arrival in s, samples

    double steady_start() const {
        double start = 0, audio_before = 0;
        for (const auto &[at, count] : chunks) {
            start = std::max(start, at - audio_before);
            audio_before += count / 48000.0;
        }
        return start;
    }
};

// The stream's quarter-second pause between sentences: one chunk of 12,000
// zeros. Whole synthesis has none, so it is left out of the stream's audio
// when the two are compared per second of audio.
bool is_pause(const float *samples, int count) {
    return count == 12000 && std::all_of(samples, samples + count, [](float v) { return v == 0.0f; });
}

int on_samples(const float *samples, int count, void *user_data) {
    auto &s = *static_cast<Stream *>(user_data);
    if (is_pause(samples, count)) s.pause_samples += count;
    const double now = std::chrono::duration<double>(Clock::now() - s.start).count();
    if (s.first < 0) s.first = now;
    s.samples += count;
    s.chunks.emplace_back(now, count);
    return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double best(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stream_bench ARCHIVE [--threads N] [--runs R] [--timeline] [--sentence-only]\n");
        return 2;
    }
    int threads = 0, runs = 3;
    bool timeline = false, sentence_only = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--timeline")) timeline = true;
        else if (!std::strcmp(argv[i], "--sentence-only")) sentence_only = true;
        else if (i + 1 < argc && !std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[++i]);
    }
    if (threads > 0) at::set_num_threads(threads);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    if (sable_load(argv[1], nullptr) != 0) {
        dup2(saved, STDERR_FILENO);
        std::fprintf(stderr, "stream_bench: cannot load %s\n", argv[1]);
        return 1;
    }

    std::printf("threads %d, best of %d runs\n", at::get_num_threads(), runs);
    std::printf("| text | audio s | whole: total s | stream: first audio ms | stream: steady start ms | stream: total s | stream / whole, per audio s |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const std::pair<const char *, const char *> texts[] = {
        {"sentence", kSentence}, {"long sentence", kLongSentence}, {"paragraph", kParagraph}};
    for (const auto &[name, text] : texts) {
        if (sentence_only && text != kSentence) continue;
        std::vector<double> whole, first, total, steady;
        std::vector<double> whole_rate, stream_rate; // seconds per second of audio
        std::vector<std::pair<double, int>> last_chunks;
        double audio = 0;
        for (int r = 0; r < runs; ++r) {
            // The paragraph is several sentences: whole synthesis is one
            // sable_tts per sentence, as a host without streaming would do.
            Clock::time_point t = Clock::now();
            long n_whole = 0;
            std::string rest = text;
            for (size_t p; !rest.empty(); rest = p == std::string::npos ? "" : rest.substr(p + 2)) {
                p = rest.find(". ");
                const std::string sentence = rest.substr(0, p == std::string::npos ? rest.size() : p + 1);
                int n = 0;
                float *s = sable_tts(sentence.c_str(), &n, 1.0f);
                std::free(s);
                n_whole += n;
            }
            whole.push_back(seconds_since(t));
            whole_rate.push_back(whole.back() / (double(n_whole) / 48000.0));
            Stream s;
            s.start = Clock::now();
            sable_tts_stream(text, 1.0f, on_samples, &s);
            total.push_back(seconds_since(s.start));
            stream_rate.push_back(total.back() / (double(s.samples - s.pause_samples) / 48000.0));
            first.push_back(s.first);
            steady.push_back(s.steady_start());
            last_chunks = s.chunks;
            audio = double(n_whole) / 48000.0;
        }
        std::printf("| %s | %.2f | %.3f | %.0f | %.0f | %.3f | %.2f |\n", name,
                    audio, best(whole), best(first) * 1000.0, best(steady) * 1000.0, best(total),
                    best(stream_rate) / best(whole_rate));
        if (timeline) {
            double before = 0;
            for (const auto &[at, count] : last_chunks) {
                std::printf("    chunk at %8.1f ms (+%7.1f ms): %6d samples (%6.1f ms of audio)\n", at * 1000.0,
                            (at - before) * 1000.0, count, count / 48.0);
                before = at;
            }
        }
    }
    sable_unload();
    return 0;
}
