// sable-say: speak English text with the sable library.
//
// Long text is cut into sentences (and over-long sentences at commas, then
// between words) by the library's own splitter, so that each piece fits the
// tokenizer's 4096 ids; the pieces are synthesised in order from the
// phonemes the split made, and joined with a short pause, so no text is lost.
#include "sable.h"
#include "engine/engine_internal.h"
#include "engine/text_pieces.h"
#include "timing_files.h"

#include <ATen/Parallel.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSampleRate = 48000;
constexpr int kMaxIds = 4096;
// 48000 / 4 = 12000 zero samples, a quarter of a second.
constexpr int kPauseSamples = kSampleRate / 4; // between pieces

const char *kUsage =
    "usage: sable-say [options] [TEXT...]\n"
    "Speaks TEXT (or the text of --file, or standard input) into a WAV file.\n"
    "  -m, --model PATH       weights archive (default: $SABLE_MODEL)\n"
    "  -o, --output PATH      WAV file to write (default: sable.wav)\n"
    "  -f, --file PATH        read the text from PATH ('-' for standard input)\n"
    "      --raw              write 16-bit little-endian mono samples to standard output\n"
    "      --float            write 32-bit float mono samples to standard output\n"
    "      --stream           write 16-bit samples to standard output as they are synthesised\n"
    "                         (with -o, stream into that WAV file instead)\n"
    "  -s, --speed X          tempo factor, 2.0 is twice as fast (default 1.0)\n"
    "  -t, --threads N        threads to synthesise on (default: $OMP_NUM_THREADS if set,\n"
    "                         else every core this process may run on)\n"
    "      --espeak-data DIR  espeak-ng data directory\n"
    "      --phonemes         print phonemes and token ids instead of synthesising\n"
    "      --timings PATH     write when each word and token is spoken as JSON\n"
    "      --srt PATH         write the words as SRT captions\n"
    "      --vtt PATH         write the words as WebVTT captions\n"
    "      --normalized       print the text as it will be read (numbers, symbols and\n"
    "                         abbreviations in words) and exit; needs no model\n"
    "      --no-normalize     speak the text as given, without reading numbers and symbols\n"
    "  -v, --verbose          show the library's own diagnostics\n"
    "  -h, --help             this text\n"
    "      --version          print the library's version\n"
    "Output is mono 48 kHz.\n";

// The defaults double as "not given" marks: an empty path means no such file, and threads = 0
// leaves the choice to default_threads().
struct Options {
    std::string model;
    std::string output = "sable.wav";
    std::string text_file;
    std::string text;
    std::string espeak_data;
    float speed = 1.0f;
    int threads = 0;
    bool raw = false;
    bool floats = false;
    bool phonemes = false;
    bool normalize = true;
    bool print_normalized = false;
    bool verbose = false;
    bool stream = false;
    // output is never empty by default, so this flag is what tells --stream whether to write a WAV
    // file or standard output.
    bool output_given = false;
    std::string timings, srt, vtt; // timing files to write
    // Timings are requested from the library only when this holds; otherwise the synthesis calls
    // get a null pointer in their place.
    bool timed() const { return !timings.empty() || !srt.empty() || !vtt.empty(); }
};

// The tool's own messages go here; the library's stderr may be redirected.
FILE *g_ui = stderr;

// When not verbose, the library's diagnostics go to a scratch file instead of
// the terminal; its error lines are shown when a call fails.
struct LibraryLog {
    // Stays null with --verbose, before capture() and when no scratch file could be made; clear()
    // and errors() then do nothing.
    FILE *scratch = nullptr;

    // Points descriptor 2 at the scratch file, so whatever the process writes to stderr lands
    // there. The old target is duplicated first and becomes g_ui; without that copy the tool's own
    // messages would vanish into the scratch file too.
    void capture() {
        scratch = std::tmpfile();
        const int saved = dup(STDERR_FILENO);
        if (!scratch || saved < 0) return;
        g_ui = fdopen(saved, "w");
        // A stream from fdopen may be buffered, and the progress bar is redrawn without a newline,
        // so it would otherwise show up late.
        setvbuf(g_ui, nullptr, _IONBF, 0);
        // Text still buffered has to reach the old target before the descriptor changes hands.
        fflush(stderr);
        dup2(fileno(scratch), STDERR_FILENO);
    }
    void clear() {
        if (!scratch) return;
        fflush(stderr);
        // After dup2, descriptor 2 and scratch share one file offset. Truncating alone would leave
        // that offset where it was, and the next message would land behind a gap of zero bytes;
        // the rewind moves both back to the start.
        if (ftruncate(fileno(scratch), 0) == 0) rewind(scratch);
    }
    // The library's "ERROR" lines since the last clear().
    std::string errors() {
        if (!scratch) return "";
        fflush(stderr);
        // Reading to the end also brings the shared offset back to the end, so later messages are
        // appended.
        rewind(scratch);
        std::string out;
        char line[4096];
        // Lines with "Failed" count as well, such as the "[manifest] Failed: ..." line
        // manifest_load() prints. A line longer than the buffer is tested piece by piece.
        while (std::fgets(line, sizeof line, scratch))
            if (std::strstr(line, "ERROR") || std::strstr(line, "Failed")) out += line;
        return out;
    }
};
LibraryLog g_log;

// Ends the process through std::exit, which does not run the destructors of local objects: a
// caller holding something that must be undone, such as a half-written file, has to do it before
// calling this.
[[noreturn]] void fail(const std::string &message) {
    std::fprintf(g_ui, "sable-say: %s\n", message.c_str());
    const std::string details = g_log.errors();
    if (!details.empty()) std::fprintf(g_ui, "%s", details.c_str());
    std::exit(1);
}

// Accepts s only if the whole string is a number: "1.5x" stops at the x, and "" converts nothing,
// so end == s. Range checks are left to the caller, and out is overwritten even on failure.
bool parse_float(const char *s, float &out) {
    char *end = nullptr;
    out = std::strtof(s, &end);
    return end != s && *end == '\0';
}

Options parse_arguments(int argc, char **argv) {
    Options o;
    // Read before the options, so that --model overrides the environment.
    if (const char *env = std::getenv("SABLE_MODEL")) o.model = env;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and advances i, so the loop does not see it again as an option
        // or a word. The value may start with a dash, which is what lets "--file -" work.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) fail("option " + a + " needs a value");
            return argv[++i];
        };
        // Help and version act as soon as they are met, so a bad option before them still fails
        // and one after them is never looked at.
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("sable-say %s\n", sable_version());
            std::exit(0);
        } else if (a == "-m" || a == "--model") o.model = value();
        else if (a == "-o" || a == "--output") o.output = value(), o.output_given = true;
        else if (a == "--stream") o.stream = true;
        else if (a == "-f" || a == "--file") o.text_file = value();
        else if (a == "--espeak-data") o.espeak_data = value();
        else if (a == "--raw") o.raw = true;
        else if (a == "--float") o.floats = true;
        else if (a == "--phonemes") o.phonemes = true;
        else if (a == "--timings") o.timings = value();
        else if (a == "--srt") o.srt = value();
        else if (a == "--vtt") o.vtt = value();
        else if (a == "--normalized") o.print_normalized = true;
        else if (a == "--no-normalize") o.normalize = false;
        else if (a == "-v" || a == "--verbose") o.verbose = true;
        else if (a == "-s" || a == "--speed") {
            // Written as !(speed > 0) rather than speed <= 0 because strtof accepts "nan", for
            // which both comparisons are false.
            if (!parse_float(value(), o.speed) || !(o.speed > 0.0f)) fail("--speed needs a positive number");
        } else if (a == "-t" || a == "--threads") {
            float t = 0;
            // 2.5 is refused because its floor is 2; a NaN is refused because it equals nothing,
            // its own floor included.
            if (!parse_float(value(), t) || t < 1 || t != std::floor(t)) fail("--threads needs a positive integer");
            o.threads = int(t);
        } else if (a == "--") {
            // Everything after "--" is text, even words that start with a dash.
            for (++i; i < argc; ++i) words.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            fail("unknown option " + a + " (see --help)");
        } else {
            words.push_back(a);
        }
    }
    for (size_t i = 0; i < words.size(); ++i) o.text += (i ? " " : "") + words[i];
    return o;
}

// libtorch alone would take about half the cores; a person at a terminal
// wants the whole machine unless OMP_NUM_THREADS says otherwise.
int default_threads() {
    if (const char *env = std::getenv("OMP_NUM_THREADS")) {
        // atoi gives 0 for text that is no number, which falls through to the core count; a list
        // such as "4,2" yields its first entry, 4.
        const int n = std::atoi(env);
        if (n > 0) return n;
    }
    // The affinity mask honours limits set on this process, for example by taskset, which a plain
    // count of the machine's cores may not.
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Picks one source: --file, then the arguments, then standard input. A file and arguments together
// are an error rather than a silent choice.
std::string read_text(const Options &o) {
    if (!o.text_file.empty()) {
        if (!o.text.empty()) fail("give the text either as arguments or with --file, not both");
        if (o.text_file == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
        std::ifstream in(o.text_file, std::ios::binary);
        if (!in) fail("cannot read " + o.text_file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    if (!o.text.empty()) return o.text;
    // On a terminal the read below would wait for typing with no hint of why.
    if (isatty(STDIN_FILENO)) fail("no text given (see --help)");
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

// A successful split may still be empty, when the text has nothing to speak; main() checks for
// that before synthesising.
std::vector<sable::TextPiece> split_text(const std::string &text) {
    std::vector<sable::TextPiece> pieces;
    if (!sable::text_pieces(text, kMaxIds, pieces)) fail("phonemizer failed");
    return pieces;
}

// done counts finished pieces: main() calls this with k before piece k and once more with done ==
// total. A terminal gets a bar redrawn in place, anything else one line per piece and nothing for
// the final call.
void progress(size_t done, size_t total) {
    if (isatty(fileno(g_ui))) {
        constexpr int kWidth = 30;
        // With 3 of 8 done, 30 * 3 / 8 = 11 marks and 19 dots. The max keeps a total of 0 from
        // dividing by zero.
        const int filled = int(kWidth * done / std::max<size_t>(total, 1));
        std::fprintf(g_ui, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), done, total);
        if (done == total) std::fprintf(g_ui, "\n");
    } else if (done < total) {
        std::fprintf(g_ui, "sable-say: sentence %zu of %zu\n", done + 1, total);
    }
}

// Clips to [-1, 1] and scales by 32767 on both sides, so -32768 is never produced. The conversion
// truncates toward zero: 0.5 gives 16383.
int16_t to_pcm16(float x) {
    // Only a NaN differs from itself; it would pass both range checks below, and converting it to
    // an integer is undefined.
    if (!(x == x)) return 0;
    if (x > 1.0f) return 32767;
    if (x < -1.0f) return -32767;
    return int16_t(x * 32767.0f);
}

void write_stdout(const std::vector<float> &samples, bool floats) {
    if (floats) {
        std::fwrite(samples.data(), sizeof(float), samples.size(), stdout);
    } else {
        std::vector<int16_t> pcm(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) pcm[i] = to_pcm16(samples[i]);
        std::fwrite(pcm.data(), sizeof(int16_t), pcm.size(), stdout);
    }
    if (std::fflush(stdout) != 0) fail("cannot write to standard output");
}

// Prints two lines per piece, the phonemes and then their ids separated by spaces. The id array
// belongs to the caller and is released with free().
void print_phonemes(const std::vector<sable::TextPiece> &pieces) {
    for (const auto &piece : pieces) {
        sable::report_phonemes(piece);
        int count = 0;
        int *ids = tokenize_phonemes(piece.phonemes.c_str(), &count);
        std::printf("%s\n", piece.phonemes.c_str());
        for (int i = 0; i < count; ++i) std::printf("%s%d", i ? " " : "", ids[i]);
        std::printf("\n");
        std::free(ids);
    }
}

// A WAV file written while the samples arrive: the header's sizes are
// filled in when it is closed.
class WavStream {
  public:
    // Writes a header with no data bytes at once, to reserve its 44 bytes ahead of the samples. No
    // destructor closes the file, so the owner must end with close() or discard().
    explicit WavStream(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
        if (!file_) fail("cannot create " + path);
        write_header(0);
    }
    void write(const float *samples, int count) {
        std::vector<int16_t> pcm(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) pcm[size_t(i)] = to_pcm16(samples[i]);
        if (std::fwrite(pcm.data(), 2, pcm.size(), file_) != pcm.size()) failed();
        samples_ += uint64_t(count);
    }
    void close() {
        // The header holds 36 + the data bytes in a 32-bit field, which limits a file to
        // 2147483629 samples, about 12.4 hours at 48 kHz.
        if (samples_ * 2 + 36 > 0xFFFFFFFFull) failed();
        // The second header has the same length as the first, so it replaces that one exactly and
        // leaves the samples alone.
        if (std::fseek(file_, 0, SEEK_SET) != 0) failed();
        write_header(uint32_t(samples_ * 2));
        // fclose writes out what is still buffered, so a full disk may show only here. file_ is
        // cleared before failed() runs, or discard() would close it a second time.
        const bool ok = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!ok) failed();
    }

    // Closes and removes the file: a stream that failed leaves nothing behind.
    void discard() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        std::remove(path_.c_str());
    }

  private:
    // The file has to go first, since fail() does not return.
    [[noreturn]] void failed() {
        discard();
        fail("cannot write " + path_);
    }
    // Writes at the current file position, so close() seeks to the start before calling it.
    void write_header(uint32_t data_bytes) {
        unsigned char h[44];
        auto put32 = [&](int at, uint32_t v) {
            // Shifting the bytes out lowest first gives little-endian fields on any host: 48000,
            // or 0xBB80, becomes 80 BB 00 00.
            for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
        };
        auto put16 = [&](int at, uint16_t v) { h[at] = uint8_t(v), h[at + 1] = uint8_t(v >> 8); };
        std::memcpy(h, "RIFF", 4);
        // This size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the data.
        put32(4, 36 + data_bytes);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, 1);
        put32(24, kSampleRate);
        // Bytes per second: 48000 frames of one 2-byte sample, 96000.
        put32(28, kSampleRate * 2);
        put16(32, 2);
        put16(34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(40, data_bytes);
        if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) failed();
    }

    std::string path_;
    FILE *file_;
    uint64_t samples_ = 0;
};

void write_file(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    // Closed before the check so that errors from the last flush are seen too; a file that could
    // not be opened fails the same check.
    out.close();
    if (!out) fail("cannot write " + path);
}

void write_timing_files(const Options &o, const sable_say::Timeline &timeline) {
    if (!o.timings.empty()) write_file(o.timings, sable_say::timings_json(timeline));
    if (!o.srt.empty()) write_file(o.srt, sable_say::captions_srt(timeline));
    if (!o.vtt.empty()) write_file(o.vtt, sable_say::captions_vtt(timeline));
}

// Shared by both callbacks through user_data. It lives on the stack of run_stream(), which also
// owns wav; a null wav sends the samples to standard output. first_audio stays negative until the
// first block arrives.
struct StreamState {
    WavStream *wav = nullptr;
    sable_say::Timeline timeline; // positions count from the stream's start
    uint64_t samples = 0;
    std::chrono::steady_clock::time_point start;
    double first_audio = -1;
};

// Each block is flushed at once so that a player on the other end of the pipe can start before
// synthesis ends. Write errors on a WAV file do not come back as a return value: WavStream removes
// the file and exits.
int on_samples(const float *samples, int count, void *user_data) {
    auto &state = *static_cast<StreamState *>(user_data);
    if (state.first_audio < 0)
        state.first_audio = std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
    if (state.wav) {
        state.wav->write(samples, count);
    } else {
        std::vector<int16_t> pcm(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) pcm[size_t(i)] = to_pcm16(samples[i]);
        if (std::fwrite(pcm.data(), 2, pcm.size(), stdout) != pcm.size() || std::fflush(stdout) != 0)
            return 1; // the reader went away: stop
    }
    state.samples += uint64_t(count);
    return 0;
}

int on_timings(const sable_timings *timings, void *user_data) {
    // The offset is 0 because these positions already count from the start of the stream, whereas
    // main() has to shift each piece's timings itself.
    static_cast<StreamState *>(user_data)->timeline.add(*timings, 0);
    return 0;
}

// Hands the whole text to the library instead of looping over pieces as main() does. Expects the
// model to be loaded, and unloads it on success.
int run_stream(const Options &o, const std::string &text) {
    std::unique_ptr<WavStream> wav;
    if (o.output_given) wav = std::make_unique<WavStream>(o.output);
    StreamState state;
    state.wav = wav.get();
    state.start = std::chrono::steady_clock::now();
    g_log.clear();
    // The text was normalised above unless --no-normalize asked to keep it.
    if (sable::stream_text(text.c_str(), o.speed, on_samples, o.timed() ? on_timings : nullptr, &state) != 0) {
        // fail() exits without destroying wav, so the file would stay behind with a header that
        // declares no data.
        if (wav) wav->discard();
        fail("synthesis failed");
    }
    // Taken before unloading and closing, so it covers synthesis and delivery of the samples only.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
    sable_unload();
    if (wav) wav->close();
    write_timing_files(o, state.timeline);
    const double audio_seconds = double(state.samples) / kSampleRate;
    std::fprintf(g_ui, "sable-say: %.2f s of audio in %.2f s, first audio after %.0f ms\n", audio_seconds,
                 seconds, state.first_audio * 1000.0);
    return 0;
}

} // namespace

// The order matters: the text is read and normalised before stderr is redirected, --normalized and
// --phonemes finish before a model is asked for, and streaming branches off before the text is
// split.
int main(int argc, char **argv) {
    const Options o = parse_arguments(argc, argv);
    // The flags add up as 0 or 1, so a sum above 1 means at least two were given.
    if (o.raw + o.floats + o.stream > 1) fail("--raw, --float and --stream exclude each other");
    std::string text = read_text(o);
    // --normalized wins over --no-normalize, since printing the normalised text is its whole
    // purpose.
    if (o.normalize || o.print_normalized) {
        char *words = sable_normalize_text(text.c_str());
        if (!words) fail("cannot normalise the text");
        text = words;
        std::free(words);
    }
    if (o.print_normalized) {
        std::printf("%s\n", text.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!o.verbose) g_log.capture();
    at::set_num_threads(o.threads > 0 ? o.threads : default_threads());

    const char *espeak_data = o.espeak_data.empty() ? nullptr : o.espeak_data.c_str();
    if (o.phonemes) {
        // This path never calls sable_load(), so it starts and stops the phonemizer itself.
        if (phonemize_init(espeak_data) != 0) fail("cannot start espeak-ng");
        print_phonemes(split_text(text));
        phonemize_cleanup();
        return 0;
    }
    if (o.model.empty()) fail("no weights archive: pass --model PATH or set SABLE_MODEL");

    g_log.clear();
    if (sable_load(o.model.c_str(), espeak_data) != 0) fail("cannot load " + o.model);
    if (o.stream) return run_stream(o, text);
    // Splitting needs the phonemizer, and this path has no phonemize_init() of its own, so keep it
    // after sable_load().
    const std::vector<sable::TextPiece> chunks = split_text(text);
    if (chunks.empty()) fail("the text has nothing to speak");

    const auto start = std::chrono::steady_clock::now();
    std::vector<float> audio;
    sable_say::Timeline timeline;
    for (size_t k = 0; k < chunks.size(); ++k) {
        progress(k, chunks.size());
        // Cleared for each piece, so that a failure shows only the error lines of the piece that
        // caused it.
        g_log.clear();
        int n = 0;
        sable_timings *timings = nullptr;
        float *samples = sable::tts_piece(chunks[k], &n, o.speed, o.timed() ? &timings : nullptr);
        if (!samples) fail("synthesis failed on sentence " + std::to_string(k + 1));
        // The pause must go in before the timeline takes audio.size() as the piece's offset. After
        // a first piece of 96000 samples, the second starts at 96000 + 12000 = 108000, or 2.25 s;
        // the other way round its captions would come a quarter of a second early.
        if (k) audio.insert(audio.end(), kPauseSamples, 0.0f);
        if (timings) timeline.add(*timings, int64_t(audio.size()));
        sable_timings_free(timings);
        audio.insert(audio.end(), samples, samples + n);
        std::free(samples);
    }
    progress(chunks.size(), chunks.size());
    // Leaves out loading the model and writing the files.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sable_unload();

    if (o.raw || o.floats) {
        write_stdout(audio, o.floats);
    } else {
        g_log.clear();
        const AudioBuffer buffer = audio_from_floats(audio.data(), int(audio.size()), kSampleRate, 1);
        if (audio_write_wav(o.output.c_str(), &buffer) != 0) fail("cannot write " + o.output);
    }
    write_timing_files(o, timeline);
    const double audio_seconds = double(audio.size()) / kSampleRate;
    // Synthesis time over audio length: 3 s of work for 12 s of audio gives 0.25, and anything
    // below 1 is faster than playback. Goes to g_ui, so it never mixes with samples on standard
    // output.
    std::fprintf(g_ui, "sable-say: %s%.2f s of audio in %.2f s (real-time factor %.2f)\n",
                 (o.raw || o.floats) ? "" : (o.output + ": ").c_str(), audio_seconds, seconds,
                 audio_seconds > 0 ? seconds / audio_seconds : 0.0);
    return 0;
}
