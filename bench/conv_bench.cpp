// Times libtorch's convolutions on the decoder's exact shapes for a 500-frame
// latent, and the flow's WaveNet convolution (192 -> 384, kernel 11) on a
// latent of that many frames, in the default channels-first layout, in
// channels-last storage, in the per-tap form and as TapConv1d picks it (the
// FFT form for long kernels over long spans, the Winograd form for kernel 3;
// "fft" and "winograd" mark where they are taken), and
// reports GFLOP/s against the analytic MAC count (the effective rate for the
// FFT form) and the FMA peak at the same thread count.
//
//   conv_bench [--threads N] [--frames T] [--filter SUBSTR] [--picked] [--forms] [--seconds S]
//
// --picked times only TapConv1d's pick, for profiling it alone; --seconds
// times each form for at least S seconds (0.3 by default), so that a
// profile of one layer is not drowned by the setup.
//
// --forms times instead each form a layer has, forced, side by side: one
// product per tap, the FFT form (kernels of 7 and more) and the Winograd
// form (kernel 3), then the pick and whether it is the fastest of them:
// for checking the cost rules on the machine at hand.
//
// With --flow it times instead the whole inverse flow (four coupling layers,
// 32 gated layers) on T frames, module path against the prepared path on
// the same random weights, alternating the two so load changes on a shared
// machine hit both alike; best of the runs.
#include "fma_peak.h"
#include "model/coupling_flow.h"
#include "model/fast_decoder.h"
#include "model/kernels/fft_conv.h"
#include "model/kernels/winograd_conv.h"

#include <torch/torch.h>

#include <malloc.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Shape {
    std::string name;
    int64_t cin, cout, k, stride, pad, dil, len; // len: input length in frames of the stage
    bool transposed;
};

double seconds_of(const std::function<void()> &fn, double min_seconds = 0.3) {
    fn(); // warm-up: first-touch of buffers, oneDNN primitive creation
    double best = 1e30, total = 0;
    int runs = 0;
    while (total < min_seconds || runs < 3) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        ++runs;
    }
    return best;
}

void time_flow(int64_t frames, double peak) {
    sable::Flow plain, fast;
    {
        const auto src = plain->parameters();
        const auto dst = fast->parameters();
        for (size_t i = 0; i < src.size(); ++i) dst[i].copy_(src[i]);
    }
    fast->prepare();
    const auto z = torch::randn({1, 192, frames});
    const auto mask = torch::ones({1, 1, frames});
    double best_plain = 1e30, best_fast = 1e30;
    plain->inverse(z, mask);
    fast->inverse(z, mask);
    for (int run = 0; run < 5; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        plain->inverse(z, mask);
        auto t1 = std::chrono::steady_clock::now();
        fast->inverse(z, mask);
        auto t2 = std::chrono::steady_clock::now();
        best_plain = std::min(best_plain, std::chrono::duration<double>(t1 - t0).count());
        best_fast = std::min(best_fast, std::chrono::duration<double>(t2 - t1).count());
    }
    // Per layer: the dilated convolution H -> 2H over 11 taps and the 1x1
    // convolution (2H rows, H for the last); per coupling layer the two 1x1
    // projections 96 <-> 192.
    const double macs = 4.0 * double(frames) *
                        (8 * 192.0 * 384 * 11 + 7 * 192.0 * 384 + 192.0 * 192 + 2 * 96.0 * 192);
    const double gf = 2 * macs / 1e9;
    std::printf("flow inverse T %-6lld  module %8.2f ms %5.1f%%   prepared %8.2f ms %5.1f%%   x%.2f\n",
                (long long)frames, best_plain * 1e3, 100 * gf / best_plain / peak, best_fast * 1e3,
                100 * gf / best_fast / peak, best_plain / best_fast);
}

// Each form of one stride-1 layer, forced, on the same input, and the pick.
void time_forms(const std::string &name, const torch::Tensor &w, const torch::Tensor &b, int64_t pad,
                int64_t dil, const torch::Tensor &x, double macs) {
    auto picked = sable::TapConv1d::conv(w, b, pad, dil, {});
    auto tap = picked.direct_only();
    auto src = sable::Padded::from(x, tap.needed_margin());
    const int64_t len = tap.out_length(src.len);
    auto dst = sable::Padded::zeros(w.size(0), len, 0);
    const auto taps = w.permute({2, 0, 1}).contiguous();
    const float *in = src.row(0) - pad, *bias = b.data_ptr<float>();
    const int64_t k = w.size(2);
    // 0: the layer has no such form.
    const double t_tap = seconds_of([&] { tap.run(src, dst); });
    double t_fft = 0, t_wino = 0;
    if (k >= 7) {
        const sable::FftConv fft(taps, dil, 64);
        t_fft = seconds_of([&] { fft.run(in, src.stride(), len, bias, {}, dst.row(0), dst.stride()); });
    }
    if (k == 3) {
        const sable::WinogradConv wino(taps, dil, 4);
        t_wino = seconds_of([&] { wino.run(in, src.stride(), len, bias, {}, dst.row(0), dst.stride()); });
    }
    const double t_picked = seconds_of([&] { picked.run(src, dst); });
    const char *form = picked.uses_fft(len) ? "fft" : picked.uses_winograd(len) ? "winograd" : "taps";
    const char *fastest = "taps";
    double best = t_tap;
    if (t_fft > 0 && t_fft < best) best = t_fft, fastest = "fft";
    if (t_wino > 0 && t_wino < best) best = t_wino, fastest = "winograd";
    const auto ms = [](double t) {
        char text[32] = "-";
        if (t > 0) std::snprintf(text, sizeof text, "%.2f", t * 1e3);
        return std::string(text);
    };
    std::printf("%-26s %8.3f %9s %9s %9s %9s  %-8s %s%s\n", name.c_str(), macs / 1e9, ms(t_tap).c_str(),
                ms(t_fft).c_str(), ms(t_wino).c_str(), ms(t_picked).c_str(), form, fastest,
                std::strcmp(form, fastest) ? "  (pick not the fastest)" : "");
}

} // namespace

int main(int argc, char **argv) {
    int threads = 1;
    int64_t frames = 500;
    std::string filter;
    bool flow = false, picked_only = false, forms = false;
    double min_seconds = 0.3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) filter = argv[++i];
        else if (!std::strcmp(argv[i], "--flow")) flow = true;
        else if (!std::strcmp(argv[i], "--picked")) picked_only = true;
        else if (!std::strcmp(argv[i], "--forms")) forms = true;
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) min_seconds = std::atof(argv[++i]);
    }
    if (std::getenv("BENCH_NO_MMAP")) { mallopt(M_MMAP_THRESHOLD, 1 << 30); mallopt(M_TRIM_THRESHOLD, 1 << 30); }
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    const auto fma = sable_bench::fma_peak(threads);
    const double peak = fma.gflops;
    std::printf("threads %d  frames %lld  fma peak %.1f GFLOP/s (%s; every %%peak below is of it)  mkldnn %d\n",
                threads, (long long)frames, peak, fma.isa, int(at::globalContext().userEnabledMkldnn()));

    if (flow) {
        time_flow(frames, peak);
        return 0;
    }

    const int64_t T = frames;
    std::vector<Shape> shapes = {
        {"conv_pre 192->1024 k7", 192, 1024, 7, 1, 3, 1, T, false},
        {"ups0 1024->512 k16 s8", 1024, 512, 16, 8, 4, 1, T, true},
        {"ups1 512->256 k16 s8", 512, 256, 16, 8, 4, 1, 8 * T, true},
        {"ups2 256->128 k8 s4", 256, 128, 8, 4, 2, 1, 64 * T, true},
        {"ups3 128->64 k4 s2", 128, 64, 4, 2, 1, 1, 256 * T, true},
        {"conv_post 64->1 k7", 64, 1, 7, 1, 3, 1, 512 * T, false},
        {"flow wn 192->384 k11", 192, 384, 11, 1, 5, 1, T, false},
        {"flow res_skip 192->384 k1", 192, 384, 1, 1, 0, 1, T, false},
    };
    const int64_t chans[4] = {512, 256, 128, 64};
    const int64_t lens[4] = {8 * T, 64 * T, 256 * T, 512 * T};
    for (int s = 0; s < 4; ++s)
        for (int64_t k : {3, 7, 11})
            for (int64_t d : {1, 3, 5}) {
                char name[64];
                std::snprintf(name, sizeof name, "res%d %lld k%lld d%lld", s, (long long)chans[s],
                              (long long)k, (long long)d);
                shapes.push_back({name, chans[s], chans[s], k, 1, d * (k - 1) / 2, d, lens[s], false});
            }

    if (forms)
        std::printf("%-26s %8s %9s %9s %9s %9s  %-8s %s\n", "op", "GMAC", "ms taps", "ms fft", "ms winog",
                    "ms picked", "picked", "fastest");
    else
        std::printf("%-26s %8s %9s %7s %9s %7s %9s %7s %9s %7s\n", "op", "GMAC", "ms torch", "%peak", "ms ch-last",
                "%peak", "ms taps", "%peak", "ms picked", "%peak");
    for (const auto &sh : shapes) {
        if (!filter.empty() && sh.name.find(filter) == std::string::npos) continue;
        auto x = torch::randn({1, sh.cin, sh.len});
        torch::Tensor w = sh.transposed ? torch::randn({sh.cin, sh.cout, sh.k})
                                        : torch::randn({sh.cout, sh.cin, sh.k});
        torch::Tensor b = torch::randn({sh.cout});
        auto run = [&](const torch::Tensor &in) {
            return sh.transposed
                       ? torch::conv_transpose1d(in, w, b, {sh.stride}, {sh.pad}, {0}, 1, {1})
                       : torch::conv1d(in, w, b, {sh.stride}, {sh.pad}, {sh.dil}, 1);
        };
        int64_t out_len = sh.transposed ? sh.len * sh.stride : sh.len;
        double macs = double(sh.cin) * double(sh.cout) * double(sh.k) *
                      double(sh.transposed ? sh.len : out_len);
        if (forms) {
            if (sh.transposed) continue;
            time_forms(sh.name, w, b, sh.pad, sh.dil, x, macs);
            continue;
        }
        // Channels-last storage of [1, C, L]: the same values laid out [1, L, C].
        auto x_cl = x.transpose(1, 2).contiguous().transpose(1, 2);
        double t_cf = picked_only ? 0 : seconds_of([&] { run(x); }, min_seconds);
        double t_cl = picked_only ? 0 : seconds_of([&] { run(x_cl); }, min_seconds);
        // The per-tap form on zero-margin buffers, as the decoder runs it.
        auto picked = sh.transposed ? sable::TapConv1d::transposed(w, b, sh.stride, sh.pad, {})
                                    : sable::TapConv1d::conv(w, b, sh.pad, sh.dil, {});
        auto tap = picked.direct_only();
        auto src = sable::Padded::from(x, tap.needed_margin());
        auto dst = sable::Padded::zeros(sh.cout, out_len, 0);
        double t_tap = picked_only ? 0 : seconds_of([&] { tap.run(src, dst); }, min_seconds);
        double t_picked = seconds_of([&] { picked.run(src, dst); }, min_seconds);
        double gf = 2 * macs / 1e9;
        std::printf("%-26s %8.3f %9.2f %6.1f%% %9.2f %6.1f%% %9.2f %6.1f%% %9.2f %6.1f%% %s\n", sh.name.c_str(),
                    macs / 1e9, t_cf * 1e3, 100 * gf / t_cf / peak, t_cl * 1e3, 100 * gf / t_cl / peak,
                    t_tap * 1e3, 100 * gf / t_tap / peak, t_picked * 1e3, 100 * gf / t_picked / peak,
                    sh.transposed                 ? ""
                    : picked.uses_fft(out_len)      ? "fft"
                    : picked.uses_winograd(out_len) ? "winograd"
                                                    : "");
    }
    return 0;
}
