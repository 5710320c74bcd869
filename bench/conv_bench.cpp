// Times libtorch's convolutions on the decoder's exact shapes for a 500-frame
// latent, and the flow's WaveNet convolution (192 -> 384, kernel 11) on a
// latent of that many frames, in the default channels-first layout, in
// channels-last storage and in the per-tap form, and reports GFLOP/s against
// the analytic MAC count and the FMA peak at the same thread count.
//
//   conv_bench [--threads N] [--frames T] [--filter SUBSTR]
#include "fma_peak.h"
#include "model/fast_conv.h"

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

} // namespace

int main(int argc, char **argv) {
    int threads = 1;
    int64_t frames = 500;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) filter = argv[++i];
    }
    if (std::getenv("BENCH_NO_MMAP")) { mallopt(M_MMAP_THRESHOLD, 1 << 30); mallopt(M_TRIM_THRESHOLD, 1 << 30); }
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    const double peak = sable_bench::fma_peak_gflops(threads);
    std::printf("threads %d  frames %lld  fma peak %.1f GFLOP/s  mkldnn %d\n", threads,
                (long long)frames, peak, int(at::globalContext().userEnabledMkldnn()));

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
            for (int64_t d : {1, 5}) {
                char name[64];
                std::snprintf(name, sizeof name, "res%d %lld k%lld d%lld", s, (long long)chans[s],
                              (long long)k, (long long)d);
                shapes.push_back({name, chans[s], chans[s], k, 1, d * (k - 1) / 2, d, lens[s], false});
            }

    std::printf("%-26s %8s %9s %7s %9s %7s %9s %7s\n", "op", "GMAC", "ms torch", "%peak", "ms ch-last",
                "%peak", "ms taps", "%peak");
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
        double t_cf = seconds_of([&] { run(x); });
        // Channels-last storage of [1, C, L]: the same values laid out [1, L, C].
        auto x_cl = x.transpose(1, 2).contiguous().transpose(1, 2);
        double t_cl = seconds_of([&] { run(x_cl); });
        // The per-tap form on zero-margin buffers, as the decoder runs it.
        auto tap = sh.transposed ? sable::TapConv1d::transposed(w, b, sh.stride, sh.pad, {})
                                 : sable::TapConv1d::conv(w, b, sh.pad, sh.dil, {});
        auto src = sable::Padded::from(x, tap.needed_margin());
        auto dst = sable::Padded::zeros(sh.cout, out_len, 0);
        double t_tap = seconds_of([&] { tap.run(src, dst); });
        double gf = 2 * macs / 1e9;
        std::printf("%-26s %8.3f %9.2f %6.1f%% %9.2f %6.1f%% %9.2f %6.1f%%\n", sh.name.c_str(),
                    macs / 1e9, t_cf * 1e3, 100 * gf / t_cf / peak, t_cl * 1e3,
                    100 * gf / t_cl / peak, t_tap * 1e3, 100 * gf / t_tap / peak);
    }
    return 0;
}
