/*
 * Wraps libtorch's functional convolutions and layer norm around parameters that each constructor
 * registers at the shapes those calls expect. The values set there hold only until weights are
 * loaded. A forward pass keeps no state between calls, and conv1d_options just reorders plain
 * arguments.
 */
#include "model/blocks.h"

namespace sable {

WNConv1dImpl::WNConv1dImpl(int in_channels_, int out_channels_, int kernel_size_, int stride_,
                           int padding_, int dilation_, int groups_)
    : in_channels(in_channels_), out_channels(out_channels_), kernel_size(kernel_size_),
      stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
    // The division is integral, so groups must divide in_channels exactly; groups equal to
    // in_channels leaves one input channel per filter.
    weight = register_parameter(
        "weight", torch::randn({out_channels, in_channels / groups, kernel_size}));
    bias = register_parameter("bias", torch::zeros({out_channels}));
}

torch::Tensor WNConv1dImpl::forward(const torch::Tensor &x) {
    return torch::conv1d(x, weight, bias, {int64_t(stride)}, {int64_t(padding)},
                         {int64_t(dilation)}, groups);
}

WNConvTranspose1dImpl::WNConvTranspose1dImpl(int in_channels, int out_channels, int kernel_size,
                                             int stride_, int padding_)
    : stride(stride_), padding(padding_) {
    // Input channels come first here, the reverse of the conv1d layout above.
    weight = register_parameter("weight", torch::randn({in_channels, out_channels, kernel_size}));
    bias = register_parameter("bias", torch::zeros({out_channels}));
}

torch::Tensor WNConvTranspose1dImpl::forward(const torch::Tensor &x) {
    // The output has (T - 1) * stride - 2 * padding + kernel frames: kernel 16, stride 8 and
    // padding 4 turn T frames into 8T.
    return torch::conv_transpose1d(x, weight, bias, {int64_t(stride)}, {int64_t(padding)},
                                   /*output_padding=*/{0}, /*groups=*/1, /*dilation=*/{1});
}

LayerNorm2Impl::LayerNorm2Impl(int channels_) : channels(channels_) {
    gamma = register_parameter("gamma", torch::ones({channels}));
    beta = register_parameter("beta", torch::zeros({channels}));
}

torch::Tensor LayerNorm2Impl::forward(const torch::Tensor &x_in) {
    torch::Tensor x = x_in;
    // layer_norm normalises trailing dimensions, so channels must move last and back afterwards.
    x = x.transpose(1, 2);
    x = torch::layer_norm(x, {int64_t(channels)}, gamma, beta, 1e-5);
    return x.transpose(1, 2);
}

torch::nn::Conv1dOptions conv1d_options(int in_channels, int out_channels, int kernel_size,
                                        int stride, int padding, int dilation, int groups,
                                        bool bias) {
    return torch::nn::Conv1dOptions(in_channels, out_channels, kernel_size)
        .stride(stride)
        .padding(padding)
        .dilation(dilation)
        .groups(groups)
        .bias(bias);
}

} // namespace sable
