/*
 * Computes convolutions, layer norms and GELU on time-major rows, and works out from a mask how
 * many leading steps of each sequence are valid. run_convs cuts its output into tiles,
 * for_row_blocks hands them to the pool's threads, and each thread fills its tile through
 * RowConv::tile and the single-threaded sgemm. tile, depthwise_rows and layer_norm_rows work on a
 * given range of rows and start no parallel region, so a caller can run them inside its own
 * blocks. A RowConv is not modified after construction, which lets the threads share it without
 * locks.
 */
#include "model/kernels/row_conv.h"


#include <cmath>
#include <stdexcept>
#include <vector>

namespace sable {

int64_t row_block(int64_t len, int64_t units) {
    // For 300 steps and 4 units, 64 rows give 5 * 4 = 20 blocks, too few, and 32 rows give 10 * 4
    // = 40, so 32 is returned. With one unit even 16 rows give only 19 blocks, and the floor of 16
    // ends the halving.
    int64_t rows = 64;
    while (rows > 16 && units * ((len + rows - 1) / rows) < 32) rows /= 2;
    return rows;
}

RowConv::RowConv(const torch::Tensor &weight, const torch::Tensor &bias, int64_t dilation, int64_t padding)
    : dilation_(dilation), padding_(padding) {
    // tile reads both tensors through raw float pointers, so a wrong type or shape has to be
    // stopped here.
    TORCH_CHECK(weight.dim() == 3 && weight.scalar_type() == torch::kFloat && weight.device().is_cpu(),
                "RowConv: weight must be a float32 [out, in, k]");
    TORCH_CHECK(bias.defined() && bias.numel() == weight.size(0) && bias.scalar_type() == torch::kFloat,
                "RowConv: bias must be a float32 [out]");
    out_ = weight.size(0);
    in_ = weight.size(1);
    kernel_ = weight.size(2);
    // A contiguous view when the storage is tap-major already, else a copy.
    taps_ = weight.permute({2, 0, 1}).contiguous();
    bias_ = bias.contiguous();
}

void RowConv::tile(const float *x, int64_t ldx, int64_t len, int64_t t0, int64_t t1, int64_t o0, int64_t o1,
                   float *y, int64_t ldy) const {
    const int64_t rows = t1 - t0, cols = o1 - o0;
    if (rows <= 0 || cols <= 0) return;
    const float *bias = bias_.data_ptr<float>() + o0;
    // The bias goes in first because every product below adds to y (beta = 1). It also leaves rows
    // that no tap reaches with a defined value.
    for (int64_t r = 0; r < rows; ++r) std::copy(bias, bias + cols, y + r * ldy);
    // Tap j of output t reads input t + shift; the rows whose input lies in
    // the sequence form one run, the others read zeros and add nothing.
    const float *taps = taps_.data_ptr<float>();
    for (int64_t j = 0; j < kernel_; ++j) {
        const int64_t shift = j * dilation_ - padding_;
        // With padding 1, dilation 1 and t0 = 0, tap 0 has shift -1, so lo = 1: output 0 would
        // read step -1 and is left out of the product.
        const int64_t lo = std::max(t0, -shift), hi = std::min(t1, len - shift);
        if (lo >= hi) continue;
        // Tap j is an [out, in] matrix starting at j * out_ * in_, and skipping o0 of its rows
        // selects the tile's output channels.
        sgemm(hi - lo, cols, in_, x + (lo + shift) * ldx, ldx, taps + (j * out_ + o0) * in_, in_, true, 1.f,
              y + (lo - t0) * ldy, ldy);
    }
}

// y must not overlap x: tiles run in any order, and a tile can read input rows beyond its own
// range.
void run_convs(const std::vector<const RowConv *> &convs, const float *x, int64_t ldx, int64_t len, float *y,
               int64_t ldy) {
    if (len <= 0 || convs.empty()) return;
    // Tiles of up to 64 channels; rows as for row blocks, counting every
    // channel block of every convolution as a unit.
    constexpr int64_t kCols = 64;
    // Outputs of 100 and 64 channels give first_block {0, 2, 3} and offset {0, 100}. Unit 1 is
    // then channels 64 to 99 of the first convolution, and unit 2 the whole second one, written
    // from column 100.
    std::vector<int64_t> first_block(convs.size() + 1, 0), offset(convs.size(), 0);
    for (size_t i = 0; i < convs.size(); ++i) {
        first_block[i + 1] = first_block[i] + (convs[i]->out() + kCols - 1) / kCols;
        if (i + 1 < convs.size()) offset[i + 1] = offset[i] + convs[i]->out();
    }
    const int64_t col_blocks = first_block.back();
    int64_t flops = 0; // per step, all convolutions
    for (const RowConv *c : convs) flops += 2 * c->in() * c->kernel() * c->out();
    // for_row_blocks multiplies by the unit count again, so it gets the average cost per block.
    // This affects only the number of threads, not the values.
    for_row_blocks(len, col_blocks, flops / col_blocks, [&](int64_t unit, int64_t t0, int64_t t1) {
        size_t i = 0;
        while (first_block[i + 1] <= unit) ++i;
        const int64_t o0 = (unit - first_block[i]) * kCols;
        const int64_t o1 = std::min(convs[i]->out(), o0 + kCols);
        convs[i]->tile(x, ldx, len, t0, t1, o0, o1, y + t0 * ldy + offset[i] + o0, ldy);
    });
}

// The fused multiply-add is exact to one rounding either way; the FMA clone
// only makes it one instruction instead of a libm call.
__attribute__((target_clones("fma", "default"))) void
depthwise_rows(const float *x, int64_t len, int64_t c, const float *w, const float *b, int64_t k,
               int64_t dilation, int64_t padding, int64_t t0, int64_t t1, float *y) {
    for (int64_t r = 0; r < t1 - t0; ++r) {
        float *yr = y + r * c;
        for (int64_t ch = 0; ch < c; ++ch) yr[ch] = b[ch];
        for (int64_t j = 0; j < k; ++j) {
            // t is a step of the whole sequence, while r counts from the block's start; x is
            // therefore the full input and y only the block.
            const int64_t t = t0 + r + j * dilation - padding;
            if (t < 0 || t >= len) continue;
            const float *src = x + t * c;
            for (int64_t ch = 0; ch < c; ++ch) yr[ch] = std::fma(w[ch * k + j], src[ch], yr[ch]);
        }
    }
}

void layer_norm_rows(float *x, int64_t ld, int64_t c, int64_t t0, int64_t t1, const float *gamma,
                     const float *beta) {
    for (int64_t t = t0; t < t1; ++t) {
        float *row = x + t * ld;
        // Two passes in double: the mean, then the biased variance about it.
        double sum = 0;
        for (int64_t i = 0; i < c; ++i) sum += row[i];
        const double mean = sum / double(c);
        double sq = 0;
        for (int64_t i = 0; i < c; ++i) {
            const double d = double(row[i]) - mean;
            sq += d * d;
        }
        // The epsilon under the root keeps the factor finite for a constant row, whose variance is
        // 0; such a row comes out as beta.
        const float rstd = float(1.0 / std::sqrt(sq / double(c) + 1e-5));
        const float m = float(mean);
        for (int64_t i = 0; i < c; ++i) row[i] = (row[i] - m) * rstd * gamma[i] + beta[i];
    }
}

std::vector<int64_t> prefix_lengths(const torch::Tensor &x_mask) {
    if (!x_mask.defined() || x_mask.dim() != 3 || x_mask.size(1) != 1) return {};
    // The conversion lets bool and integer masks pass the exact comparisons with 1 and 0 below.
    const torch::Tensor m = x_mask.to(torch::kCPU, torch::kFloat).contiguous();
    const int64_t b = m.size(0), t = m.size(2);
    const float *p = m.data_ptr<float>();
    std::vector<int64_t> lengths(static_cast<size_t>(b));
    for (int64_t r = 0; r < b; ++r) {
        const float *row = p + r * t;
        int64_t len = 0;
        while (len < t && row[len] == 1.f) ++len;
        // A row 1 1 0 0 has length 2, but 1 0 1 0 makes the result empty for the whole batch. An
        // all-zero row is accepted with length 0.
        for (int64_t i = len; i < t; ++i)
            if (row[i] != 0.f) return {};
        lengths[size_t(r)] = len;
    }
    return lengths;
}

std::vector<int64_t> row_path_lengths(const torch::Tensor &x, const torch::Tensor &x_mask) {
    if (x.scalar_type() != torch::kFloat || !x.device().is_cpu() || x.dim() != 3)
        return {};
    std::vector<int64_t> lengths = prefix_lengths(x_mask);
    // Besides a rejected mask, this turns away one whose batch size differs, such as a [1, 1, T]
    // mask for a batch of 4.
    if (int64_t(lengths.size()) != x.size(0)) return {};
    return lengths;
}

torch::Tensor rows_view(float *p, int64_t rows, int64_t cols) {
    // The tensor does not own p: the buffer must outlive it, and writes through the tensor land in
    // the buffer.
    return torch::from_blob(p, {rows, cols}, torch::TensorOptions().dtype(torch::kFloat));
}

void gelu_inplace(float *x, int64_t n) {
    if (n <= 0) return;
    torch::Tensor t = rows_view(x, 1, n);
    at::gelu_(t);
}

} // namespace sable
