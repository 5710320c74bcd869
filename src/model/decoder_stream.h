// Decoding a latent sequence window by window for streaming output. Each
// window is decoded with enough latent context on both sides that its
// interior samples equal those of decoding the whole sequence at once (to
// float rounding); only the interior is handed on.
#pragma once

#include "model/decoder.h"

#include <functional>

namespace sable {

// Latent frames on each side that one output sample of the decoder depends
// on (15 for this decoder; derivation in the source).
int decoder_context_frames();

// Window sizes in latent frames: the first window is small so that audio
// starts early, later ones grow by `growth` up to `max_frames` so that the
// context decoded twice costs little.
struct WindowPlan {
    int first_frames = 4;
    int growth = 2;
    int max_frames = 128;
};

// Decodes z [1, 192, T] window by window and calls sink with each window's
// samples (a contiguous float tensor of 512 * frames values), in order.
// Stops early when sink returns false; returns false then, true otherwise.
bool decode_in_windows(DecoderImpl &decoder, const torch::Tensor &z, const WindowPlan &plan,
                       const std::function<bool(const torch::Tensor &)> &sink);

} // namespace sable
