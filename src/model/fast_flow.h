// Fast path for the flow's WaveNet stacks.
//
// Each of the flow's 32 gated layers is a dilated convolution H -> 2H with a
// long kernel, a gate, and a 1x1 convolution splitting into a residual and a
// skip half. libtorch runs the dilated convolution through an im2col copy
// into fresh memory, with few enough output blocks at sentence lengths that
// most of a large pool waits. Here the residual stream lives in a buffer
// with zero margins and every convolution is a TapConv1d: a sum of per-tap
// matrix products on shifted rows, tiled finely enough for short runs; the
// 1x1 layer's two halves accumulate straight into the residual stream and
// the skip sum, so the split, the adds and their temporaries disappear.
//
// The tiling depends on the shapes only and every element-wise step is a
// pure function of its inputs, so the values do not depend on the thread
// count.
#pragma once

#include "model/kernels/tap_conv.h"

#include <torch/torch.h>

#include <utility>
#include <vector>

namespace sable {

// The frames each layer of a stack computes when only the output frames
// [out_lo, out_hi) of a `frames`-frame sequence are wanted, layer i reading
// radius[i] frames on each side: spans[i] is what layer i's input must hold,
// the wanted frames plus the reach of layers i .. n-1, clipped to the
// sequence; spans[n] is the wanted frames. Throws unless the wanted frames
// lie in the sequence and the input [x_lo, x_lo + x_len) holds spans[0].
using FrameSpan = std::pair<int64_t, int64_t>;
std::vector<FrameSpan> stack_spans(const std::vector<int64_t> &radius, int64_t frames, int64_t out_lo,
                                   int64_t out_hi, int64_t x_lo, int64_t x_len);

// The parameters of a WaveNet stack as libtorch tensors. Per layer: the
// dilated convolution ([2H, H, k], [2H]) and the 1x1 convolution ([2H, H, 1]
// and [2H]: residual rows first, then skip rows; [H, H, 1] and [H] for the
// last layer, which has only the skip half).
struct WaveNetParams {
    struct Layer {
        torch::Tensor in_weight, in_bias;
        int64_t padding = 0, dilation = 1;
        torch::Tensor res_skip_weight, res_skip_bias;
    };
    std::vector<Layer> layers;
};

// The stack's forward pass:
//   per layer i: a, b = split(conv_i(x)); acts = tanh(a) * sigmoid(b);
//   r, s = split(res_skip_i(acts)); x = (x + r) * mask; out += s
// returning out * mask. Built once from the loaded parameters: the dilated
// convolutions' weights in `params` become views of their prepared per-tap
// copies (same shapes and values), so a module holding them keeps its
// parameters without a second copy in memory; the 1x1 weights are used in
// place and are never copied.
class FastWaveNet {
  public:
    explicit FastWaveNet(const WaveNetParams &params);

    int64_t hidden() const { return hidden_; }

    // x [B, H, T], mask [B, 1, T] -> [B, H, T].
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &mask) const;

    // The output frames [out_lo, out_hi) of a sequence of `frames` frames,
    // from x and mask holding the frames [x_lo, x_lo + n) (at least the
    // wanted frames plus the stack's reach on each side, clipped to the
    // sequence). Returns [B, H, out_hi - out_lo].
    torch::Tensor forward_range(const torch::Tensor &x, const torch::Tensor &mask, int64_t x_lo,
                                int64_t frames, int64_t out_lo, int64_t out_hi) const;

    // The multiply-adds forward_range executes for one row when it computes
    // the output frames [out_lo, out_hi) of a `frames`-frame sequence: each
    // convolution's count over the span it runs, in the form it takes there
    // (TapConv1d::multiply_adds).
    double multiply_adds(int64_t frames, int64_t out_lo, int64_t out_hi) const;

  private:
    torch::Tensor range_row(const torch::Tensor &x, const torch::Tensor &mask, int64_t x_lo,
                            int64_t frames, int64_t out_lo, int64_t out_hi) const;

    int64_t hidden_ = 0;
    int64_t margin_ = 0;             // the widest layer's padding
    std::vector<int64_t> radius_;    // per layer: frames read on each side
    std::vector<TapConv1d> in_;      // per layer, H -> 2H dilated
    std::vector<TapConv1d> res_;     // per layer but the last, accumulating into x
    std::vector<TapConv1d> skip_;    // per layer, accumulating into the output
};

// A 1x1 convolution (weight [out, in, 1], bias [out]) on [B, in, T] tensors,
// on TapConv1d tiles: the coupling layers' projections into and out of the
// stack. libtorch's own 1x1 convolution rounds differently at different
// thread counts; this one does not. The weight is used in place.
class PointwiseConv {
  public:
    PointwiseConv(const torch::Tensor &weight, const torch::Tensor &bias);

    // [B, in, T] -> [B, out, T].
    torch::Tensor forward(const torch::Tensor &x) const;

  private:
    TapConv1d conv_;
};

} // namespace sable
