#include "model/sable_vits.h"

#include "model/synthesis.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace sable {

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
    enc_p->prepare();
    dp->prepare();
    flow->prepare();
    dec->prepare();
    // The warm-up prints nothing, draws no random numbers and leaves the
    // seed counter alone: the requests that follow compute exactly what they
    // would have computed without it. The duration predictor is left out, as
    // it prints its diagnostics on every pass.
    torch::NoGradGuard no_grad;
    {
        // At about the size of a sentence's encoder pass, so that the first
        // request finds its threads' scratch in place: a warm-up on a tiny
        // input left the first real encoder pass several times slower than
        // later ones.
        const int64_t tokens = 128;
        const torch::Tensor ids = torch::zeros({1, tokens}, torch::kLong),
                            lengths = torch::full({1}, tokens, torch::kLong);
        enc_p->forward(ids, lengths);
    }
    const torch::Tensor z = torch::zeros({1, 192, 1}), mask = torch::ones({1, 1, 1});
    flow->inverse(z, mask);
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
    if (x.dim() != 2 || x.size(0) != 1 || x_lengths.numel() != 1 || x_lengths.item<int64_t>() != x.size(1))
        throw std::invalid_argument("inference takes one row of ids and its length");
    // Collects the utterance into one tensor.
    struct Collect : SampleSink {
        std::vector<int64_t> *frames = nullptr;
        std::vector<torch::Tensor> pieces;
        bool on_durations(const std::vector<int64_t> &frames_per_token) override {
            if (frames) *frames = frames_per_token;
            return true;
        }
        bool on_samples(const float *samples, int64_t count) override {
            pieces.push_back(torch::from_blob(const_cast<float *>(samples), {count}).clone());
            return true;
        }
    } collect;
    collect.frames = token_frames;
    synthesize(*this, x, {noise_scale, noise_scale_w, length_scale, seed}, Decoding::whole(), collect);
    return torch::cat(collect.pieces).unsqueeze(0);
}

} // namespace sable
