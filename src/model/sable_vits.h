// The root of the acoustic model and the inference pass from token ids to a
// waveform of 512 samples per latent frame.
#pragma once

#include "model/coupling_flow.h"
#include "model/decoder.h"
#include "model/duration_predictor.h"
#include "model/text_encoder.h"

#include <torch/torch.h>

#include <utility>
#include <vector>

namespace sable {

struct SableVITSImpl : torch::nn::Module {
    SableVITSImpl();

    // x: int64 [1, T_x] ids below 49; x_lengths: int64 [1], T_x. Returns the
    // waveform [1, 512 * T_y], synthesised as a whole utterance (see
    // synthesize in model/synthesis.h). The k-th call in a process (from 0)
    // reseeds the global generator with k, so the sequence of calls is
    // reproducible from process start. Writes the "[sable] " diagnostics to
    // stderr and, when a directory "C:/tmp" exists under the working
    // directory, the dumps.
    torch::Tensor inference(const torch::Tensor &x, const torch::Tensor &x_lengths, float noise_scale,
                            float noise_scale_w, float length_scale);

    // The same pass with an explicit seed and without touching the call
    // counter: what the seed-th call of inference computes. token_frames,
    // when not null, receives the whole frame count per token (see
    // SampleSink::on_durations).
    torch::Tensor inference_with_seed(const torch::Tensor &x, const torch::Tensor &x_lengths,
                                      float noise_scale, float noise_scale_w, float length_scale,
                                      int seed, std::vector<int64_t> *token_frames = nullptr);

    // Switches every module onto its fast path (model/kernels/fast_path.h),
    // laying the loaded weights out for the flow's and the decoder's
    // kernels (see DecoderImpl::prepare), then runs the encoder
    // (on a sentence-sized input), the flow and the decoder once, so that the
    // first request after loading does not pay for kernels generated and
    // buffers touched on first use. Call once after loading.
    void prepare();

    // The seed of the next synthesis of this process (0, 1, 2, ... from
    // process start; nothing resets it). inference takes one per call.
    static int next_seed();

    TextEncoder enc_p = nullptr;
    StochasticDurationPredictor dp = nullptr;
    Flow flow = nullptr;
    Decoder dec = nullptr;
};
TORCH_MODULE(SableVITS);

// Hard monotonic alignment from whole frame counts w_ceil [B, 1, T_x]: token i
// of row b covers the frames after those of tokens 0 .. i-1, each count
// rounded and floored at 0, cut off at t_y. Returns float32 [B, T_x, t_y]
// of zeros and ones.
torch::Tensor alignment_path(const torch::Tensor &w_ceil, int64_t t_y);

} // namespace sable
