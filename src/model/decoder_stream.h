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
// per second of audio), windows growing g-fold hold about g / (g - 1) times
// the last one's audio before the next, so that holds up to r = 1 / (g - 1):
// doubling keeps ahead up to r = 1, quadrupling up to r = 1 / 3 (four cores
// and more run this model at r = 0.1 to 0.3). Once the windows stop growing,
// any r below 1 keeps ahead. The smallest windows cost more per frame (their
// context is wide at the decoder's first stage), so one jump from 1 to 4
// frames gets past them quickly.
//
// No window crosses a multiple of `max_frames`: a window that would is cut
// there. With max_frames the decoder's chunk length (FastDecoder::
// kChunkFrames), every window after the first chunk is one whole chunk,
// decoded as the whole pass decodes it; a window of the largest size that
// started off that grid would be decoded as two uneven chunks.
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
