#include "model/dds_conv.h"

#include "model/blocks.h"

#include <cmath>

namespace sable {

DDSConvImpl::DDSConvImpl(int channels, int kernel_size, int n_layers_) : n_layers(n_layers_) {
    convs_sep = register_module("convs_sep", torch::nn::ModuleList());
    convs_1x1 = register_module("convs_1x1", torch::nn::ModuleList());
    norms_1 = register_module("norms_1", torch::nn::ModuleList());
    norms_2 = register_module("norms_2", torch::nn::ModuleList());
    for (int i = 0; i < n_layers; ++i) {
        const int dilation = int(std::pow(3.0, double(i)));
        // (k·d − d) / 2 keeps the length for odd k.
        const int padding = (kernel_size * dilation - dilation) / 2;
        convs_sep->push_back(torch::nn::Conv1d(conv1d_options(
            channels, channels, kernel_size, 1, padding, dilation, /*groups=*/channels)));
        convs_1x1->push_back(torch::nn::Conv1d(conv1d_options(channels, channels, 1)));
        norms_1->push_back(LayerNorm2(channels));
        norms_2->push_back(LayerNorm2(channels));
    }
}

torch::Tensor DDSConvImpl::forward(torch::Tensor x, torch::Tensor x_mask, torch::Tensor g) {
    if (g.defined()) x = x + g;
    for (int i = 0; i < n_layers; ++i) {
        // Masking each convolution input keeps padded frames from leaking into
        // valid ones; the residual sum itself is masked only at the end.
        torch::Tensor y = convs_sep[i]->as<torch::nn::Conv1dImpl>()->forward(x * x_mask);
        y = norms_1[i]->as<LayerNorm2Impl>()->forward(y);
        y = torch::gelu(y);
        y = convs_1x1[i]->as<torch::nn::Conv1dImpl>()->forward(y);
        y = norms_2[i]->as<LayerNorm2Impl>()->forward(y);
        y = torch::gelu(y);
        x = x + y;
    }
    return x * x_mask;
}

} // namespace sable
