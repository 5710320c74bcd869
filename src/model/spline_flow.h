// The invertible flows of the duration predictor: a coupling flow whose
// second channel half goes through a monotone rational-quadratic spline with
// identity tails, and a per-channel affine map.
#pragma once

#include "model/dds_conv.h"

#include <torch/torch.h>

namespace sable {

struct ConvFlowImpl : torch::nn::Module {
    ConvFlowImpl(int in_channels, int filter_channels, int kernel_size, int n_layers,
                 int num_bins);

    // x: [B, in_channels, T]; g: [B, filter_channels, T] or undefined. The
    // first channel half passes through; the second is mapped by the spline
    // (inverted when reverse). No log-determinant is produced.
    //
    // With a mask of ones then zeros per row, on the fast path
    // (model/kernels/fast_path.h), each row's valid frames run alone through
    // forward_rows; otherwise forward_plain.
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask, bool reverse, const torch::Tensor &g);

    // The flow op by op on the padded batch.
    torch::Tensor forward_plain(const torch::Tensor &x, const torch::Tensor &x_mask, bool reverse, const torch::Tensor &g);

    // One unmasked sequence: x [2, L] channels-first (the two halves, one
    // channel each), g [L, filter_channels] time-major or undefined, all
    // contiguous float32. Returns [2, L]. The spline runs element by
    // element, each on its own row of parameters.
    torch::Tensor forward_rows(const torch::Tensor &x, const torch::Tensor &g, bool reverse);

    // Switches the fast path on, here and in the convolution stack.
    void prepare();

    torch::nn::Conv1d pre = nullptr;
    DDSConv convs = nullptr;
    torch::nn::Conv1d proj = nullptr;
    int num_bins;
    int half;
    bool prepared = false; // set by prepare()
};
TORCH_MODULE(ConvFlow);

struct ElementwiseAffineImpl : torch::nn::Module {
    explicit ElementwiseAffineImpl(int channels);

    // The inverse map (z − translation) · exp(−log_scale), masked.
    torch::Tensor reverse(const torch::Tensor &z, const torch::Tensor &x_mask);

    torch::Tensor translation; // [channels, 1]
    torch::Tensor log_scale;   // [channels, 1]
};
TORCH_MODULE(ElementwiseAffine);

namespace detail {
// Test hook onto the spline's bin search: for each row of knots [M, 11], the
// number of knots at or below the input, minus one (the top knot is raised by
// 1e-6 so an input on it lands in the last bin).
torch::Tensor rqs_searchsorted_for_test(const torch::Tensor &bin_locations,
                                        const torch::Tensor &inputs);
} // namespace detail

} // namespace sable
