#include "model/decoder_stream.h"

#include <algorithm>

namespace sable {
namespace {

constexpr int kSamplesPerFrame = 512;

// conv_pre and conv_post: kernel 7, padding 3.
constexpr int kOuterConvRadius = 3;

// The widest residual block (kernel 11, dilations 1, 3, 5) chains, per
// dilation d, a conv of radius 5d and one of radius 5: 10 + 20 + 30 samples.
constexpr int kResBlockRadius = 60;

} // namespace

// Walk from one output sample back to the latent, keeping r, the radius in
// samples at the current rate that the sample depends on:
// - conv_post adds 3 at the output rate;
// - each stage's residual blocks add 60 at that stage's rate;
// - a transposed convolution (kernel k, stride s, padding p) computes output
//   o from the inputs i with 0 <= o + p - i*s < k, so an output radius r needs
//   an input radius of at most ceil((r + k) / s);
// - conv_pre adds 3 at the latent rate.
// For rates 8, 8, 4, 2 and kernels 16, 16, 8, 4: 63 -> 34, +60 -> 26,
// +60 -> 13, +60 -> 12, +3 = 15 latent frames.
int decoder_context_frames() {
    int r = kOuterConvRadius;
    for (int stage = 3; stage >= 0; --stage) {
        r += kResBlockRadius;
        r = (r + UP_KERNELS[stage] + UP_RATES[stage] - 1) / UP_RATES[stage];
    }
    return r + kOuterConvRadius;
}

bool decode_in_windows(DecoderImpl &decoder, const torch::Tensor &z, const WindowPlan &plan,
                       const std::function<bool(const torch::Tensor &)> &sink) {
    const int64_t frames = z.size(2);
    const int64_t context = decoder_context_frames();
    int64_t window = std::max(1, plan.first_frames);
    for (int64_t start = 0; start < frames;) {
        const int64_t end = std::min(frames, start + window);
        // The whole sequence is zero-padded at its two ends as well, so a
        // window that reaches an end needs no context there.
        const int64_t from = std::max<int64_t>(0, start - context);
        const int64_t to = std::min(frames, end + context);
        const torch::Tensor wave = decoder.forward(z.narrow(2, from, to - from));
        const torch::Tensor interior =
            wave.reshape({-1}).narrow(0, (start - from) * kSamplesPerFrame, (end - start) * kSamplesPerFrame);
        if (!sink(interior.contiguous())) return false;
        start = end;
        window = std::min<int64_t>(std::max(1, plan.max_frames), window * std::max(1, plan.growth));
    }
    return true;
}

} // namespace sable
