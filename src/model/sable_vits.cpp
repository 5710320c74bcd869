#include "model/sable_vits.h"

#include "model/dump.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#ifdef _OPENMP
#include <omp.h>
#endif

namespace sable {
namespace {

struct MinMax {
    float min, max;
    bool has_nan() const { return std::isnan(min) || std::isnan(max); }
};

// One pass for both extremes; a NaN anywhere makes both NaN.
MinMax min_max(const torch::Tensor &t) {
    const auto [lo, hi] = torch::aminmax(t);
    return {lo.item<float>(), hi.item<float>()};
}

// Prints " %.6f" for the first n values of a 1-d view.
void print_values(const char *label, const torch::Tensor &row, int64_t n) {
    const torch::Tensor v = row.slice(0, 0, n).contiguous();
    const float *p = v.data_ptr<float>();
    std::fprintf(stderr, "%s", label);
    for (int64_t i = 0; i < v.numel(); ++i) std::fprintf(stderr, " %.6f", double(p[i]));
    std::fprintf(stderr, "\n");
}

} // namespace

SmallStageThreads::SmallStageThreads() {
#ifdef _OPENMP
    saved_ = omp_get_max_threads();
    if (saved_ > kSmallStageThreads) omp_set_num_threads(kSmallStageThreads);
#endif
}

SmallStageThreads::~SmallStageThreads() {
#ifdef _OPENMP
    if (saved_ > kSmallStageThreads) omp_set_num_threads(saved_);
#endif
}

SableVITSImpl::SableVITSImpl() {
    enc_p = register_module("enc_p", TextEncoder());
    dp = register_module("dp", StochasticDurationPredictor());
    flow = register_module("flow", Flow());
    dec = register_module("dec", Decoder());
}

torch::Tensor alignment_path(const torch::Tensor &w_ceil, int64_t t_y) {
    // Token i starts where the durations before it end; one comparison of
    // every frame index against each token's [start, end) fills the whole
    // matrix, exactly the frames a token-by-token walk would set.
    const torch::Tensor dur = torch::round(w_ceil.squeeze(1)).clamp_min(0).to(torch::kLong);
    const torch::Tensor end = dur.cumsum(1);
    const torch::Tensor start = end - dur;
    const torch::Tensor t = torch::arange(t_y, w_ceil.options().dtype(torch::kLong)).view({1, 1, t_y});
    return ((t >= start.unsqueeze(2)) & (t < end.unsqueeze(2))).to(torch::kFloat);
}

void SableVITSImpl::prepare() {
    flow->prepare();
    dec->prepare();
    // The warm-up prints nothing, draws no random numbers and leaves the
    // seed counter alone: the requests that follow compute exactly what they
    // would have computed without it. The duration predictor is left out, as
    // it prints its diagnostics on every pass.
    torch::NoGradGuard no_grad;
    {
        // On the threads and at about the size of a sentence's encoder pass,
        // so that the first request finds its threads' scratch in place: a
        // 100-token sentence's first encoder pass took 60-160 ms after a
        // 2-token warm-up on all threads, 13-16 ms after this one.
        const SmallStageThreads small_stages;
        const int64_t tokens = 128;
        const torch::Tensor ids = torch::zeros({1, tokens}, torch::kLong),
                            lengths = torch::full({1}, tokens, torch::kLong);
        enc_p->forward(ids, lengths);
    }
    const torch::Tensor z = torch::zeros({1, 192, 1}), mask = torch::ones({1, 1, 1});
    for (int i = flow->n_flows - 1; i >= 0; --i) flow->layer(i).forward(z, mask, /*reverse=*/true, torch::Tensor());
    dec->forward(z);
}

int SableVITSImpl::next_seed() {
    // Counts the syntheses of this process; the k-th one runs with seed k.
    static int seed_counter = 0;
    const int seed = seed_counter;
    // Wraps after 2^31 calls instead of overflowing a signed int.
    seed_counter = int(unsigned(seed_counter) + 1u);
    return seed;
}

torch::Tensor SableVITSImpl::inference(const torch::Tensor &x, const torch::Tensor &x_lengths,
                                       float noise_scale, float noise_scale_w, float length_scale) {
    return inference_with_seed(x, x_lengths, noise_scale, noise_scale_w, length_scale, next_seed());
}

torch::Tensor SableVITSImpl::inference_with_seed(const torch::Tensor &x, const torch::Tensor &x_lengths,
                                                 float noise_scale, float noise_scale_w,
                                                 float length_scale, int seed,
                                                 std::vector<int64_t> *token_frames) {
    torch::NoGradGuard no_grad;
    const torch::Tensor z_in =
        latent_with_seed(x, x_lengths, noise_scale, noise_scale_w, length_scale, seed, token_frames);
    const torch::Tensor o = dec->forward(z_in);
    {
        const MinMax mm = min_max(o);
        std::fprintf(stderr, "[sable] decoder output stats: min=%.3f max=%.3f hasnan=%d\n", double(mm.min),
                     double(mm.max), int(mm.has_nan()));
    }
    return o.squeeze(1);
}

std::pair<torch::Tensor, torch::Tensor> SableVITSImpl::prior_with_seed(
    const torch::Tensor &x, const torch::Tensor &x_lengths, float noise_scale, float noise_scale_w,
    float length_scale, int seed, std::vector<int64_t> *token_frames) {
    torch::NoGradGuard no_grad;
    const SmallStageThreads small_stages; // until the flow, which gets every thread again

    torch::manual_seed(uint64_t(int64_t(seed)));
    std::fprintf(stderr, "[sable] Random seed: %d\n", seed);

    // Text encoder.
    auto [x_enc, m_p, logs_p, x_mask] = enc_p->forward(x, x_lengths);
    {
        const MinMax mm = min_max(x_enc);
        const auto [sd, mean] = torch::std_mean(x_enc);
        std::fprintf(stderr, "[sable] enc_out stats: min=%.3f max=%.3f mean=%.3f std=%.3f\n",
                     double(mm.min), double(mm.max), mean.item<double>(), sd.item<double>());
        print_values("[sable] enc_out[0,0,:10]:", x_enc[0][0], std::min<int64_t>(10, x_enc.size(2)));
        print_values("[sable] enc_out[0,:5,0]:", x_enc[0].select(1, 0), 5);
        print_values("[sable] m_p[0,:5,0]:", m_p[0].select(1, 0), 5);
        print_values("[sable] logs_p[0,:5,0]:", logs_p[0].select(1, 0), 5);
        const MinMax m = min_max(m_p);
        std::fprintf(stderr, "[sable] m_p stats: min=%.3f max=%.3f\n", double(m.min), double(m.max));
        dump_tensor("C:/tmp/sdp_enc_out.bin", x_enc, true);
    }

    // Durations.
    const torch::Tensor logw = dp->forward(x_enc, x_mask, noise_scale_w);
    {
        const MinMax mm = min_max(logw);
        std::fprintf(stderr, "[sable] logw stats: min=%.3f max=%.3f mean=%.3f\n", double(mm.min),
                     double(mm.max), logw.mean().item<double>());
    }
    const torch::Tensor w = torch::exp(logw) * x_mask * double(length_scale);
    const torch::Tensor w_ceil = torch::ceil(w);
    const torch::Tensor row_frames = w_ceil.sum({1, 2}); // float sum per row
    {
        const MinMax mm = min_max(w);
        std::fprintf(stderr, "[sable] w stats: min=%.3f max=%.3f sum=%.1f\n", double(mm.min),
                     double(mm.max), w.sum().item<double>());
        std::fprintf(stderr, "[sable] w_ceil sum=%.0f\n", row_frames.sum().item<double>());
    }
    // A frame count that is NaN, infinite or gives more samples (512 per
    // frame) than the engine's int sample count holds cannot be synthesised;
    // converting it would be undefined and allocating for it exhausts memory,
    // so such durations end the request instead.
    constexpr float kMaxFrames = float(std::numeric_limits<int>::max() / 512); // exact in float
    const MinMax frames = min_max(row_frames);
    if (frames.has_nan() || !(frames.max <= kMaxFrames))
        throw std::runtime_error("durations out of range (total frames " + std::to_string(frames.max) + ")");

    // Output lengths and frame mask.
    const torch::Tensor y_lengths = torch::clamp_min(row_frames, 1).to(torch::kLong);
    int t_dec = int(y_lengths.max().item<int64_t>());
    if (t_dec <= 0) t_dec = 1;
    std::fprintf(stderr, "[sable] T_dec=%d\n", t_dec);
    const torch::Tensor y_mask =
        (torch::arange(t_dec, y_lengths.options()).unsqueeze(0) < y_lengths.unsqueeze(1))
            .unsqueeze(1)
            .to(x_lengths.device(), torch::kFloat);

    // Alignment.
    int t_y = int(frames.max);
    if (t_y <= 0) t_y = 1;
    const torch::Tensor attn = alignment_path(w_ceil, t_y);
    if (token_frames) {
        // The counts the alignment gives each token of row 0.
        const torch::Tensor row = torch::round(w_ceil[0][0]).clamp_min(0).to(torch::kLong).contiguous();
        token_frames->assign(row.data_ptr<int64_t>(), row.data_ptr<int64_t>() + row.numel());
    }
    {
        dump_tensor("C:/tmp/sdp_wceil.bin", w_ceil, false);
        const torch::Tensor first = w_ceil[0][0].slice(0, 0, std::min<int64_t>(23, w_ceil.size(2))).contiguous();
        std::fprintf(stderr, "[sable] w_ceil per token:");
        for (int64_t i = 0; i < first.numel(); ++i) std::fprintf(stderr, " %.0f", double(first.data_ptr<float>()[i]));
        std::fprintf(stderr, "\n");
        dump_tensor("C:/tmp/sdp_attn.bin", attn, true);
    }

    // Expansion to frames and the latent sample.
    m_p = torch::bmm(m_p, attn);
    logs_p = torch::bmm(logs_p, attn);
    const torch::Tensor scale = torch::exp(logs_p);
    torch::Tensor z = (m_p + torch::randn_like(m_p) * scale * double(noise_scale)) * y_mask;
    {
        const MinMax l = min_max(logs_p);
        std::fprintf(stderr, "[sable] logs_p (expanded) stats: min=%.3f max=%.3f mean=%.3f\n",
                     double(l.min), double(l.max), logs_p.mean().item<double>());
        const MinMax e = min_max(scale);
        std::fprintf(stderr, "[sable] exp(logs_p) stats: min=%.3f max=%.3f\n", double(e.min), double(e.max));
        const MinMax zp = min_max(z);
        std::fprintf(stderr, "[sable] z_p stats: min=%.3f max=%.3f hasnan=%d\n", double(zp.min),
                     double(zp.max), int(zp.has_nan()));
    }

    return {z, y_mask};
}

torch::Tensor SableVITSImpl::latent_with_seed(const torch::Tensor &x, const torch::Tensor &x_lengths,
                                              float noise_scale, float noise_scale_w, float length_scale,
                                              int seed, std::vector<int64_t> *token_frames) {
    // Restores the caller's gradient mode on every way out.
    torch::NoGradGuard no_grad;
    auto [z, y_mask] = prior_with_seed(x, x_lengths, noise_scale, noise_scale_w, length_scale, seed, token_frames);

    // Flow in reverse, layer by layer.
    for (int i = flow->n_flows - 1; i >= 0; --i) {
        const torch::Tensor z_before = torch::flip(z, {1});
        z = flow->layer(i).forward(z_before, y_mask, /*reverse=*/true, torch::Tensor());
        const MinMax mm = min_max(z);
        std::fprintf(stderr, "[sable] flow[%d] mean_abs_change=%.6f z range=[%.3f, %.3f]\n", i,
                     (z - z_before).abs().mean().item<double>(), double(mm.min), double(mm.max));
    }
    {
        const MinMax mm = min_max(z);
        std::fprintf(stderr, "[sable] z (after flow) stats: min=%.3f max=%.3f hasnan=%d\n", double(mm.min),
                     double(mm.max), int(mm.has_nan()));
    }

    // Decoder input.
    const torch::Tensor z_in = z * y_mask;
    if (dump_tensor("C:/tmp/sable_z_input.bin", z_in, true))
        std::fprintf(stderr, "[sable] Saved z input: [%d, %d, %d] to sable_z_input.bin\n", int(z_in.size(0)),
                     int(z_in.size(1)), int(z_in.size(2)));
    return z_in;
}

} // namespace sable
