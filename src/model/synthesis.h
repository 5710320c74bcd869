// The synthesis pipeline: one utterance's token ids in, its samples out
// through a sink. Behind it run the text encoder, the durations and the
// alignment (the prior), the latent draw, the reverse flow and the decoder,
// window by window. Synthesis of a whole utterance is the case of a single
// window over every frame; streaming uses growing windows, with the flow
// run in pieces just ahead of what the next window reads.
#pragma once

#include "model/decoder_stream.h"
#include "model/sable_vits.h"

#include <torch/torch.h>

#include <cstdint>
#include <vector>

namespace sable {

// Output samples per latent frame.
constexpr int kSamplesPerFrame = 512;

// Receives one utterance as it is synthesised.
class SampleSink {
  public:
    virtual ~SampleSink() = default;
    // Called once per utterance, before any samples: for each token id, the
    // whole latent frames the duration predictor gave it (kSamplesPerFrame
    // samples each, in the order of the ids; zero for a token that gets no
    // frame). The frames of the utterance are their sum, but at least one.
    // Returning false stops the synthesis before any samples.
    virtual bool on_durations(const std::vector<int64_t> &frames_per_token) {
        (void)frames_per_token;
        return true;
    }
    // The next `count` samples of the utterance, in order. Returning false
    // stops the synthesis; no further call follows.
    virtual bool on_samples(const float *samples, int64_t count) = 0;
};

// The sampling settings of one utterance.
struct SynthesisSettings {
    float noise_scale = 0.66f;
    float noise_scale_w = 0.66f;
    float length_scale = 1.0f;
    // Seeds the global generator before the latent draw: SableVITSImpl::
    // next_seed() numbers the syntheses of a process.
    int seed = 0;
};

// How the decoder's output is cut. Whole: one window over every frame, with
// the flow run in one pass and the whole-utterance diagnostics (every flow
// layer's change, the latent's range, the decoder input dump, the output's
// range). Streamed: the windows of `windows`, with the flow run in pieces
// ahead of them, and only the diagnostics of the prior.
struct Decoding {
    bool streamed = false;
    WindowPlan windows;

    static Decoding whole() { return {}; }
    static Decoding stream(const WindowPlan &windows) { return {true, windows}; }
};

// What the text gives the latent before the flow: the prior sample z_p
// [B, 192, T_y], the frame mask y_mask [B, 1, T_y] and the whole frames per
// token w_ceil [B, 1, T_x] (float).
struct Prior {
    torch::Tensor z_p, y_mask, w_ceil;
};

// Runs the text encoder and the duration predictor on x (int64 [B, T_x]) and
// x_lengths (int64 [B]), lays out the alignment and draws the latent with
// settings.seed, with the diagnostics and dumps of those steps. Throws when
// the durations cannot be synthesised (NaN, or too many frames).
Prior draw_prior(SableVITSImpl &model, const torch::Tensor &x, const torch::Tensor &x_lengths,
                 const SynthesisSettings &settings);

// Synthesises the ids (int64 [1, T_x], every id below 49) with `model`
// (prepared or not) and hands the result to `sink`. Writes the "[sable] "
// diagnostics to stderr and, when a directory "C:/tmp" exists under the
// working directory, the dumps. Returns false when the sink stopped the
// synthesis, true once every sample was handed over. Throws on input the
// model cannot take (a batch other than one row, durations out of range).
bool synthesize(SableVITSImpl &model, const torch::Tensor &ids, const SynthesisSettings &settings,
                const Decoding &decoding, SampleSink &sink);

} // namespace sable
