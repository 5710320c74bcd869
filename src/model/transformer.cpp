#include "model/transformer.h"

#include "model/attention.h"
#include "model/blocks.h"

namespace sable {

namespace {
constexpr int kWindowSize = 4;
} // namespace

FeedForwardNetworkImpl::FeedForwardNetworkImpl(int in_channels, int filter_channels,
                                               int kernel_size) {
    const int padding = (kernel_size - 1) / 2;
    conv_1 = register_module("conv_1", torch::nn::Conv1d(conv1d_options(
                                           in_channels, filter_channels, kernel_size, 1, padding)));
    conv_2 = register_module("conv_2", torch::nn::Conv1d(conv1d_options(
                                           filter_channels, in_channels, kernel_size, 1, padding)));
}

torch::Tensor FeedForwardNetworkImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask) {
    torch::Tensor h = torch::relu(conv_1(x * x_mask));
    h = conv_2(h * x_mask);
    return h * x_mask;
}

RelPosTransformerImpl::RelPosTransformerImpl(int hidden_channels, int filter_channels, int n_heads,
                                             int n_layers, int kernel_size) {
    attn_layers = register_module("attn_layers", torch::nn::ModuleList());
    norm_layers_1 = register_module("norm_layers_1", torch::nn::ModuleList());
    ffn_layers = register_module("ffn_layers", torch::nn::ModuleList());
    norm_layers_2 = register_module("norm_layers_2", torch::nn::ModuleList());
    for (int i = 0; i < n_layers; ++i) {
        attn_layers->push_back(RelativeMultiHeadAttention(hidden_channels, n_heads, kWindowSize));
        norm_layers_1->push_back(LayerNorm2(hidden_channels));
        ffn_layers->push_back(FeedForwardNetwork(hidden_channels, filter_channels, kernel_size));
        norm_layers_2->push_back(LayerNorm2(hidden_channels));
    }
}

torch::Tensor RelPosTransformerImpl::forward(torch::Tensor x, torch::Tensor x_mask) {
    // Query i may attend to key j only when both steps are valid.
    const torch::Tensor attn_mask = x_mask.unsqueeze(2) * x_mask.unsqueeze(-1);
    const size_t n_layers = attn_layers->size();
    for (size_t i = 0; i < n_layers; ++i) {
        x = x * x_mask;
        torch::Tensor y = attn_layers->at<RelativeMultiHeadAttentionImpl>(i).forward(x, attn_mask);
        x = norm_layers_1->at<LayerNorm2Impl>(i).forward(x + y);
        y = ffn_layers->at<FeedForwardNetworkImpl>(i).forward(x, x_mask);
        x = norm_layers_2->at<LayerNorm2Impl>(i).forward(x + y);
    }
    return x * x_mask;
}

} // namespace sable
