// Decoding a latent sequence window by window for streaming output. Each
// window's samples equal those of decoding the whole sequence at once (to
// float rounding); only the window's own samples are handed on.
#pragma once

#include "model/decoder.h"

#include <functional>
#include <utility>
#include <vector>

namespace sable {

// Window sizes in latent frames: a first window of one frame so that audio
// starts early, then `second_frames`, then each window `growth` times the one
// before, up to `max_frames`, so that the context decoded twice and the cost
// of starting a window are spread over more samples.
//
// Playback must not run dry: each window has to be ready before the audio
// handed over before it has played. At a real-time factor r (compute time
// per second of audio) that holds while the windows grow by less than about
// 1 / r each; doubling keeps ahead up to r = 0.5. The smallest windows cost
// more per frame (their context is wide at the decoder's first stage), so
// one jump from 1 to 4 frames gets past them quickly.
struct WindowPlan {
    int first_frames = 1;
    int second_frames = 4;
    int growth = 2;
    int max_frames = 256;
};

// The windows [begin, end) of a `frames`-frame sequence under `plan`, in order.
std::vector<std::pair<int64_t, int64_t>> plan_windows(const WindowPlan &plan, int64_t frames);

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
