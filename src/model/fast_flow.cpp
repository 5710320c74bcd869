/*
 * Runs a stack of gated dilated convolutions over the part of a sequence that is asked for. The
 * constructor checks every layer's shapes and turns its weights into TapConv1d kernels, and the
 * stack is not changed after that. forward is the whole-sequence case of forward_range, which
 * hands one batch row at a time to range_row. There the span each layer must compute comes from
 * stack_spans, and the layers share one residual buffer, updated in place, and one running output
 * sum. multiply_adds walks the same spans, so its count follows what range_row executes.
 */
#include "model/fast_flow.h"

#include "model/kernels/gate.h"
#include "model/kernels/weights.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sable {

namespace {

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("fast_flow: " + what);
}

} // namespace

std::vector<FrameSpan> stack_spans(const std::vector<int64_t> &radius, int64_t frames, int64_t out_lo,
                                   int64_t out_hi, int64_t x_lo, int64_t x_len) {
    if (out_lo < 0 || out_hi > frames || out_lo >= out_hi)
        throw std::invalid_argument("wavenet: the wanted frames lie outside the sequence");
    // Walking from the last layer down, reach sums the radii of layer i and those after it. With
    // radii {1, 2, 4}, 100 frames and wanted frames [10, 20), the spans are [3, 27), [4, 26), [6,
    // 24) and [10, 20). Clipping happens only at the sequence's true ends, where zero padding
    // stands in for the frames that do not exist.
    std::vector<FrameSpan> spans(radius.size() + 1, {out_lo, out_hi});
    int64_t reach = 0;
    for (size_t i = radius.size(); i-- > 0;) {
        reach += radius[i];
        spans[i] = {std::max<int64_t>(0, out_lo - reach), std::min(frames, out_hi + reach)};
    }
    // The input may hold more than spans[0]; range_row narrows it to that span.
    if (x_lo > spans[0].first || x_lo + x_len < spans[0].second)
        throw std::invalid_argument("wavenet: the input does not cover the wanted frames' reach");
    return spans;
}

FastWaveNet::FastWaveNet(const WaveNetParams &params) {
    require(!params.layers.empty(), "a stack needs at least one layer");
    const size_t n = params.layers.size();
    for (size_t i = 0; i < n; ++i) {
        const auto &l = params.layers[i];
        require(l.in_weight.defined() && l.in_weight.dim() == 3 && l.in_weight.size(0) % 2 == 0,
                "dilated weight must be [2H, H, k]");
        const int64_t h = l.in_weight.size(1);
        if (i == 0) hidden_ = h;
        const int64_t k = l.in_weight.size(2);
        require(h == hidden_ && l.in_weight.size(0) == 2 * h && k % 2 == 1,
                "dilated weight must be [2H, H, k] with an odd kernel");
        // An odd kernel reads equally far on both sides: k = 5 with dilation 2 gives a radius of
        // 4. Padding by exactly that radius keeps the length, which the residual add relies on.
        const int64_t radius = l.dilation * (k - 1) / 2;
        require(l.padding == radius, "a layer must keep the sequence length");
        const bool last = i + 1 == n;
        // No layer reads the residual stream after the last one, so that layer has skip rows alone
        // and res_ ends up one entry shorter than skip_.
        const int64_t rs_rows = last ? h : 2 * h;
        require(l.res_skip_weight.defined() && l.res_skip_bias.defined() &&
                    l.res_skip_weight.sizes() == torch::IntArrayRef({rs_rows, h, 1}) &&
                    l.res_skip_bias.sizes() == torch::IntArrayRef({rs_rows}),
                "1x1 weight must be [2H, H, 1] ([H, H, 1] for the last layer)");
        radius_.push_back(radius);
        // One residual buffer serves all layers, so its margins must fit the widest radius.
        margin_ = std::max(margin_, radius);
        require(l.in_weight.scalar_type() == torch::kFloat, "dilated weight must be float32");
        in_.push_back(TapConv1d::conv(l.in_weight, l.in_bias, l.padding, l.dilation, {}));
        // The layer's weight becomes a view of its prepared copy at once, so
        // the old layout goes layer by layer instead of after the whole stack.
        share_weight(l.in_weight, in_.back().weight_view());
        TapConv1d::Epilogue add;
        add.accumulate = true;
        // A contiguous [rows, H, 1] slice is already the [1, rows, H] tap
        // matrix, so these share the parameters' storage.
        const torch::Tensor w = l.res_skip_weight.contiguous(), b = l.res_skip_bias.contiguous();
        if (last) {
            skip_.push_back(TapConv1d::conv(w, b, 0, 1, add));
        } else {
            res_.push_back(TapConv1d::conv(w.narrow(0, 0, h), b.narrow(0, 0, h), 0, 1, add));
            skip_.push_back(TapConv1d::conv(w.narrow(0, h, h), b.narrow(0, h, h), 0, 1, add));
        }
    }
}

torch::Tensor FastWaveNet::forward(const torch::Tensor &x, const torch::Tensor &mask) const {
    require(x.dim() == 3 && x.size(1) == hidden_ && x.size(2) >= 1,
            "input must be [B, " + std::to_string(hidden_) + ", T]");
    return forward_range(x, mask, 0, x.size(2), 0, x.size(2));
}

torch::Tensor FastWaveNet::forward_range(const torch::Tensor &x, const torch::Tensor &mask,
                                         int64_t x_lo, int64_t frames, int64_t out_lo,
                                         int64_t out_hi) const {
    require(x.dim() == 3 && x.size(1) == hidden_ && mask.dim() == 3 && mask.size(1) == 1 &&
                mask.size(0) == x.size(0) && mask.size(2) == x.size(2),
            "input must be [B, " + std::to_string(hidden_) + ", n] and the mask [B, 1, n]");
    if (x.size(0) == 1) return range_row(x, mask, x_lo, frames, out_lo, out_hi);
    // Rows are decoded separately, each with its own mask, so one row may skip the masking while
    // another needs it.
    std::vector<torch::Tensor> rows;
    for (int64_t b = 0; b < x.size(0); ++b)
        rows.push_back(range_row(x.narrow(0, b, 1), mask.narrow(0, b, 1), x_lo, frames, out_lo, out_hi));
    return torch::cat(rows, 0);
}

torch::Tensor FastWaveNet::range_row(const torch::Tensor &x_in, const torch::Tensor &x_mask,
                                     int64_t x_lo, int64_t frames, int64_t out_lo,
                                     int64_t out_hi) const {
    const int64_t n_layers = int64_t(in_.size());
    const std::vector<FrameSpan> spans = stack_spans(radius_, frames, out_lo, out_hi, x_lo, x_in.size(2));
    const auto [first_lo, first_hi] = spans[0];

    // The residual stream holds the frames [first_lo, first_hi); its zero
    // margins are the padding at the sequence's true ends. Layer i rewrites
    // only the frames later layers still read, and every read of layer i + 1
    // stays inside those or on a margin, so stale frames are never read.
    Padded x = Padded::from(x_in.narrow(2, first_lo - x_lo, first_hi - first_lo), margin_);
    const torch::Tensor mask_t = x_mask.reshape({-1}).to(torch::kFloat).contiguous();
    const float *mask = mask_t.data_ptr<float>(); // frame x_lo first
    // Only the frames the stack reads are tested; a zero elsewhere in the mask has no effect on
    // this result.
    const bool all_ones = bool(mask_t.narrow(0, first_lo - x_lo, first_hi - first_lo).eq(1.f).all().item<bool>());

    // Spans only shrink from layer to layer, so buffers sized for layer 0's output fit all later
    // ones. spans[1] exists because the constructor refuses an empty stack.
    const auto [h_lo, h_hi] = spans[1]; // the widest run after layer 0
    const int64_t width = h_hi - h_lo;
    Padded h = Padded::zeros(2 * hidden_, width, 0);
    Padded acts = Padded::zeros(hidden_, width, 0);
    // The skip convolutions add into this buffer, so it has to start at zero.
    Padded out = Padded::zeros(hidden_, out_hi - out_lo, 0);
    for (int64_t i = 0; i < n_layers; ++i) {
        const auto [k_lo, k_hi] = spans[size_t(i) + 1];
        // Position k_lo is column 0 of h and acts, so each layer overwrites them from the front.
        // The result goes to h and not to x, because the residual step below changes x only once
        // this layer has read it.
        in_[size_t(i)].run_range(x, first_lo, h, k_lo, k_lo, k_hi);
        gate(h, acts, k_hi - k_lo);
        // Only the wanted frames of the skip half are computed, however wide the layer's own span
        // is.
        skip_[size_t(i)].run_range(acts, k_lo, out, out_lo, out_lo, out_hi);
        if (i + 1 < n_layers) {
            // x keeps first_lo as its origin throughout. In the example at stack_spans, layer 0
            // writes frames [4, 26) to columns 1 to 22 of a buffer that begins at frame 3.
            res_[size_t(i)].run_range(acts, k_lo, x, first_lo, k_lo, k_hi);
            // Multiplying by a mask of ones is exact, so it is skipped.
            if (!all_ones)
                mask_rows(x.row(0) + (k_lo - first_lo), x.stride(), hidden_, mask + (k_lo - x_lo), k_hi - k_lo);
        }
    }
    if (!all_ones) mask_rows(out.row(0), out.stride(), hidden_, mask + (out_lo - x_lo), out_hi - out_lo);
    // out was made without margins, so its storage is exactly [H, out_hi - out_lo] and needs only
    // the batch dimension.
    return out.storage.unsqueeze(0);
}

double FastWaveNet::multiply_adds(int64_t frames, int64_t out_lo, int64_t out_hi) const {
    // Passing the whole sequence as the input makes the coverage check hold, leaving only the
    // check on the wanted frames.
    const std::vector<FrameSpan> spans = stack_spans(radius_, frames, out_lo, out_hi, 0, frames);
    double total = 0;
    for (size_t i = 0; i < in_.size(); ++i) {
        const auto [k_lo, k_hi] = spans[i + 1];
        total += in_[i].multiply_adds(k_lo, k_hi) + skip_[i].multiply_adds(out_lo, out_hi);
        if (i < res_.size()) total += res_[i].multiply_adds(k_lo, k_hi);
    }
    return total;
}

PointwiseConv::PointwiseConv(const torch::Tensor &weight, const torch::Tensor &bias)
    : conv_([&] {
          // The check sits inside the initializer because conv_ is built there, before the
          // constructor's body could test anything.
          require(weight.defined() && weight.dim() == 3 && weight.size(2) == 1,
                  "pointwise weight must be [out, in, 1]");
          return TapConv1d::conv(weight.contiguous(), bias, 0, 1, {});
      }()) {}

torch::Tensor PointwiseConv::forward(const torch::Tensor &x) const {
    require(x.dim() == 3 && x.size(1) == conv_.in_channels() && x.size(2) >= 1,
            "input must be [B, " + std::to_string(conv_.in_channels()) + ", T]");
    const int64_t t = x.size(2);
    torch::Tensor y = torch::empty({x.size(0), conv_.out_channels(), t});
    for (int64_t b = 0; b < x.size(0); ++b) {
        // Every output is written (bias, then the product), so dst need not
        // be cleared; a contiguous row is read in place.
        Padded src, dst;
        // A kernel of one frame reads no neighbours, so neither buffer needs margins. y[b] is a
        // view, so the convolution writes straight into the returned tensor.
        src.storage = x[b].to(torch::kFloat).contiguous();
        src.len = t;
        dst.storage = y[b];
        dst.len = t;
        conv_.run(src, dst);
    }
    return y;
}

} // namespace sable
