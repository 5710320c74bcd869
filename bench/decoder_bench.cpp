// Times the waveform decoder at its real sizes on random weights: the plain
// libtorch pass (one conv1d / conv_transpose1d call per layer, as the module
// tree computes it) against the prepared fast path, with GFLOP/s against the
// analytic MAC count and the FMA peak at the same thread count.
//
//   decoder_bench [--threads N] [--frames T] [--runs R] [--no-plain]
#include "fma_peak.h"
#include "model/fast_conv.h"

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace sable;

namespace {

DecoderParams random_decoder() {
    const int64_t rates[] = {8, 8, 4, 2}, kernels[] = {16, 16, 8, 4};
    DecoderParams p;
    auto scaled = [](std::vector<int64_t> shape, int64_t fan_in) {
        return torch::randn(shape) / std::sqrt(double(fan_in));
    };
    p.pre_weight = scaled({1024, 192, 7}, 192 * 7);
    p.pre_bias = torch::zeros({1024});
    p.pre_padding = 3;
    int64_t ch = 1024;
    for (int i = 0; i < 4; ++i) {
        p.up_weight.push_back(scaled({ch, ch / 2, kernels[i]}, ch));
        p.up_bias.push_back(torch::zeros({ch / 2}));
        p.up_stride.push_back(rates[i]);
        p.up_padding.push_back((kernels[i] - rates[i]) / 2);
        ch /= 2;
        std::vector<DecoderParams::ResBlock> stage;
        for (int64_t k : {3, 7, 11}) {
            DecoderParams::ResBlock rb;
            for (int64_t d : {1, 3, 5}) {
                rb.convs1.push_back({scaled({ch, ch, k}, ch * k), torch::zeros({ch}), d * (k - 1) / 2, d});
                rb.convs2.push_back({scaled({ch, ch, k}, ch * k), torch::zeros({ch}), (k - 1) / 2, 1});
            }
            stage.push_back(rb);
        }
        p.resblocks.push_back(stage);
    }
    p.post_weight = scaled({1, 64, 7}, 64 * 7);
    return p;
}

torch::Tensor plain_decoder(const DecoderParams &p, torch::Tensor x) {
    x = torch::conv1d(x, p.pre_weight, p.pre_bias, {1}, {p.pre_padding}, {1}, 1);
    for (size_t i = 0; i < p.up_weight.size(); ++i) {
        x = torch::leaky_relu(x, 0.1);
        x = torch::conv_transpose1d(x, p.up_weight[i], p.up_bias[i], {p.up_stride[i]},
                                    {p.up_padding[i]}, {0}, 1, {1});
        auto xs = torch::zeros_like(x);
        for (const auto &rb : p.resblocks[i]) {
            auto r = x;
            for (size_t n = 0; n < rb.convs1.size(); ++n) {
                const auto &c1 = rb.convs1[n], &c2 = rb.convs2[n];
                auto t = torch::leaky_relu(r, 0.1);
                t = torch::conv1d(t, c1.weight, c1.bias, {1}, {c1.padding}, {c1.dilation}, 1);
                t = torch::leaky_relu(t, 0.1);
                t = torch::conv1d(t, c2.weight, c2.bias, {1}, {c2.padding}, {c2.dilation}, 1);
                r = r + t;
            }
            xs = xs + r;
        }
        x = xs / 3.0;
    }
    x = torch::leaky_relu(x, 0.01);
    x = torch::conv1d(x, p.post_weight, {}, {1}, {3}, {1}, 1);
    return torch::tanh(x);
}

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

} // namespace

int main(int argc, char **argv) {
    int threads = 1, runs = 3;
    int64_t frames = 500;
    bool plain = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-plain")) plain = false;
    }
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    torch::manual_seed(1);
    const double peak = sable_bench::fma_peak_gflops(threads);
    auto params = random_decoder();
    auto x = torch::randn({1, 192, frames});
    const double gflop = 2 * macs_of(params, frames) / 1e9;
    const double audio_s = double(frames) * 512 / 48000;
    std::printf("threads %d  frames %lld (%.2f s audio)  %.1f GFLOP  fma peak %.1f GFLOP/s\n",
                threads, (long long)frames, audio_s, gflop, peak);

    auto t0 = std::chrono::steady_clock::now();
    FastDecoder fast(params);
    double prep = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    torch::Tensor y_fast;
    double first = best_of(1, [&] { y_fast = fast.forward(x); });
    double t_fast = best_of(runs, [&] { y_fast = fast.forward(x); });
    std::printf("fast   prepare %.3f s  first call %.3f s  best %.3f s  RTF %.3f  %.1f GFLOP/s  %.1f%% of peak\n",
                prep, first, t_fast, t_fast / audio_s, gflop / t_fast, 100 * gflop / t_fast / peak);
    if (plain) {
        torch::Tensor y_plain;
        double t_plain = best_of(runs, [&] { y_plain = plain_decoder(params, x); });
        std::printf("plain  best %.3f s  RTF %.3f  %.1f GFLOP/s  %.1f%% of peak   speed-up %.2fx  max|diff| %.2e\n",
                    t_plain, t_plain / audio_s, gflop / t_plain, 100 * gflop / t_plain / peak,
                    t_plain / t_fast, (y_plain - y_fast).abs().max().item<double>());
    }
    return 0;
}
