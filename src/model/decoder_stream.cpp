#include "model/decoder_stream.h"

#include "model/kernels/fast_path.h"

#include <algorithm>

namespace sable {
namespace {

constexpr int kSamplesPerFrame = 512;

// Decoding paths. On the fast path (model/kernels/fast_path.h), every
// stage's output is carried between windows (FastDecoder::
// decode_window): each window runs, at each stage, only the outputs no
// window ran before, and only the residual blocks' inner layers run a few
// samples again at a piece's edges. That is simpler than keeping every
// layer's history across windows (three residual blocks of different reach
// per stage would each need their own, and the stage sum would wait for the
// slowest). Otherwise the module's forward decodes the window with the full
// context on both sides, and its interior is kept.
bool use_fast(const DecoderImpl &decoder) { return use_fast_path(decoder.fast != nullptr); }

} // namespace

std::pair<int64_t, int64_t> window_input_frames(DecoderImpl &decoder, int64_t begin, int64_t end,
                                                int64_t frames) {
    if (use_fast(decoder)) return decoder.fast->input_frames(begin, end, frames);
    // The whole sequence is zero-padded at its two ends as well, so a window
    // that reaches an end needs no context there.
    const int64_t context = decoder.context_frames();
    return {std::max<int64_t>(0, begin - context), std::min(frames, end + context)};
}

std::vector<std::pair<int64_t, int64_t>> plan_windows(const WindowPlan &plan, int64_t frames) {
    std::vector<std::pair<int64_t, int64_t>> windows;
    const int64_t largest = std::max(1, plan.max_frames);
    int64_t window = std::min<int64_t>(largest, std::max(1, plan.first_frames));
    for (int64_t start = 0; start < frames;) {
        // A window ends at the next multiple of the largest size at the
        // latest, so that from there on the windows are the whole pass's
        // chunks when the largest size is the decoder's chunk length.
        const int64_t grid = (start / largest + 1) * largest;
        const int64_t end = std::min({frames, start + window, grid});
        windows.emplace_back(start, end);
        window = std::min<int64_t>(largest, start == 0 ? std::max(1, plan.second_frames)
                                                       : window * std::max(1, plan.growth));
        start = end;
    }
    return windows;
}

bool decode_in_windows(DecoderImpl &decoder, int64_t frames, const LatentSource &latent,
                       const WindowPlan &plan, const std::function<bool(const torch::Tensor &)> &sink) {
    const bool fast = use_fast(decoder);
    FastDecoder::WindowState state(frames);
    for (const auto &[start, end] : plan_windows(plan, frames)) {
        torch::Tensor samples;
        if (fast) {
            samples = decoder.fast->decode_frames(
                state, [&](int64_t lo, int64_t hi) { return latent(hi).narrow(2, lo, hi - lo); }, start, end);
        } else {
            const auto [from, to] = window_input_frames(decoder, start, end, frames);
            const torch::Tensor wave = decoder.forward(latent(to).narrow(2, from, to - from));
            samples = wave.reshape({-1}).narrow(0, (start - from) * kSamplesPerFrame,
                                                (end - start) * kSamplesPerFrame);
        }
        if (!sink(samples.reshape({-1}).contiguous())) return false;
    }
    return true;
}

bool decode_in_windows(DecoderImpl &decoder, const torch::Tensor &z, const WindowPlan &plan,
                       const std::function<bool(const torch::Tensor &)> &sink) {
    return decode_in_windows(
        decoder, z.size(2), [&](int64_t) { return z; }, plan, sink);
}

} // namespace sable
