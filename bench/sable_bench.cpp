// Times the whole model stage by stage on a weights archive: load (archive
// read, weight copy, decoder preparation), front end, text encoder,
// duration predictor, alignment and expansion, flow and decoder, for a
// decoder-only 500-frame latent, a sentence of about 5 s and a paragraph of
// about 30 s. Reports the real-time factor (seconds per second of audio),
// GFLOP/s of the flow and decoder against their analytic MAC counts and as a
// share of the FMA peak measured at the same thread count, and peak RSS.
//
//   sable_bench ARCHIVE [--threads N] [--runs R] [--reference INPUTS]
//
// --reference sentence | paragraph | sentence,paragraph (off by default: the
// eager reference needs /usr/bin/python3 with torch and is slow on one
// thread) also times the Python golden reference (python/sable_ref, started
// once as a child process) on the same ids, seed and scales: ours and its
// Model.infer alternately, A B A B, max(R, 2) pairs, so load changes on a
// shared machine hit both sides alike. Prints both best times and the ratio
// ours / reference, and checks that both gave the same sample count and the
// same energy. Ours is the library's own ids -> waveform call
// (SableVITSImpl::inference_with_seed), diagnostics included.
//
// Every thread pool of both sides runs N threads: OMP_NUM_THREADS,
// OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are read when the libraries load,
// so when they are not already N the program sets them and runs itself
// again; the child inherits them and also sets torch's own counts.
#include "fma_peak.h"
#include "bench_texts.h"
#include "model/sable_vits.h"
#include "sable.h"
#include "sable.hpp"
#include "weights/key_mapper.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace sable;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Multiply-accumulates per latent frame (every layer's weight meets each
// frame's samples once; the transposed convolutions per input sample).
double decoder_macs_per_frame(DecoderImpl &dec) {
    double macs = 0, rate = 1;
    macs += double(dec.conv_pre->weight.numel());
    for (size_t i = 0; i < dec.ups->size(); ++i) {
        macs += double(dec.ups->at<WNConvTranspose1dImpl>(i).weight.numel()) * rate;
        rate *= dec.ups->at<WNConvTranspose1dImpl>(i).stride;
        for (size_t j = 0; j < 3; ++j)
            for (auto &p : dec.resblocks[3 * i + j]->named_parameters())
                if (p.key().find("weight") != std::string::npos) macs += double(p.value().numel()) * rate;
    }
    return macs + double(dec.conv_post->weight.numel()) * rate;
}

double flow_macs_per_frame(FlowImpl &flow) {
    double macs = 0;
    for (auto &p : flow.named_parameters())
        if (p.key().find("weight") != std::string::npos) macs += double(p.value().numel());
    return macs;
}

struct Stages {
    double front = 0, enc = 0, dp = 0, align = 0, flow = 0, dec = 0;
    int64_t frames = 0;
    double total() const { return front + enc + dp + align + flow + dec; }
};

// One pass through the stages as inference runs them (same operations, no
// diagnostics), timing each.
Stages run_text(SableVITSImpl &m, const std::string &text, int seed) {
    Stages s;
    auto t0 = Clock::now();
    std::unique_ptr<char, decltype(&std::free)> ph(phonemize_text(text.c_str()), &std::free);
    int count = 0;
    std::unique_ptr<int, decltype(&std::free)> ids(tokenize_phonemes(ph.get(), &count), &std::free);
    auto x = torch::from_blob(ids.get(), {1, count}, torch::kInt).to(torch::kLong);
    auto x_len = torch::tensor({int64_t(count)});
    s.front = since(t0);

    torch::manual_seed(seed);
    t0 = Clock::now();
    auto [x_enc, m_p, logs_p, x_mask] = m.enc_p->forward(x, x_len);
    s.enc = since(t0);
    t0 = Clock::now();
    auto logw = m.dp->forward(x_enc, x_mask, 0.66f);
    s.dp = since(t0);
    t0 = Clock::now();
    auto w_ceil = torch::ceil(torch::exp(logw) * x_mask * 1.0);
    const int64_t t_y = std::max<int64_t>(1, int64_t(w_ceil.sum().item<float>()));
    auto attn = alignment_path(w_ceil, t_y);
    auto y_mask = torch::ones({1, 1, t_y});
    auto mp = torch::bmm(m_p, attn), lp = torch::bmm(logs_p, attn);
    auto z = (mp + torch::randn_like(mp) * torch::exp(lp) * 0.66f) * y_mask;
    s.align = since(t0);
    t0 = Clock::now();
    z = m.flow->inverse(z, y_mask);
    s.flow = since(t0);
    t0 = Clock::now();
    auto o = m.dec->forward(z * y_mask);
    s.dec = since(t0);
    s.frames = t_y;
    return s;
}

using sable_bench::kParagraph;
using sable_bench::kSentence;

// Sets OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS to threads
// and restarts this program when any of them differed: OpenMP and OpenBLAS
// size their pools from them when they load, before main runs. Returns only
// when they were already right (or the restart failed, which is reported).
void pin_pool_environment(int threads, char **argv) {
    const std::string want = std::to_string(threads);
    bool changed = false;
    for (const char *name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"}) {
        const char *have = std::getenv(name);
        if (have && want == have) continue;
        setenv(name, want.c_str(), 1);
        changed = true;
    }
    if (!changed) return;
    std::fflush(stdout);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "sable_bench: could not restart with the thread variables set: %s\n", std::strerror(errno));
}

// Sum of squares and largest magnitude: enough to tell whether two
// waveforms of the same length are the same signal, without the samples.
struct WaveStats {
    int64_t samples = 0;
    double sum_sq = 0, max_abs = 0;
};

WaveStats wave_stats(const torch::Tensor &y) {
    const torch::Tensor d = y.to(torch::kDouble);
    return {y.numel(), d.pow(2).sum().item<double>(), d.abs().max().item<double>()};
}

// The Python golden reference as a child process speaking the line protocol
// of python/sable_ref/bench_server.py over two pipes.
class Reference {
  public:
    Reference() = default;
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;
    ~Reference() { stop(); }

    // Starts the server and waits for it to load the archive. On failure
    // returns false with the reason in error().
    bool start(const std::string &archive, int threads) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
        if (pipe(from_child) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return fail(std::string("pipe: ") + std::strerror(errno));
        }
        // The environment is built before spawning: the child only execs.
        std::vector<std::string> env_strings;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env_strings.emplace_back(*e);
        env_strings.push_back(std::string("PYTHONPATH=") + SABLE_SOURCE_DIR + "/python");
        std::vector<char *> envp;
        for (auto &e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string python = "/usr/bin/python3", dash_m = "-m", module = "sable_ref.bench_server",
                    path = archive, count = std::to_string(threads);
        char *args[] = {python.data(), dash_m.data(), module.data(), path.data(), count.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, args, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        if (rc != 0) {
            close(to_child[1]);
            close(from_child[0]);
            pid_ = -1;
            return fail("cannot start " + python + ": " + std::strerror(rc));
        }
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
        if (!to_ || !from_) return fail("fdopen failed");

        std::string line;
        if (!read_line(line)) return fail("the reference server exited while loading (see its messages on stderr)");
        std::istringstream in(line);
        std::string word;
        in >> word >> load_seconds_ >> threads_ >> interop_threads_;
        if (word != "ready" || !in) return fail("unexpected answer from the reference server: " + line);
        return true;
    }

    // One synthesis on the reference; its Model.infer time in seconds.
    bool infer(const std::vector<int> &ids, int seed, float noise_scale, float noise_scale_w, float length_scale,
               double &seconds, WaveStats &stats) {
        if (!to_) return fail("the reference server is not running");
        std::ostringstream request;
        request << seed << ' ' << noise_scale << ' ' << noise_scale_w << ' ' << length_scale;
        for (int id : ids) request << ' ' << id;
        request << '\n';
        const std::string text = request.str();
        if (std::fwrite(text.data(), 1, text.size(), to_) != text.size() || std::fflush(to_) != 0)
            return fail("the reference server stopped reading requests");
        std::string line;
        if (!read_line(line)) return fail("the reference server exited during a request");
        std::istringstream in(line);
        std::string word;
        in >> word >> seconds >> stats.samples >> stats.sum_sq >> stats.max_abs;
        if (word != "ok" || !in) return fail("reference request failed: " + line);
        return true;
    }

    void stop() {
        if (to_) {
            std::fputs("quit\n", to_);
            std::fclose(to_);
            to_ = nullptr;
        }
        if (from_) {
            std::fclose(from_);
            from_ = nullptr;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    const std::string &error() const { return error_; }
    double load_seconds() const { return load_seconds_; }
    int threads() const { return threads_; }
    int interop_threads() const { return interop_threads_; }

  private:
    bool fail(const std::string &why) {
        error_ = why;
        return false;
    }

    bool read_line(std::string &line) {
        char *buf = nullptr;
        size_t cap = 0;
        const ssize_t n = getline(&buf, &cap, from_);
        if (n > 0) line.assign(buf, size_t(n) - (buf[n - 1] == '\n' ? 1 : 0));
        std::free(buf);
        return n > 0;
    }

    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
    std::string error_;
    double load_seconds_ = 0;
    int threads_ = 0, interop_threads_ = 0;
};

// The token ids sable_tts would give the model for text.
std::vector<int> ids_of(const char *text) {
    std::unique_ptr<char, decltype(&std::free)> ph(phonemize_text(text), &std::free);
    int count = 0;
    std::unique_ptr<int, decltype(&std::free)> ids(ph ? tokenize_phonemes(ph.get(), &count) : nullptr, &std::free);
    return ids ? std::vector<int>(ids.get(), ids.get() + count) : std::vector<int>();
}

// Both sides' OpenMP pools keep spinning for a few milliseconds after a
// call; a pause before each timed call keeps one side's spinning threads off
// the cores the other is timed on.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// Ours against the reference on one input, alternating A B A B for pairs
// pairs. Returns false when the reference failed.
bool compare_with_reference(SableVITSImpl &m, Reference &ref, const char *name, const char *text, int pairs) {
    constexpr int kSeed = 0;
    constexpr float kNoise = 0.66f, kNoiseW = 0.66f, kLength = 1.0f;
    const std::vector<int> ids = ids_of(text);
    if (ids.empty()) {
        std::printf("  %s: the front end gave no ids\n", name);
        return false;
    }
    auto x = torch::empty({1, int64_t(ids.size())}, torch::kLong);
    for (size_t i = 0; i < ids.size(); ++i) x.data_ptr<int64_t>()[i] = ids[i];
    const auto x_len = torch::full({1}, int64_t(ids.size()), torch::kLong);

    double ours = 1e30, theirs = 1e30;
    WaveStats a, b;
    for (int r = 0; r < pairs; ++r) {
        settle();
        const auto t0 = Clock::now();
        const torch::Tensor y = m.inference_with_seed(x, x_len, kNoise, kNoiseW, kLength, kSeed);
        ours = std::min(ours, since(t0));
        a = wave_stats(y);
        double s = 0;
        settle();
        if (!ref.infer(ids, kSeed, kNoise, kNoiseW, kLength, s, b)) {
            std::printf("  %s: %s\n", name, ref.error().c_str());
            return false;
        }
        theirs = std::min(theirs, s);
    }
    const double audio = double(a.samples) / 48000;
    std::printf("  %s (%zu ids, %.2f s audio): ours %.3f s (RTF %.3f)  reference %.3f s (RTF %.3f)  ratio %.3f\n",
                name, ids.size(), audio, ours, ours / audio, theirs, theirs / audio, ours / theirs);
    if (a.samples != b.samples) {
        std::printf("    SAMPLE COUNTS DIFFER: ours %lld, reference %lld\n", (long long)a.samples,
                    (long long)b.samples);
    } else {
        // Both sides run the same float32 operations in different orders; the
        // end-to-end parity test holds them above 80 dB SNR, which bounds the
        // relative energy difference near 2e-4. 1e-3 leaves room for the
        // larger inputs here while any real divergence shows at once.
        const double rel = std::abs(a.sum_sq - b.sum_sq) / std::max(b.sum_sq, 1e-30);
        std::printf("    %s: %lld samples each, energy differs by %.2g relative, max |y| %.4f vs %.4f\n",
                    rel < 1e-3 ? "same waveform" : "WAVEFORMS DIFFER", (long long)a.samples, rel, a.max_abs,
                    b.max_abs);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: sable_bench ARCHIVE [--threads N] [--runs R] [--reference INPUTS]\n");
        return 2;
    }
    const std::string archive = argv[1];
    int threads = 1, runs = 2;
    bool ref_sentence = false, ref_paragraph = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--reference") && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                if (item == "sentence") ref_sentence = true;
                else if (item == "paragraph") ref_paragraph = true;
                else {
                    std::fprintf(stderr, "sable_bench: --reference takes sentence, paragraph or both, comma-separated\n");
                    return 2;
                }
            }
        } else {
            std::fprintf(stderr, "sable_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    pin_pool_environment(threads, argv);
    // A reference server that dies must show as a failed write, not end us.
    signal(SIGPIPE, SIG_IGN);
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    const auto fma = sable_bench::fma_peak(threads);
    const double peak = fma.gflops;
    std::printf("threads %d  fma peak %.1f GFLOP/s (%s)\n", threads, peak, fma.isa);

    auto t0 = Clock::now();
    SableVITS model;
    model->eval();
    std::unique_ptr<ManifestData, void (*)(ManifestData *)> manifest(manifest_load(archive), manifest_free);
    if (!manifest) return 1;
    const int loaded = manifest_load_into_module(manifest.get(), *model, engine_key_mapper);
    manifest.reset();
    model->prepare();
    std::printf("load      %.3f s  (%d tensors)\n", since(t0), loaded);
    if (phonemize_init(nullptr) != 0) return 1;

    const double dec_macs = decoder_macs_per_frame(*model->dec);
    const double flow_macs = flow_macs_per_frame(*model->flow);
    auto gf = [&](double macs, int64_t frames, double s) { return 2 * macs * double(frames) / s / 1e9; };

    {
        // What a host's first request after loading pays on top of later
        // ones: kernels generated on first use, buffers first touched.
        const Stages s = run_text(*model, kSentence, 0);
        std::printf("first sentence after load: encoder %.4f s  duration %.4f s  flow %.4f s  decoder %.4f s  "
                    "total %.3f s\n",
                    s.enc, s.dp, s.flow, s.dec, s.total());
    }

    {
        auto z = torch::randn({1, 192, 500});
        double best = 1e30;
        for (int r = 0; r < runs; ++r) {
            auto t1 = Clock::now();
            model->dec->forward(z);
            best = std::min(best, since(t1));
        }
        const double audio = 500.0 * 512 / 48000;
        std::printf("decoder 500 frames  %.3f s  RTF %.3f  %.1f GFLOP/s  %.1f%% of %s peak\n", best,
                    best / audio, gf(dec_macs, 500, best), 100 * gf(dec_macs, 500, best) / peak, fma.isa);
    }
    for (const char *text : {kSentence, kParagraph}) {
        Stages best;
        best.dec = 1e30;
        for (int r = 0; r < runs; ++r) {
            Stages s = run_text(*model, text, 0);
            if (s.total() < best.total() || r == 0) best = s;
        }
        const double audio = double(best.frames) * 512 / 48000;
        std::printf("%s: %lld frames (%.2f s audio)\n", text == kSentence ? "sentence" : "paragraph",
                    (long long)best.frames, audio);
        std::printf("  front end %.4f s  encoder %.4f s  duration %.4f s  alignment %.4f s\n", best.front,
                    best.enc, best.dp, best.align);
        std::printf("  flow      %.4f s  %.1f GFLOP/s  %.1f%% of %s peak\n", best.flow,
                    gf(flow_macs, best.frames, best.flow), 100 * gf(flow_macs, best.frames, best.flow) / peak, fma.isa);
        std::printf("  decoder   %.4f s  %.1f GFLOP/s  %.1f%% of %s peak\n", best.dec,
                    gf(dec_macs, best.frames, best.dec), 100 * gf(dec_macs, best.frames, best.dec) / peak, fma.isa);
        std::printf("  before the decoder %.1f ms;  total %.3f s  RTF %.3f\n",
                    1e3 * (best.total() - best.dec), best.total(), best.total() / audio);
    }
    // Peak RSS of the stage runs, before the comparison adds its waveforms
    // (the reference's memory is its own process's).
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MB\n", double(ru.ru_maxrss) / 1024);

    int status = 0;
    if (ref_sentence || ref_paragraph) {
        const int pairs = std::max(2, runs);
        Reference ref;
        if (!ref.start(archive, threads)) {
            std::printf("reference: not run: %s\n", ref.error().c_str());
            status = 3;
        } else {
            std::printf("reference (eager Python golden reference, loaded in %.2f s; %d thread(s), %d inter-op; "
                        "seed 0, noise 0.66/0.66, length 1; A B A B, best of %d each):\n",
                        ref.load_seconds(), ref.threads(), ref.interop_threads(), pairs);
            if (ref_sentence && !compare_with_reference(*model, ref, "sentence", kSentence, pairs)) status = 3;
            if (ref_paragraph && !compare_with_reference(*model, ref, "paragraph", kParagraph, pairs)) status = 3;
        }
    }
    phonemize_cleanup();
    return status;
}
