// The text encoder's transformer: post-norm layers of relative-position
// self-attention and a convolutional feed-forward block.
#pragma once

#include <torch/torch.h>

namespace sable {

// conv -> relu -> conv over time, with the sequence mask applied to each
// convolution's input and to the result.
struct FeedForwardNetworkImpl : torch::nn::Module {
    FeedForwardNetworkImpl(int in_channels, int filter_channels, int kernel_size);

    // x: [B, in_channels, T], x_mask: [B, 1, T]. Returns [B, in_channels, T].
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask);

    // The same block for one unmasked sequence held time-major: x [L, in]
    // contiguous float32, returns [L, in].
    torch::Tensor forward_rows(const torch::Tensor &x);

    torch::nn::Conv1d conv_1{nullptr}; // in -> filter
    torch::nn::Conv1d conv_2{nullptr}; // filter -> in
};
TORCH_MODULE(FeedForwardNetwork);

// n_layers of: x = norm_1(x + attn(x)); x = norm_2(x + ffn(x)). The attention
// window is fixed at 4. The layer count is the length of the lists.
struct RelPosTransformerImpl : torch::nn::Module {
    RelPosTransformerImpl(int hidden_channels, int filter_channels, int n_heads, int n_layers,
                          int kernel_size);

    // x: [B, hidden, T], x_mask: [B, 1, T] (1 at valid steps). Returns
    // [B, hidden, T], zero at masked steps.
    //
    // Valid steps never see masked ones (those are zeroed before every
    // convolution and get zero attention weight), so when each row's mask
    // is a run of ones followed by zeros and the fast path is on
    // (model/kernels/fast_path.h), every row's valid steps run alone through
    // forward_rows. Otherwise forward_plain.
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask);

    // The stack op by op on the padded batch, with explicit masks.
    torch::Tensor forward_plain(const torch::Tensor &x, const torch::Tensor &x_mask);

    // The stack on one unmasked sequence held time-major: x [L, hidden]
    // contiguous float32, updated in place.
    void forward_rows(torch::Tensor &x);

    // Switches the fast path on.
    void prepare();

    torch::nn::ModuleList attn_layers{nullptr};
    torch::nn::ModuleList norm_layers_1{nullptr};
    torch::nn::ModuleList ffn_layers{nullptr};
    torch::nn::ModuleList norm_layers_2{nullptr};
    bool prepared = false; // set by prepare()
};
TORCH_MODULE(RelPosTransformer);

} // namespace sable
