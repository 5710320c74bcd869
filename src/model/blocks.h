// Shared building blocks of the acoustic model: the convolutions that come
// from weight-normalised layers of the trained network, and layer norm over
// the channel axis of a channels-first tensor.
#pragma once

#include <torch/torch.h>

namespace sable {

// A conv1d whose weight the loader folds from a ".weight_g"/".weight_v" pair
// once, at load time; the forward pass is a plain convolution.
struct WNConv1dImpl : torch::nn::Module {
    WNConv1dImpl(int in_channels, int out_channels, int kernel_size, int stride, int padding,
                 int dilation, int groups);

    torch::Tensor forward(const torch::Tensor &x);

    torch::Tensor weight; // [out, in / groups, kernel]
    torch::Tensor bias;   // [out]
    int in_channels;
    int out_channels;
    int kernel_size;
    int stride;
    int padding;
    int dilation;
    int groups;
};
TORCH_MODULE(WNConv1d);

// A conv_transpose1d from a weight-normalised layer (groups 1, dilation 1, no
// output padding). Channel counts live only in the weight's shape.
struct WNConvTranspose1dImpl : torch::nn::Module {
    WNConvTranspose1dImpl(int in_channels, int out_channels, int kernel_size, int stride,
                          int padding);

    torch::Tensor forward(const torch::Tensor &x);

    torch::Tensor weight; // [in, out, kernel]
    torch::Tensor bias;   // [out]
    int stride;
    int padding;
};
TORCH_MODULE(WNConvTranspose1d);

// Layer norm over the channels of [B, C, T], eps 1e-5.
struct LayerNorm2Impl : torch::nn::Module {
    explicit LayerNorm2Impl(int channels);

    torch::Tensor forward(const torch::Tensor &x);

    torch::Tensor gamma; // [C], ones
    torch::Tensor beta;  // [C], zeros
    int channels;
};
TORCH_MODULE(LayerNorm2);

// Options of a torch::nn::Conv1d in the argument order the model uses.
torch::nn::Conv1dOptions conv1d_options(int in_channels, int out_channels, int kernel_size,
                                        int stride = 1, int padding = 0, int dilation = 1,
                                        int groups = 1, bool bias = true);

} // namespace sable
