// Decoding a latent sequence window by window for streaming output. Each
// window's samples equal those of decoding the whole sequence at once (to
// float rounding); only the window's own samples are handed on.
#pragma once

#include "model/decoder.h"

#include <functional>
#include <utility>

namespace sable {

// Latent frames on each side that one output sample of the decoder depends
// on (15 for this decoder; derivation in the source).
int decoder_context_frames();

// Window sizes in latent frames: the first window is small so that audio
// starts early, later ones grow by `growth` up to `max_frames` so that the
// context decoded twice costs little.
struct WindowPlan {
    int first_frames = 1;
    int growth = 4;
    int max_frames = 128;
};

// The latent frames [lo, hi) that decoding the output frames [begin, end) of
// a `frames`-frame sequence reads.
std::pair<int64_t, int64_t> window_input_frames(DecoderImpl &decoder, int64_t begin, int64_t end,
                                                int64_t frames);

// Supplies the latent while decoding: called with hi, returns a [1, 192, T]
// tensor whose frames [0, hi) are final (later frames are not read yet).
using LatentSource = std::function<torch::Tensor(int64_t hi)>;

// Decodes a `frames`-frame latent window by window and calls sink with each
// window's samples (a contiguous float tensor of 512 * window frames
// values), in order. Stops early when sink returns false; returns false
// then, true otherwise.
bool decode_in_windows(DecoderImpl &decoder, int64_t frames, const LatentSource &latent,
                       const WindowPlan &plan, const std::function<bool(const torch::Tensor &)> &sink);

// The same for a latent z [1, 192, T] known in full.
bool decode_in_windows(DecoderImpl &decoder, const torch::Tensor &z, const WindowPlan &plan,
                       const std::function<bool(const torch::Tensor &)> &sink);

} // namespace sable
