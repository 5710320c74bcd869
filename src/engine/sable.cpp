// The exported text-to-speech engine: one model per process, loaded from a
// weights archive, and the request path text -> phonemes -> ids -> waveform.
#include "sable.h"

#include "audio/audio_io.h"
#include "common/error_text.h"
#include "engine/engine_internal.h"
#include "engine/text_pieces.h"
#include "sable_version.h"
#include "engine/text_split.h"
#include "engine/timings.h"
#include "frontend/phonemize.h"
#include "frontend/tokenize.h"
#include "frontend/word_tokens.h"
#include "frontend/normalize.h"
#include "model/fast_decoder.h"
#include "model/sable_vits.h"
#include "model/synthesis.h"
#include "weights/key_mapper.h"
#include "weights/manifest_loader.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <malloc.h> // malloc_trim

namespace {

bool g_loaded = false;
sable::SableVITS g_model{nullptr};

constexpr float kNoiseScale = 0.66f;
constexpr float kNoiseScaleW = 0.66f;
constexpr int kSampleRate = 48000;
constexpr int kMaxIds = 4096;                          // the tokenizer's limit
constexpr int kSentencePauseSamples = kSampleRate / 4; // between streamed sentences
// A stream's first audio waits for its first piece's front end, encoder,
// durations and alignment, which grow with the piece: a longer first
// sentence is cut so that they stay well within 100 ms (about 25 words).
constexpr int kFirstPieceIds = 256;

// Streaming windows. The first sentence starts with a one-frame window so
// that sound starts early. A later sentence starts while the player still
// holds at least the quarter-second pause (23 frames of audio): a first
// window of 16 frames, with the sentence's encoder and first flow piece, is
// ready within it on a machine that synthesises twice as fast as real time,
// and skips the smallest windows, which cost two to three times as much per
// frame. After their second window both take the rest of the decoder's
// first chunk, then one chunk at a time, decoded as the whole pass decodes
// them: few small windows, and no window cut into two uneven chunks.
constexpr int kLargestWindow = int(sable::FastDecoder::kChunkFrames);
constexpr sable::WindowPlan kFirstSentenceWindows{1, 4, kLargestWindow, kLargestWindow};
constexpr sable::WindowPlan kLaterSentenceWindows{16, 64, 4, kLargestWindow};

// The one error reporter of the engine: "[sable] ERROR: <text>" on stderr.
// Nothing is kept; the caller's result is the only other trace.
__attribute__((format(printf, 1, 2))) void set_error(const char *format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "[sable] ERROR: %s\n", message);
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

void print_values(const char *label, const torch::Tensor &t) {
    std::fprintf(stderr, "%s", label);
    for (int i = 0; i < 5; ++i) std::fprintf(stderr, " %.6f", t[0][i][0].item<float>());
    std::fprintf(stderr, "\n");
}

// Load-time report: archive keys are printed by the caller; this walks every
// parameter once and prints the plain weights with their largest magnitude.
void report_parameters(torch::nn::Module &model) {
    int count = 0;
    for (const auto &item : model.named_parameters(true)) {
        ++count;
        const std::string &name = item.key();
        if (name.find("weight") == std::string::npos || name.find("weight_g") != std::string::npos ||
            name.find("weight_v") != std::string::npos)
            continue;
        const float absmax = item.value().numel() ? item.value().abs().max().item<float>() : 0.0f;
        std::fprintf(stderr, "[sable]   PLAIN_WEIGHT: %s absmax=%.4f\n", name.c_str(), absmax);
    }
    std::fprintf(stderr, "[sable] Model has %d parameter tensors total\n", count);
}

// Replays the first step of the reverse flow (its last coupling layer) on a
// stored latent, printing each intermediate, so that a run can be compared
// with another implementation offline. Changes nothing.
void test_flow_single(sable::SableVITSImpl &model) {
    constexpr int kChannels = 192, kFrames = 10, kValues = kChannels * kFrames;
    FILE *f = std::fopen("C:/tmp/flow_test_zp.bin", "rb");
    if (!f) {
        std::fprintf(stderr, "[test] Cannot open flow_test_zp.bin\n");
        return;
    }
    // A short file leaves the rest of the latent at zero.
    std::vector<float> buffer(kValues, 0.0f);
    const size_t read = std::fread(buffer.data(), sizeof(float), kValues, f);
    std::fclose(f);
    std::fprintf(stderr, "[test] Read %zu floats from flow_test_zp.bin\n", read);

    torch::NoGradGuard no_grad;
    const torch::Tensor z_p = torch::from_blob(buffer.data(), {1, kChannels, kFrames}).clone();
    const torch::Tensor mask = torch::ones({1, 1, kFrames});
    print_values("[test] z_p[0,:5,0]:", z_p);
    const torch::Tensor x = torch::flip(z_p, {1});
    print_values("[test] After flip, x[0,:5,0]:", x);
    const auto halves = torch::chunk(x, 2, 1);
    print_values("[test] x0[0,:5,0]:", halves[0]);
    print_values("[test] x1[0,:5,0]:", halves[1]);

    // The layer the reverse pass applies first.
    auto &layer = model.flow->layer(model.flow->n_flows - 1);
    const torch::Tensor h = layer.pre->forward(halves[0]) * mask;
    print_values("[test] pre output h[0,:5,0]:", h);
    std::fprintf(stderr, "[test] pre output stats: min=%.4f max=%.4f\n", h.min().item<float>(),
                 h.max().item<float>());
    const torch::Tensor wn = layer.enc->forward(h, mask);
    std::fprintf(stderr, "[test] WN output stats: min=%.4f max=%.4f\n", wn.min().item<float>(),
                 wn.max().item<float>());
    print_values("[test] WN output[0,:5,0]:", wn);
    const torch::Tensor m = layer.post->forward(wn) * mask;
    std::fprintf(stderr, "[test] post output m stats: min=%.4f max=%.4f mean=%.6f\n",
                 m.min().item<float>(), m.max().item<float>(), m.mean().item<float>());
    print_values("[test] m[0,:5,0]:", m);
    print_values("[test] result[0,:5,0]:", torch::cat({halves[0], (halves[1] - m) * mask}, 1));
    print_values("[test] full forward result[0,:5,0]:", layer.forward(x, mask, true, torch::Tensor()));
}

void report_flow_sums(sable::SableVITSImpl &model) {
    for (const auto &item : model.flow->named_parameters(true)) {
        if (item.key().find("post") == std::string::npos) continue;
        std::fprintf(stderr, "[sable] flow.%s: abs_sum=%.6f\n", item.key().c_str(),
                     item.value().abs().sum().item<float>());
    }
}

int load(const char *model_path, const char *espeak_data_path) {
    if (g_loaded) {
        std::fprintf(stderr, "[sable] Already loaded\n");
        return -1;
    }
    if (!model_path) {
        set_error("Failed to load manifest");
        return -1;
    }
    if (phonemize_init(espeak_data_path) != 0) {
        set_error("Failed to init espeak-ng");
        return -1;
    }
    // The archive is opened and its manifest read before the model exists:
    // a path that names no archive fails at once, without building the
    // model's hundreds of megabytes first.
    std::fprintf(stderr, "[sable] Loading weights from %s...\n", model_path);
    std::unique_ptr<ManifestData, void (*)(ManifestData *)> manifest(manifest_load(model_path),
                                                                    manifest_free);
    if (!manifest) {
        set_error("Failed to load manifest");
        return -1;
    }
    g_model = sable::SableVITS();
    g_model->eval();
    std::fprintf(stderr, "[sable] Manifest: %zu tensors\n", manifest->tensors.size());
    int shown = 0;
    for (const auto &entry : manifest->tensors) {
        if (shown++ == 5) break;
        std::fprintf(stderr, "[sable]   key: %s\n", entry.first.c_str());
    }

    const int loaded = manifest_load_into_module(manifest.get(), *g_model, sable::engine_key_mapper);
    std::fprintf(stderr, "[sable] Loaded %d parameters\n", loaded);
    report_parameters(*g_model);
    manifest.reset();
    if (loaded <= 0) {
        // A failed load keeps nothing of the model.
        g_model = sable::SableVITS(nullptr);
        set_error("No parameters loaded \u2014 check keys");
        return -1;
    }
    // Lay the weights out once for the fast kernels.
    g_model->prepare();
    g_loaded = true;

    test_flow_single(*g_model);
    report_flow_sums(*g_model);
    std::fprintf(stderr, "[sable] Ready.\n");
    return 0;
}

// The front end's result to the model's input, int64 [1, T_x]. Reports and
// returns false when the front end gave nothing.
bool front_end_input(sable::FrontEndStatus status, const sable::TokenizedText &tokens, torch::Tensor &x) {
    switch (status) {
    case sable::FrontEndStatus::phonemize_failed:
        set_error("Phonemize failed");
        return false;
    case sable::FrontEndStatus::tokenize_failed:
        set_error("Tokenize failed");
        return false;
    case sable::FrontEndStatus::ok:
        break;
    }
    const int64_t count = int64_t(tokens.ids.size());
    x = torch::empty({1, count}, torch::kLong);
    int64_t *x_data = x.data_ptr<int64_t>();
    for (int64_t i = 0; i < count; ++i) x_data[i] = tokens.ids[size_t(i)];
    return true;
}

// Text to the model's input, and the words that own the ids (for timings).
bool make_input(const char *text, torch::Tensor &x, sable::TokenizedText &tokens) {
    return front_end_input(sable::tokenize_text(text, tokens), tokens, x);
}

// A piece of a stream to the model's input, from the phonemes its split
// measured: the piece prints the lines its phonemize_text call would, and
// is tokenized as a sable_tts call would tokenize it.
bool piece_input(const sable::TextPiece &piece, torch::Tensor &x, sable::TokenizedText &tokens) {
    sable::report_phonemes(piece);
    return front_end_input(sable::tokenize_phonemized(piece.phonemes.c_str(), piece.phoneme_pieces, tokens),
                           tokens, x);
}

sable::SynthesisSettings settings_for(float speed) {
    return {kNoiseScale, kNoiseScaleW, sable::length_scale_for_speed(speed), sable::SableVITSImpl::next_seed()};
}

// Keeps a whole utterance's frame counts and samples, for the timings and
// the peak normalisation.
struct CollectSink : sable::SampleSink {
    std::vector<int64_t> frames;
    std::vector<float> samples;
    bool on_durations(const std::vector<int64_t> &frames_per_token) override {
        frames = frames_per_token;
        return true;
    }
    bool on_samples(const float *p, int64_t count) override {
        samples.insert(samples.end(), p, p + count);
        return true;
    }
};

// One utterance from its model input, peak-normalised into a malloc'd
// array. timings, when not null, receives the timings record (null on
// failure).
float *synthesize_input(const torch::Tensor &x, const sable::TokenizedText &tokens, int *out_count, float speed,
                        sable_timings **timings) {
    CollectSink sink;
    sable::synthesize(*g_model, x, settings_for(speed), sable::Decoding::whole(), sink);
    std::unique_ptr<sable_timings, FreeDeleter> record;
    if (timings) {
        record.reset(sable::pack_timings(tokens, sink.frames, 0));
        if (!record) {
            set_error("Out of memory for the timings");
            return nullptr;
        }
    }

    const int n = int(sink.samples.size());
    float *samples = static_cast<float *>(std::malloc(sizeof(float) * size_t(std::max(n, 1))));
    if (!samples) {
        set_error("Out of memory for %d samples", n);
        return nullptr;
    }
    std::memcpy(samples, sink.samples.data(), sizeof(float) * size_t(n));
    const float gain = sable::normalize_peak(samples, n);

    *out_count = n;
    if (timings) *timings = record.release();
    std::fprintf(stderr, "[sable] %d samples (%.2fs @ 48kHz, gain=%.1fx)\n", n,
                 double(float(n) / float(kSampleRate)), double(gain));
    return samples;
}

float *synthesize(const char *text, int *out_count, float speed, sable_timings **timings) {
    torch::Tensor x;
    sable::TokenizedText tokens;
    if (!make_input(text, x, tokens)) return nullptr;
    return synthesize_input(x, tokens, out_count, speed, timings);
}

// The guard of every whole-utterance entry point: run(), which returns the
// samples or null, with *out_count reset and no exception let through.
template <class Run> float *guarded_tts(int *out_count, Run &&run) {
    *out_count = 0;
    try {
        if (float *samples = run()) return samples;
    } catch (const std::exception &e) {
        set_error("Inference: %s", sable::error_text(e).c_str());
    } catch (...) {
        set_error("Inference: unknown error");
    }
    *out_count = 0;
    return nullptr;
}

// Hands each window's samples to the host's callback as it is decoded, and
// each piece's timings (when asked for) before its samples.
struct CallbackSink : sable::SampleSink {
    sable_stream_callback callback;
    sable_timings_callback on_timings; // may be null
    void *user_data;
    const sable::TokenizedText *tokens = nullptr; // the piece's words
    int64_t streamed = 0;                         // samples handed to callback so far
    bool failed = false;                          // an error was reported

    CallbackSink(sable_stream_callback c, sable_timings_callback t, void *u)
        : callback(c), on_timings(t), user_data(u) {}

    bool send(const float *samples, int count) {
        streamed += count;
        return callback(samples, count, user_data) == 0;
    }
    bool on_durations(const std::vector<int64_t> &frames_per_token) override {
        if (!on_timings) return true;
        // The durations are fixed now: the piece's words can be placed
        // before any of its samples is decoded.
        const std::unique_ptr<sable_timings, FreeDeleter> record(
            sable::pack_timings(*tokens, frames_per_token, streamed));
        if (!record) {
            set_error("Out of memory for the timings");
            failed = true;
            return false;
        }
        return on_timings(record.get(), user_data) == 0;
    }
    bool on_samples(const float *samples, int64_t count) override { return send(samples, int(count)); }
};

// on_timings may be null.
int stream(const char *text, float speed, sable_stream_callback callback, sable_timings_callback on_timings,
           void *user_data) {
    const std::vector<float> pause(kSentencePauseSamples, 0.0f);
    CallbackSink sink(callback, on_timings, user_data);
    bool first = true;
    // Sentences are cut further only when reached, so that the first audio
    // does not wait for the front end of the whole text.
    for (const std::string &sentence : sable::split_sentences(text)) {
        std::vector<sable::TextPiece> pieces;
        if (!sable::sentence_pieces(sentence, first ? kFirstPieceIds : 0, kMaxIds, pieces)) {
            set_error("Phonemize failed");
            return -1;
        }
        for (const sable::TextPiece &piece : pieces) {
            torch::Tensor x;
            sable::TokenizedText tokens;
            if (!piece_input(piece, x, tokens)) return -1;
            if (!first && !sink.send(pause.data(), int(pause.size()))) return 0;
            const sable::WindowPlan &windows = first ? kFirstSentenceWindows : kLaterSentenceWindows;
            first = false;
            sink.tokens = &tokens;
            // Encoder, durations and alignment run on the whole piece; the
            // flow runs only as far as the next decoder window reads, so the
            // first window does not wait for the whole piece's flow.
            if (!sable::synthesize(*g_model, x, settings_for(speed), sable::Decoding::stream(windows), sink))
                return sink.failed ? -1 : 0;
        }
    }
    return 0;
}

} // namespace

namespace sable {

float *tts_piece(const TextPiece &piece, int *out_count, float speed, sable_timings **timings) {
    if (timings) *timings = nullptr;
    if (!g_loaded || !out_count) {
        set_error("Not loaded");
        return nullptr;
    }
    return guarded_tts(out_count, [&]() -> float * {
        torch::Tensor x;
        TokenizedText tokens;
        if (!piece_input(piece, x, tokens)) return nullptr;
        return synthesize_input(x, tokens, out_count, speed, timings);
    });
}

int stream_text(const char *text, float speed, sable_stream_callback callback, sable_timings_callback on_timings,
                void *user_data) {
    if (!g_loaded || !text || !callback) {
        set_error("Not loaded");
        return -1;
    }
    try {
        return stream(text, speed, callback, on_timings, user_data);
    } catch (const std::exception &e) {
        set_error("Inference: %s", sable::error_text(e).c_str());
    } catch (...) {
        set_error("Inference: unknown error");
    }
    return -1;
}

float length_scale_for_speed(float speed) { return speed > 0.0f ? 1.0f / speed : 1.1f; }

float normalize_peak(float *samples, int count) {
    float peak = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude > peak) peak = magnitude; // false for NaN
    }
    if (!(peak > 0.01f)) return 1.0f;
    const float gain = 0.95f / peak;
    for (int i = 0; i < count; ++i) samples[i] *= gain;
    return gain;
}

} // namespace sable

extern "C" {

SABLE_API const char *sable_version(void) { return SABLE_VERSION_STRING; }

SABLE_API int sable_load(const char *model_path, const char *espeak_data_path) {
    // Nothing may unwind into a C host: an error from beneath (allocation,
    // libtorch) fails the load instead.
    try {
        return load(model_path, espeak_data_path);
    } catch (const std::exception &e) {
        g_loaded = false;
        g_model = sable::SableVITS(nullptr);
        set_error("Load failed: %s", sable::error_text(e).c_str());
    } catch (...) {
        g_loaded = false;
        g_model = sable::SableVITS(nullptr);
        set_error("Load failed: unknown error");
    }
    return -1;
}

SABLE_API void sable_unload(void) {
    if (!g_loaded) return;
    g_model = sable::SableVITS(nullptr);
    phonemize_cleanup();
    g_loaded = false;
    // The model's hundreds of megabytes go back to the allocator in pieces
    // that glibc keeps for reuse; hand them back to the system, or a host
    // that loads and unloads grows by tens of megabytes per cycle.
    malloc_trim(0);
}

SABLE_API float *sable_tts(const char *text, int *out_count, float speed) {
    if (!g_loaded || !text || !out_count) {
        set_error("Not loaded");
        return nullptr;
    }
    return guarded_tts(out_count, [&] { return synthesize(text, out_count, speed, nullptr); });
}

SABLE_API float *sable_tts_timed(const char *text, int *out_count, float speed, sable_timings **out_timings) {
    if (out_timings) *out_timings = nullptr;
    if (!g_loaded || !text || !out_count || !out_timings) {
        set_error("Not loaded");
        return nullptr;
    }
    return guarded_tts(out_count, [&] { return synthesize(text, out_count, speed, out_timings); });
}

SABLE_API void sable_timings_free(sable_timings *timings) { std::free(timings); }

SABLE_API int sable_tts_stream(const char *text, float speed, sable_stream_callback callback,
                               void *user_data) {
    return sable_tts_stream_timed(text, speed, callback, nullptr, user_data);
}

SABLE_API int sable_tts_stream_timed(const char *text, float speed, sable_stream_callback callback,
                                     sable_timings_callback on_timings, void *user_data) {
    if (!g_loaded || !text || !callback) {
        set_error("Not loaded");
        return -1;
    }
    // Streams speak text as written by people (numbers, symbols), so the
    // text is normalised to words first.
    std::string words;
    try {
        words = sable::normalize_text(text);
    } catch (const std::exception &e) {
        set_error("Inference: %s", sable::error_text(e).c_str());
        return -1;
    }
    return sable::stream_text(words.c_str(), speed, callback, on_timings, user_data);
}

SABLE_API int sable_tts_to_file(const char *text, const char *wav_path, float speed) {
    int n = 0;
    float *samples = sable_tts(text, &n, speed);
    if (!samples) return -1;
    const AudioBuffer buffer = audio_from_floats(samples, n, kSampleRate, 1);
    const int written = audio_write_wav(wav_path, &buffer);
    std::free(samples);
    if (written != 0) {
        set_error("Write WAV failed");
        return -1;
    }
    std::fprintf(stderr, "[sable] Wrote %s\n", wav_path);
    return 0;
}

} // extern "C"
