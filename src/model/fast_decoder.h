// The decoder's prepared fast path: its layers as TapConv1d convolutions on
// padded buffers, and the planning of whole, range and window decoding.
#pragma once

#include "model/kernels/tap_conv.h"

#include <torch/torch.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sable {

// The parameters of a HiFi-GAN style decoder, as libtorch tensors: conv_pre,
// the upsampling transposed convolutions, and per stage the residual blocks
// of (convs1[n], convs2[n]) pairs; conv_post has no bias.
struct DecoderParams {
    torch::Tensor pre_weight, pre_bias;
    int64_t pre_padding = 0;
    std::vector<torch::Tensor> up_weight, up_bias; // per stage
    std::vector<int64_t> up_stride, up_padding;
    struct Conv {
        torch::Tensor weight, bias;
        int64_t padding, dilation;
    };
    struct ResBlock {
        std::vector<Conv> convs1, convs2;
    };
    std::vector<std::vector<ResBlock>> resblocks; // [stage][block]
    torch::Tensor post_weight;
};

// The decoder's forward pass on the fast paths:
//   conv_pre; per stage: leaky_relu 0.1, transposed conv, mean of the
//   residual blocks; leaky_relu 0.01; conv_post; tanh.
// Built once from the loaded parameters, laid out per tap; the weight
// tensors of the parameters it is built from become views of those prepared
// copies (same shapes and values), so a module holding them keeps its
// parameters without a second copy of the decoder's weights in memory.
// forward() decodes a sequence chunk after chunk (decode_frames), so its
// memory is bounded by the chunk, not by the sequence. It reuses its stage
// buffers between calls; a call that overlaps another one on the same object
// works in buffers of its own.
class FastDecoder {
  public:
    explicit FastDecoder(const DecoderParams &params);
    ~FastDecoder();

    // x [B, in, T] channels-first -> [B, 1, T * total upsampling].
    torch::Tensor forward(const torch::Tensor &x);

    // Output samples per latent frame (the product of the strides).
    int64_t upsampling() const { return upsampling_; }

    // Decoding part of a sequence of `frames` latent frames. Each layer is
    // run only over the span its consumers read, walked back from the
    // requested output frames [begin, end): a cone that is wide at conv_pre
    // and stage 0, whose residual blocks reach far at a low rate, and only a
    // few samples wider than the window at the later stages. Interior cut
    // edges are never read as padding, so the samples are those of forward()
    // on the whole sequence, up to float rounding.
    //
    // input_frames: the latent frames [lo, hi) the decoding reads.
    std::pair<int64_t, int64_t> input_frames(int64_t begin, int64_t end, int64_t frames) const;
    // z [1, in, n] holds latent frames [z_lo, z_lo + n) and must cover
    // input_frames(begin, end, frames). Returns [1, 1, (end - begin) *
    // upsampling()].
    torch::Tensor forward_range(const torch::Tensor &z, int64_t z_lo, int64_t frames, int64_t begin,
                                int64_t end);

    // Decoding a sequence window after window, as streaming does, with
    // every stage's output but the last carried from one window to the
    // next. A window running its own cone through every stage would decode
    // the context on both of its sides again at each stage (most of the
    // work of small windows, and about a tenth of that of 128-frame
    // windows). Here each stage runs in pieces: a window runs, at each
    // stage, only the outputs that no earlier window ran and that the stage
    // above now reads, and keeps them for the windows after it; only the
    // residual blocks' inner layers run a few samples again at a piece's two
    // edges. The last stage runs every output conv_post reads (the window's
    // samples and the few on each side), in the workspace, so it carries
    // nothing: its largest buffer is not held between windows.
    // The stages before the last run ahead: a first piece as far as the
    // horizon below reads, then pieces of half the values a chunk of the
    // last stage holds, so that their wide inner reach (60 samples each
    // side at stage 0, at 8 per frame) is run again only a few times. Same samples as forward_range,
    // up to float rounding. Windows must come in order.
    struct WindowState {
        explicit WindowState(int64_t frames_) : frames(frames_) {}
        int64_t frames;
        // Output frames the caller will ask for, up to this one, before it
        // hands anything on (decode_frames sets it to the end of its range):
        // the earlier stages' first pieces reach that far. 0: only the
        // window's own.
        int64_t horizon = 0;
        // A stage's activated output over [lo, done): what later pieces and
        // windows still read of it. One buffer per stage, kept between
        // windows: a window moves what is still read to the front of its
        // rows and writes its piece after it (a new buffer only when the
        // rows are too short).
        struct Carried {
            Padded out; // its storage's rows may be longer than out.len needs
            int64_t lo = 0, done = 0;
        };
        std::vector<Carried> stages;
    };
    // The latent frames [lo, hi) decode_window reads for the output frames
    // [begin, end): those of the stage-0 piece it runs, or none (lo == hi).
    std::pair<int64_t, int64_t> window_input_frames(const WindowState &state, int64_t begin,
                                                    int64_t end) const;
    // z [1, in, n] holds latent frames [z_lo, z_lo + n) and must cover
    // window_input_frames(state, begin, end) (it is not read otherwise).
    // Returns [1, 1, (end - begin) * upsampling()].
    torch::Tensor decode_window(WindowState &state, const torch::Tensor &z, int64_t z_lo,
                                int64_t begin, int64_t end);

    // Decodes the output frames [begin, end), the next ones after those
    // `state` has decoded, in chunks of at most kChunkFrames through
    // decode_window, so the buffers stay the size of a chunk however many
    // frames are asked for. latent(lo, hi) returns [1, in, hi - lo] holding
    // the latent frames [lo, hi). Returns [1, 1, (end - begin) *
    // upsampling()].
    using LatentReader = std::function<torch::Tensor(int64_t lo, int64_t hi)>;
    torch::Tensor decode_frames(WindowState &state, const LatentReader &latent, int64_t begin, int64_t end);

    // Output frames per chunk of decode_frames. A shape constant, never the
    // thread count, so the samples do not depend on the host's threads.
    // Longer chunks cost less per sample (fewer edges run again, fewer calls,
    // and the 64- and 128-channel stages' FFT spans make more tasks for the
    // pool); the workspace's four buffers and the carried outputs all grow
    // with it, and a synthesis must stay within its memory budget.
    static constexpr int64_t kChunkFrames = 80;

    // The multiply-adds forward() executes for one row of `frames` latent
    // frames: every convolution's count (TapConv1d::multiply_adds, in the
    // form each call takes) over the spans its chunks and the earlier
    // stages' pieces really run, edges run again included, with conv_pre,
    // the upsampling layers and conv_post. The element-wise passes between
    // them are not counted.
    double multiply_adds(int64_t frames) const;

    // For benchmarks: the wall time of each step of the decoding, handed to
    // the observer after the step with the stage it belongs to (-1 for
    // conv_pre and conv_post), the step's name ("upsampling", "copy",
    // "conv fft", "conv winograd", "conv direct", "add", "mean", "carry",
    // "conv_pre", "conv_post") and its seconds. Without one (the default)
    // nothing is timed. Set it while no call runs.
    using StepObserver = std::function<void(int stage, const char *step, double seconds)>;
    void observe_steps(StepObserver observer) { observer_ = std::move(observer); }

  private:
    // Runs fn(), timed for the observer when there is one.
    template <class F> void step(int stage, const char *name, F &&fn) const;
    // The step name of a convolution over `len` outputs, by the form it takes.
    static const char *conv_step(const TapConv1d &conv, int64_t len);
    struct Workspace;
    struct RangePlan;
    // Per stage, the plan of the piece it runs for the output frames
    // [begin, end) (stage i's output span in stages[i].out), or an empty
    // plan when it runs none. Walked back from what conv_post reads.
    std::vector<RangePlan> plan_pieces(const WindowState &state, int64_t begin, int64_t end) const;
    RangePlan plan_range(int64_t begin, int64_t end, int64_t frames) const;
    // Fills the plan's stages below `top` (and conv_pre's spans) walking
    // back from the span [need_lo, need_hi) of stage top - 1's output.
    void plan_stages(RangePlan &plan, int64_t frames, size_t top, int64_t need_lo, int64_t need_hi) const;
    torch::Tensor range_row(const torch::Tensor &z, int64_t z_lo, const RangePlan &plan,
                            Workspace &ws) const;
    // conv_pre over the plan's span, into the workspace.
    Padded run_pre(const torch::Tensor &z, int64_t z_lo, const RangePlan &plan, Workspace &ws) const;
    // Where run_stage writes a stage's output: a workspace buffer of its
    // own, the workspace's inner activation (free by then; the last stage of
    // a window, which conv_post reads at once), or a given buffer.
    enum class StageOutput { workspace, inner, given };
    // Stage i of the plan: act (holding the previous stage's activated
    // output from act_lo on) becomes this stage's over the span the plan
    // asks of it, written where `where` says (into `into`, holding positions
    // from into_lo on, when given).
    void run_stage(size_t i, const RangePlan &plan, Workspace &ws, Padded &act, int64_t &act_lo,
                   StageOutput where, Padded *into, int64_t into_lo) const;
    // Makes `carried` hold the positions [keep_lo, hi) of a stage's output
    // (keep_lo at or after carried.lo): what it holds from keep_lo on stays,
    // the rest is left for the stage to write. Returns the buffer.
    Padded carry_forward(WindowState::Carried &carried, int64_t channels, int64_t keep_lo, int64_t hi) const;
    // The multiply-adds run_stage(i, plan, ...) executes (with conv_pre's
    // for stage 0).
    double stage_multiply_adds(size_t i, const RangePlan &plan) const;

    int64_t in_channels_ = 0;
    int64_t margin_ = 0;
    int64_t upsampling_ = 1;
    std::vector<TapConv1d> pre_; // one entry; a vector because TapConv1d has no default state
    std::vector<TapConv1d> ups_;
    // Per stage, per block: convs1[n] carries the fused leaky ReLU of its
    // output, convs2[n] accumulates into the block's running sum.
    struct PreparedBlock {
        std::vector<TapConv1d> convs1, convs2;
    };
    std::vector<std::vector<PreparedBlock>> blocks_;
    torch::Tensor post_weight_;
    std::mutex workspace_mutex_;
    std::unique_ptr<Workspace> workspace_;
    StepObserver observer_;
};

} // namespace sable
