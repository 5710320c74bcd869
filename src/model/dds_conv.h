// A stack of residual blocks, each a depthwise dilated convolution and a
// pointwise convolution with a channel layer norm and GELU after each. The
// dilation triples per block, so a few blocks see a wide context cheaply.
#pragma once

#include <torch/torch.h>

namespace sable {

struct DDSConvImpl : torch::nn::Module {
    DDSConvImpl(int channels, int kernel_size, int n_layers);

    // g, when defined, is added to x before the first block. Masked frames of
    // the result are exactly zero. With a mask of ones then zeros per row, on
    // the fast path (model/kernels/fast_path.h), each row's valid frames run
    // alone through forward_rows; otherwise forward_plain.
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask, const torch::Tensor &g);

    // The stack op by op on the padded batch.
    torch::Tensor forward_plain(const torch::Tensor &x, const torch::Tensor &x_mask, const torch::Tensor &g);

    // The same stack for one unmasked sequence held time-major: x and g
    // (g may be undefined) [L, C] contiguous float32; returns [L, C]. Each
    // block runs both convolutions, norms and GELUs of a layer while its
    // rows are in cache.
    torch::Tensor forward_rows(const torch::Tensor &x, const torch::Tensor &g);

    // Switches the fast path on.
    void prepare();

    torch::nn::ModuleList convs_sep = nullptr;
    torch::nn::ModuleList convs_1x1 = nullptr;
    torch::nn::ModuleList norms_1 = nullptr;
    torch::nn::ModuleList norms_2 = nullptr;
    int n_layers;
    bool prepared = false; // set by prepare()
};
TORCH_MODULE(DDSConv);

} // namespace sable
