// Times the waveform decoder at its real sizes on random weights: the plain
// libtorch pass (one conv1d / conv_transpose1d call per layer, as the module
// tree computes it) against the prepared fast path, with GFLOP/s against the
// analytic MAC count and the FMA peak at the same thread count.
//
// Two rates for the fast path: the effective one (twice the multiply-adds
// one product per tap would need, per second: what the decoder is worth) and
// the executed one (twice those the FFT, Winograd and direct forms really
// execute, FastDecoder::multiply_adds: how busy the FMA units are).
//
//   decoder_bench [--threads N] [--frames T] [--runs R] [--no-plain] [--window W] [--plan [F,S,G,M]] [--steps]
//
// --window W also decodes the same latent in consecutive windows of W frames,
// each over its own cone and as streaming does (every stage carried between
// windows), and compares the times with the whole pass.
//
// --plan [F,S,G,M] decodes in the windows a stream's first sentence uses (1,
// 4, 8, ... frames), or those of the window plan F,S,G,M (first, second,
// growth, largest), each window as a stream decodes it, in turns with a
// whole pass, and gives the best run and each window's best time against
// the whole pass: where streaming spends more than the whole pass. Give
// --plan several times to compare plans in one run.
//
// --steps times every step of R more whole passes (and with --plan, of R
// more runs of the plan's windows) (each convolution by the
// form it takes, the upsampling, the element-wise passes, conv_pre and
// conv_post) and prints the time per call of each, per stage and summed
// over the stages: where a call's time goes, and how much of it lies
// outside the convolutions.
#include "fma_peak.h"
#include "model/decoder_stream.h"
#include "model/fast_decoder.h"
#include "support/random_decoder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

using namespace sable;
using sable::test::plain_decoder;

namespace {

double macs_of(const DecoderParams &p, int64_t frames) {
    double macs = double(p.pre_weight.numel()) * frames;
    int64_t len = frames;
    for (size_t i = 0; i < p.up_weight.size(); ++i) {
        macs += double(p.up_weight[i].numel()) * len; // each input sample meets every tap
        len *= p.up_stride[i];
        for (const auto &rb : p.resblocks[i])
            for (size_t n = 0; n < rb.convs1.size(); ++n)
                macs += double(rb.convs1[n].weight.numel() + rb.convs2[n].weight.numel()) * len;
    }
    return macs + double(p.post_weight.numel()) * len;
}

template <class F> double best_of(int runs, F fn) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Runs `call` max(1, runs) times with every step of the decoder timed and
// prints the time per call of each step, per stage and summed over stages.
template <class Call> void print_steps(FastDecoder &fast, const char *what, int runs, Call &&call) {
    struct Total {
        double seconds = 0;
        int64_t count = 0;
    };
    std::map<std::pair<int, std::string>, Total> by_stage;
    fast.observe_steps([&](int stage, const char *step, double seconds) {
        Total &t = by_stage[{stage, step}];
        t.seconds += seconds;
        ++t.count;
    });
    const int calls = std::max(1, runs);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < calls; ++r) call();
    const double per_call = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
    fast.observe_steps(nullptr);
    std::map<std::string, double> by_step;
    double timed = 0;
    std::printf("steps of %d %s, %.3f s per call:\n", calls, what, per_call);
    for (const auto &[key, t] : by_stage) {
        const double ms = 1e3 * t.seconds / calls;
        by_step[key.second] += ms;
        timed += ms;
        std::printf("  %-8s %-14s %8.2f ms %5.1f%%  %5lld steps per call\n",
                    key.first < 0 ? "" : ("stage " + std::to_string(key.first)).c_str(), key.second.c_str(), ms,
                    100 * ms / (1e3 * per_call), (long long)(t.count / calls));
    }
    double convs = 0;
    std::printf("summed over the stages:\n");
    for (const auto &[name, ms] : by_step) {
        if (name.rfind("conv ", 0) == 0) convs += ms;
        std::printf("  %-14s %8.2f ms %5.1f%%\n", name.c_str(), ms, 100 * ms / (1e3 * per_call));
    }
    const double rest = 1e3 * per_call - timed;
    std::printf("  %-14s %8.2f ms %5.1f%%  (planning, buffers, the output row)\n", "untimed", rest,
                100 * rest / (1e3 * per_call));
    std::printf("outside the residual convolutions: %.2f ms per call, %.1f%%\n", 1e3 * per_call - convs,
                100 * (1 - convs / (1e3 * per_call)));
}

} // namespace

int main(int argc, char **argv) {
    int threads = 1, runs = 3;
    int64_t frames = 500;
    bool plain = true;
    int64_t window = 0;
    bool plan_run = false;
    std::vector<sable::WindowPlan> plans;
    bool steps = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-plain")) plain = false;
        else if (!std::strcmp(argv[i], "--window") && i + 1 < argc) window = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--plan")) {
            plan_run = true;
            sable::WindowPlan plan;
            if (i + 1 < argc && std::sscanf(argv[i + 1], "%d,%d,%d,%d", &plan.first_frames, &plan.second_frames,
                                            &plan.growth, &plan.max_frames) == 4)
                ++i;
            plans.push_back(plan);
        }
        else if (!std::strcmp(argv[i], "--steps")) steps = true;
    }
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    torch::manual_seed(1);
    const auto fma = sable_bench::fma_peak(threads);
    const double peak = fma.gflops;
    auto params = sable::test::random_decoder(192, 1024, 0.0);
    auto x = torch::randn({1, 192, frames});
    const double gflop = 2 * macs_of(params, frames) / 1e9;
    const double audio_s = double(frames) * 512 / 48000;

    auto t0 = std::chrono::steady_clock::now();
    FastDecoder fast(params);
    double prep = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double executed_gflop = 2 * fast.multiply_adds(frames) / 1e9;
    std::printf("threads %d  frames %lld (%.2f s audio)  %.1f GFLOP direct, %.1f GFLOP executed (%.3fx)  "
                "fma peak %.1f GFLOP/s (%s)\n",
                threads, (long long)frames, audio_s, gflop, executed_gflop, executed_gflop / gflop, peak, fma.isa);
    std::printf("multiply-adds per audio second: direct %.1f G, executed %.1f G\n", gflop / 2 / audio_s,
                executed_gflop / 2 / audio_s);
    torch::Tensor y_fast;
    double first = best_of(1, [&] { y_fast = fast.forward(x); });
    double t_fast = best_of(runs, [&] { y_fast = fast.forward(x); });
    std::printf("fast   prepare %.3f s  first call %.3f s  best %.3f s  RTF %.3f  %.1f GFLOP/s  %.1f%% of %s peak"
                "  executed %.1f GFLOP/s  %.1f%% of peak\n",
                prep, first, t_fast, t_fast / audio_s, gflop / t_fast, 100 * gflop / t_fast / peak, fma.isa,
                executed_gflop / t_fast, 100 * executed_gflop / t_fast / peak);
    if (steps) print_steps(fast, "whole passes", runs, [&] { fast.forward(x); });
    if (plain) {
        torch::Tensor y_plain;
        double t_plain = best_of(runs, [&] { y_plain = plain_decoder(params, x); });
        std::printf("plain  best %.3f s  RTF %.3f  %.1f GFLOP/s  %.1f%% of %s peak   speed-up %.2fx  max|diff| %.2e\n",
                    t_plain, t_plain / audio_s, gflop / t_plain, 100 * gflop / t_plain / peak, fma.isa,
                    t_plain / t_fast, (y_plain - y_fast).abs().max().item<double>());
    }
    if (window > 0) {
        // Each window over its own cone through every stage, and as
        // streaming decodes: every stage carried from window to window.
        double t_cones = best_of(runs, [&] {
            for (int64_t b = 0; b < frames; b += window) {
                const int64_t e = std::min(frames, b + window);
                const auto [lo, hi] = fast.input_frames(b, e, frames);
                fast.forward_range(x.narrow(2, lo, hi - lo), lo, frames, b, e);
            }
        });
        double t_carried = best_of(runs, [&] {
            sable::FastDecoder::WindowState state(frames);
            for (int64_t b = 0; b < frames; b += window) {
                const int64_t e = std::min(frames, b + window);
                const auto [lo, hi] = fast.window_input_frames(state, b, e);
                fast.decode_window(state, lo < hi ? x.narrow(2, lo, hi - lo) : torch::Tensor(), lo, b, e);
            }
        });
        for (const auto &[name, t] : {std::make_pair("own cones", t_cones), std::make_pair("stages carried", t_carried)})
            std::printf("windows of %lld frames, %-15s  best %.3f s  RTF %.3f  %.1f GFLOP/s (useful)  %.2fx the whole pass\n",
                        (long long)window, name, t, t / audio_s, gflop / t, t / t_fast);
    }
    if (plan_run) {
        // Each window through decode_frames, as a stream decodes it: chunks
        // of at most kChunkFrames, the earlier stages running ahead to the
        // window's end. The plans and a whole pass take turns, so that all
        // see the same machine; each plan's best run is set against the best
        // of those whole passes.
        const auto latent = [&](int64_t lo, int64_t hi) { return x.narrow(2, lo, hi - lo); };
        const auto run_plan = [&](const std::vector<std::pair<int64_t, int64_t>> &windows, double *each) {
            sable::FastDecoder::WindowState state(frames);
            double total = 0;
            for (size_t k = 0; k < windows.size(); ++k) {
                const auto t0 = std::chrono::steady_clock::now();
                fast.decode_frames(state, latent, windows[k].first, windows[k].second);
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                each[k] = std::min(each[k], t);
                total += t;
            }
            return total;
        };
        std::vector<std::vector<std::pair<int64_t, int64_t>>> windows;
        std::vector<std::vector<double>> best_window;
        for (const auto &plan : plans) {
            windows.push_back(sable::plan_windows(plan, frames));
            best_window.emplace_back(windows.back().size(), 1e30);
        }
        if (steps)
            for (size_t p = 0; p < plans.size(); ++p)
                print_steps(fast, "runs of a window plan", runs, [&] { run_plan(windows[p], best_window[p].data()); });
        std::vector<double> best_run(plans.size(), 1e30);
        double best_whole = 1e30;
        for (int r = 0; r < runs; ++r) {
            best_whole = std::min(best_whole, best_of(1, [&] { fast.forward(x); }));
            for (size_t p = 0; p < plans.size(); ++p)
                best_run[p] = std::min(best_run[p], run_plan(windows[p], best_window[p].data()));
        }
        const double per_frame = best_whole / double(frames);
        for (size_t p = 0; p < plans.size(); ++p) {
            const sable::WindowPlan &plan = plans[p];
            std::printf("windows %d,%d,%d,%d: best run %.3f s, %.3fx the whole pass (best %.3f s, alternating)\n",
                        plan.first_frames, plan.second_frames, plan.growth, plan.max_frames, best_run[p],
                        best_run[p] / best_whole, best_whole);
            for (size_t k = 0; k < windows[p].size(); ++k) {
                const auto [b, e] = windows[p][k];
                std::printf("  window %4lld-%-4lld %4lld frames  best %8.2f ms  %.2fx the whole pass's time per frame\n",
                            (long long)b, (long long)e, (long long)(e - b), 1e3 * best_window[p][k],
                            best_window[p][k] / (per_frame * double(e - b)));
            }
        }
    }
    return 0;
}
