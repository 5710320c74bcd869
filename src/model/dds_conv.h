// A stack of residual blocks, each a depthwise dilated convolution and a
// pointwise convolution with a channel layer norm and GELU after each. The
// dilation triples per block, so a few blocks see a wide context cheaply.
#pragma once

#include <torch/torch.h>

namespace sable {

struct DDSConvImpl : torch::nn::Module {
    DDSConvImpl(int channels, int kernel_size, int n_layers);

    // g, when defined, is added to x before the first block. Masked frames of
    // the result are exactly zero.
    torch::Tensor forward(torch::Tensor x, torch::Tensor x_mask, torch::Tensor g);

    torch::nn::ModuleList convs_sep = nullptr;
    torch::nn::ModuleList convs_1x1 = nullptr;
    torch::nn::ModuleList norms_1 = nullptr;
    torch::nn::ModuleList norms_2 = nullptr;
    int n_layers;
};
TORCH_MODULE(DDSConv);

} // namespace sable
