// Convolutions on channels-first activations held in buffers with zero
// margins, and the element-wise passes between them: the decoder's layers
// and the flow's WaveNet stacks run on these.
//
// libtorch runs a conv1d through oneDNN on channels-first tensors: dilated
// and long kernels go through a full im2col copy, transposed convolutions
// scatter, every call writes into freshly allocated (page-faulting) memory,
// and activations and residual adds are separate passes over the tensors.
//
// Here every activation lives in a buffer with zero margins on both sides of
// the time axis, so a convolution's padding is simply read from the margin
// and each kernel tap is a matrix product on a shifted view of the input: no
// im2col copy. A transposed convolution takes every tap of a run of inputs
// in one product, whose rows are then summed into the stride's phases and
// interleaved into the output with vector shuffles. The products
// run on output tiles small enough to stay in cache, with bias, leaky ReLU
// and residual add applied to the tile while it is hot; weights are
// rearranged once per tap when prepared.
//
// Thread use: see model/kernels/parallel.h.
#pragma once

#include "model/kernels/fft_conv.h"
#include "model/kernels/winograd_conv.h"

#include <torch/torch.h>

#include <memory>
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
    using Epilogue = ConvEpilogue;

    // weight [out, in, k], bias [out] (may be undefined: no bias): conv1d with
    // stride 1. The source's margin must cover the padding.
    static TapConv1d conv(const torch::Tensor &weight, const torch::Tensor &bias, int64_t padding,
                          int64_t dilation, Epilogue epilogue);
    // weight [in, out, k], bias [out]: conv_transpose1d, no output padding.
    static TapConv1d transposed(const torch::Tensor &weight, const torch::Tensor &bias,
                                int64_t stride, int64_t padding, Epilogue epilogue);

    // The same convolution that always takes one product per tap (the FFT
    // and Winograd forms off), sharing the taps: for comparing them.
    TapConv1d direct_only() const;
    // Whether run_range over `len` outputs takes the FFT form, or the
    // Winograd form.
    bool uses_fft(int64_t len) const;
    bool uses_winograd(int64_t len) const;
    // The multiply-adds run_range over the outputs [out_lo, out_hi) executes,
    // in the form it takes for that span (see FftConv::multiply_adds and
    // WinogradConv::multiply_adds); one product per tap costs k in out per
    // output. A transposed convolution takes all k taps of every input the
    // span reads, those where two of its runs of inputs meet twice.
    double multiply_adds(int64_t out_lo, int64_t out_hi) const;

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
    // run_range on leaky_relu(src, input_slope), the activation applied as
    // each form reads its input: it needs no pass of its own over the
    // source. Not for transposed layers.
    void run_range_on_leaky(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo, int64_t out_lo,
                            int64_t out_hi, float input_slope) const;
    // The input positions [lo, hi) that the outputs [out_lo, out_hi) read,
    // not clipped to the sequence.
    std::pair<int64_t, int64_t> input_span(int64_t out_lo, int64_t out_hi) const;

  private:
    TapConv1d() = default;
    // input_slope: the leaky ReLU applied to the input as it is read, or
    // null for none (the FFT and Winograd forms only).
    void run_checked(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo, int64_t out_lo,
                     int64_t out_hi, const float *input_slope) const;
    void run_conv(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo, int64_t out_lo,
                  int64_t out_hi, const float *input_slope) const;
    void run_transposed(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                        int64_t out_lo, int64_t out_hi) const;

    bool transposed_ = false;
    int64_t in_ch_ = 0, out_ch_ = 0, kernel_ = 0, stride_ = 1, padding_ = 0, dilation_ = 1;
    Epilogue epilogue_;
    // Per tap j, the [out, in] matrix multiplying the input shifted by tap j.
    torch::Tensor taps_; // [k, out, in]
    torch::Tensor bias_; // [out] (zeros when the layer has none)
    // The FFT form of a long-kernel convolution (on the same taps), taken
    // for spans long enough that it costs less.
    std::shared_ptr<const FftConv> fft_;
    // The Winograd form of a short-kernel convolution, likewise.
    std::shared_ptr<const WinogradConv> winograd_;
};

// dst <- leaky_relu(src, slope), over whole buffers (margins stay zero).
void leaky_relu_into(const Padded &src, Padded &dst, float slope);
// The mean of up to three buffers through a leaky ReLU, over the positions
// [lo, hi) only:
//   dst[c, t] <- leaky_relu((a[c, t] + b[c, t] + c[c, t]) / divisor, slope),
// summed in that order; b and c may be null. a, b and c are buffers of one
// shape holding the positions from src_lo on, dst holds them from dst_lo on
// (its own length and margin); every position in [lo, hi) must lie in the
// interiors. Nothing else of dst is written.
void mean_leaky_relu_into(const Padded &a, const Padded *b, const Padded *c, int64_t src_lo, float divisor,
                          float slope, Padded &dst, int64_t dst_lo, int64_t lo, int64_t hi);
// dst <- dst + src.
void add_into(const Padded &src, Padded &dst);

// The decoder's last convolution (C -> 1 channel, odd kernel k, padding
// (k - 1) / 2, no bias) and its tanh: returns tanh(conv1d(u, weight)) as
// [1, 1, L]. u's margin must be at least (k - 1) / 2. The overload computes
// only the outputs [begin, begin + count) of u's interior, as [1, 1, count].
torch::Tensor conv_to_mono_tanh(const Padded &u, const torch::Tensor &weight);
torch::Tensor conv_to_mono_tanh(const Padded &u, const torch::Tensor &weight, int64_t begin,
                                int64_t count);
// The multiply-adds conv_to_mono_tanh executes for `count` outputs.
double conv_to_mono_multiply_adds(const torch::Tensor &weight, int64_t count);

} // namespace sable
