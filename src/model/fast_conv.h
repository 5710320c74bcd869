// Fast paths for the waveform decoder's convolutions.
//
// libtorch runs each of the decoder's conv1d calls through oneDNN on
// channels-first tensors: dilated and long kernels go through a full im2col
// copy, transposed convolutions scatter, every call writes into freshly
// allocated (page-faulting) memory, and leaky ReLU and the residual adds are
// separate passes over tensors of up to 64 channels x 256000 samples.
//
// Here every activation lives in a buffer with zero margins on both sides of
// the time axis, so a convolution's padding is simply read from the margin
// and each kernel tap is a matrix product on a shifted view of the input: no
// im2col copy. A transposed convolution of stride s is computed in polyphase
// form, s ordinary short convolutions whose outputs interleave. The products
// run on output tiles small enough to stay in cache, with bias, leaky ReLU
// and residual add applied to the tile while it is hot; weights are
// rearranged once per tap when prepared, and stage buffers are reused.
//
// Thread use: tiles are spread over libtorch's intra-op pool
// (at::parallel_for, sized by torch::set_num_threads); the matrix products
// inside a tile run single-threaded.
#pragma once

#include <torch/torch.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sable {

// A channels-first activation [C, L] held in a [C, margin + L + margin]
// float tensor whose margins are zero.
struct Padded {
    torch::Tensor storage;
    int64_t margin = 0;
    int64_t len = 0;

    int64_t channels() const { return storage.size(0); }
    int64_t stride() const { return storage.size(1); }
    float *row(int64_t c) const { return storage.data_ptr<float>() + c * stride() + margin; }
    // The [1, C, L] values (a view).
    torch::Tensor interior() const { return storage.narrow(1, margin, len).unsqueeze(0); }

    // A fresh buffer holding x ([1, C, L] or [C, L]).
    static Padded from(const torch::Tensor &x, int64_t margin);
    // A buffer of zeros.
    static Padded zeros(int64_t channels, int64_t len, int64_t margin);
};

// One prepared convolution between padded buffers, batch 1.
class TapConv1d {
  public:
    struct Epilogue {
        bool leaky = false;      // apply leaky_relu(., slope) to the result
        float slope = 0.f;
        bool accumulate = false; // dst <- dst + result
    };

    // weight [out, in, k], bias [out] (may be undefined: no bias): conv1d with
    // stride 1. The source's margin must cover the padding.
    static TapConv1d conv(const torch::Tensor &weight, const torch::Tensor &bias, int64_t padding,
                          int64_t dilation, Epilogue epilogue);
    // weight [in, out, k], bias [out]: conv_transpose1d, no output padding.
    static TapConv1d transposed(const torch::Tensor &weight, const torch::Tensor &bias,
                                int64_t stride, int64_t padding, Epilogue epilogue);

    // The weight in the layout it was given in ([out, in, k], or [in, out, k]
    // when transposed), as a view of the prepared taps: no copy.
    torch::Tensor weight_view() const;

    int64_t in_channels() const { return in_ch_; }
    int64_t out_channels() const { return out_ch_; }
    int64_t out_length(int64_t in_length) const;
    // Margin the source buffer needs on each side.
    int64_t needed_margin() const;

    // dst's interior <- epilogue(op(src)). dst must have out_channels() rows
    // and out_length(src.len) samples; its margins are not touched.
    void run(const Padded &src, Padded &dst) const;

    // The same operation on parts of a longer sequence: src holds input
    // positions [src_lo, src_lo + src.len), dst output positions [dst_lo,
    // dst_lo + dst.len), and only the outputs [out_lo, out_hi) are computed
    // (and written). Inputs the range reads outside src's interior come from
    // its margins, so the caller must hold every such position that lies
    // inside the sequence; only the sequence's true ends may fall on a margin.
    void run_range(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo, int64_t out_lo,
                   int64_t out_hi) const;
    // The input positions [lo, hi) that the outputs [out_lo, out_hi) read,
    // not clipped to the sequence.
    std::pair<int64_t, int64_t> input_span(int64_t out_lo, int64_t out_hi) const;

  private:
    TapConv1d() = default;
    void run_conv(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo, int64_t out_lo,
                  int64_t out_hi) const;
    void run_transposed(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                        int64_t out_lo, int64_t out_hi) const;

    bool transposed_ = false;
    int64_t in_ch_ = 0, out_ch_ = 0, kernel_ = 0, stride_ = 1, padding_ = 0, dilation_ = 1;
    Epilogue epilogue_;
    // Per tap j, the [out, in] matrix multiplying the input shifted by tap j.
    torch::Tensor taps_; // [k, out, in]
    torch::Tensor bias_; // [out] (zeros when the layer has none)
};

// dst <- leaky_relu(src, slope), over whole buffers (margins stay zero).
void leaky_relu_into(const Padded &src, Padded &dst, float slope);
// dst <- leaky_relu((a + b) / divisor, slope); b may have no storage.
void mean_leaky_relu_into(const Padded &a, const Padded *b, float divisor, float slope,
                          Padded &dst);
// dst <- dst + src.
void add_into(const Padded &src, Padded &dst);

// The decoder's last convolution (C -> 1 channel, odd kernel k, padding
// (k - 1) / 2, no bias) and its tanh: returns tanh(conv1d(u, weight)) as
// [1, 1, L]. u's margin must be at least (k - 1) / 2. The overload computes
// only the outputs [begin, begin + count) of u's interior, as [1, 1, count].
torch::Tensor conv_to_mono_tanh(const Padded &u, const torch::Tensor &weight);
torch::Tensor conv_to_mono_tanh(const Padded &u, const torch::Tensor &weight, int64_t begin,
                                int64_t count);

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
// Built once from the loaded parameters (copied into per-tap form).
// forward() reuses its stage buffers between calls; a call that overlaps
// another one on the same object works in buffers of its own.
class FastDecoder {
  public:
    explicit FastDecoder(const DecoderParams &params);
    ~FastDecoder();

    // x [B, in, T] channels-first -> [B, 1, T * total upsampling].
    torch::Tensor forward(const torch::Tensor &x);

    // Points the weight tensors of `params` (the ones this decoder was built
    // from) at views of the prepared copies, so that a module holding them
    // keeps its parameters, with the same shapes and values, without a
    // second copy of the decoder's weights in memory.
    void share_weights(const DecoderParams &params) const;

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
    // every stage's output carried from one window to the next. A window
    // running its own cone through every stage would decode the context on
    // both of its sides again at each stage (most of the work of small
    // windows, and about a tenth of that of 128-frame windows). Here each
    // stage runs in pieces: a window runs, at each stage, only the outputs
    // that no earlier window ran and that the stage above (or conv_post)
    // now reads, and keeps them for the windows after it; only the residual
    // blocks' inner layers run a few samples again at a piece's two edges.
    // Stage 0 runs ahead: each of its pieces reaches at least twice as far
    // as the last (at most 256 frames beyond what the window reads), so that
    // its wide inner reach, 60 samples each side at 8 per frame, is run
    // again only a few times. Same samples as forward_range, up to float
    // rounding. Windows must come in order.
    struct WindowState {
        explicit WindowState(int64_t frames_) : frames(frames_) {}
        int64_t frames;
        // A stage's activated output over [lo, done): what later pieces and
        // windows still read of it. Sized at the first window.
        struct Carried {
            Padded out;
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

  private:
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
    // Stage i of the plan: act (holding the previous stage's activated
    // output from act_lo on) becomes this stage's, in the workspace.
    void run_stage(size_t i, const RangePlan &plan, Workspace &ws, Padded &act, int64_t &act_lo) const;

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
};

} // namespace sable
