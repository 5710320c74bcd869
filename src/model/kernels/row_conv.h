// Kernels for the text encoder and the duration predictor on time-major
// activations: L rows (time steps) of C floats each, row-major.
//
// Those stages work on a few hundred steps of 192 to 768 channels. Run op by
// op on channels-first tensors, they spend most of their time outside the
// arithmetic: a layer norm over channels is a transpose, a copy and a
// transpose back, every small op starts its own parallel region and
// allocates its result, and the padded batch layout is carried through
// every op. Time-major, a layer norm or a pointwise convolution reads whole
// rows and a kernel tap is a row shift, so a convolution is a sum of matrix
// products on shifted rows and a layer's element-wise steps run on a block
// of rows while it is in cache.
//
// Thread use: tiles are blocks of rows, or of rows by output channels; see
// model/kernels/parallel.h.
#pragma once

#include "model/kernels/parallel.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sable {

// Rows per block when `units` independent sequences of `len` steps are cut
// into blocks: 64, halved down to 16 while there are fewer than 32 blocks,
// so short sequences still spread over many cores and long ones keep the
// products efficient.
int64_t row_block(int64_t len, int64_t units);

// Calls f(unit, t0, t1) for every unit in [0, units) and consecutive blocks
// [t0, t1) of row_block(len, units) steps covering [0, len). The blocks go
// to the intra-op pool's threads one at a time from a shared counter, so a
// thread whose core is busy with other work takes fewer of them instead of
// holding up the rest; `flops_per_step`, the cost of one step of one unit,
// sets how many threads take part (about 2 MFLOP each at least), so small
// passes do not wake the whole pool. Which thread runs a block does not
// change its values.
template <class F> void for_row_blocks(int64_t len, int64_t units, int64_t flops_per_step, F &&f) {
    if (len <= 0 || units <= 0) return;
    const int64_t rows = row_block(len, units);
    const int64_t blocks = (len + rows - 1) / rows, count = blocks * units;
    constexpr double kFlopsPerThread = 2e6;
    const double flops = double(len) * double(units) * double(std::max<int64_t>(flops_per_step, 1));
    const int64_t workers = std::min<int64_t>(
        {count, int64_t(at::get_num_threads()), std::max<int64_t>(1, int64_t(flops / kFlopsPerThread))});
    for_each_task(count, workers, [&](int64_t i) {
        const int64_t t0 = (i % blocks) * rows;
        f(i / blocks, t0, std::min(len, t0 + rows));
    });
}

// A stride-1 convolution over time on time-major rows, from a weight
// [out, in, k] and bias [out]:
//   y[t, o] = b[o] + sum over taps j of W[o, :, j] . x[t + j * dilation - padding, :]
// reading zeros outside the sequence. Uses the weight's storage when it is
// tap-major (make_tap_major in model/kernels/weights.h; any k = 1 weight is), a tap-major copy
// otherwise. Holds references to both tensors.
class RowConv {
  public:
    RowConv(const torch::Tensor &weight, const torch::Tensor &bias, int64_t dilation = 1,
            int64_t padding = 0);

    int64_t out() const { return out_; }
    int64_t in() const { return in_; }
    int64_t kernel() const { return kernel_; }

    // One tile: outputs [t0, t1) x [o0, o1) into y, which points at (t0, o0)
    // with rows ldy apart. x: [len, in] with rows ldx apart.
    void tile(const float *x, int64_t ldx, int64_t len, int64_t t0, int64_t t1, int64_t o0, int64_t o1,
              float *y, int64_t ldy) const;

  private:
    torch::Tensor taps_, bias_;
    int64_t out_, in_, kernel_, dilation_, padding_;
};

// Runs each convolution over the whole sequence, their outputs side by side
// in y ([len, sum of out], rows ldy apart; convs[i] writes columns from
// offset[i]), as one pass over tiles of rows by up to 64 output channels.
void run_convs(const std::vector<const RowConv *> &convs, const float *x, int64_t ldx, int64_t len, float *y,
               int64_t ldy);
inline void run_conv(const RowConv &conv, const float *x, int64_t ldx, int64_t len, float *y, int64_t ldy) {
    run_convs({&conv}, x, ldx, len, y, ldy);
}

// Depthwise convolution: y[r, ch] = b[ch] + sum over taps j of w[ch, j] *
// x[t0 + r + j * dilation - padding, ch], reading zeros outside [0, len).
// x: [len, c]; w: [c, 1, k]; y: the block's rows [t1 - t0, c]. The taps
// accumulate onto the bias by fused multiply-adds, in tap order, which is
// how libtorch's depthwise kernel rounds.
void depthwise_rows(const float *x, int64_t len, int64_t c, const float *w, const float *b, int64_t k,
                    int64_t dilation, int64_t padding, int64_t t0, int64_t t1, float *y);

// Layer norm over each of the rows [t0, t1) of x (c floats each, stride ld),
// in place, eps 1e-5, with gamma and beta.
void layer_norm_rows(float *x, int64_t ld, int64_t c, int64_t t0, int64_t t1, const float *gamma,
                     const float *beta);

// Exact (erf) GELU on n contiguous floats in place, with libtorch's own
// vectorised kernel.
void gelu_inplace(float *x, int64_t n);

// The valid length of each row of a [B, 1, T] mask when every row is a run
// of exact ones followed by zeros; empty for any other mask. Such a row's
// valid steps can run alone: the masked ones only ever enter through
// masked inputs or masked-out attention.
std::vector<int64_t> prefix_lengths(const torch::Tensor &x_mask);

// The row lengths for a module's time-major path on x [B, C, T] with mask
// [B, 1, T]: prefix_lengths(x_mask), one per row of x, or empty when that
// path does not apply (x not float32 on the CPU or not 3-d, or a mask that
// is not a run of ones then zeros per row). Whether the module may take
// that path at all is use_fast_path's question (model/kernels/fast_path.h).
std::vector<int64_t> row_path_lengths(const torch::Tensor &x, const torch::Tensor &x_mask);

// A contiguous float32 [rows, cols] view of p, for handing blocks to
// libtorch kernels.
torch::Tensor rows_view(float *p, int64_t rows, int64_t cols);

} // namespace sable
