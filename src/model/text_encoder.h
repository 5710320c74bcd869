// The text encoder: token ids to the encoder sequence and the per-token prior
// (mean and log standard deviation) of the latent.
#pragma once

#include "model/transformer.h"

#include <torch/torch.h>

#include <tuple>

namespace sable {

struct TextEncoderImpl : torch::nn::Module {
    TextEncoderImpl();

    // x: int64 [B, T] ids in 0..48; x_lengths: int64 [B]. Returns
    // (h [B, 192, T], m [B, 192, T], logs [B, 192, T], x_mask [B, 1, T]).
    // m and logs are zero at masked steps; h is the transformer's output.
    // On the fast path (model/kernels/fast_path.h) each row's valid steps
    // run alone, time-major, and the results are channels-first views of
    // time-major tensors; otherwise forward_plain.
    std::tuple<torch::Tensor, torch::Tensor, torch::Tensor, torch::Tensor>
    forward(const torch::Tensor &x, const torch::Tensor &x_lengths);

    // The same, op by op on the padded batch.
    std::tuple<torch::Tensor, torch::Tensor, torch::Tensor, torch::Tensor>
    forward_plain(const torch::Tensor &x, const torch::Tensor &x_lengths);

    // Switches the fast path on, here and in the transformer.
    void prepare();

    torch::nn::Embedding emb{nullptr};  // [49, 192]
    RelPosTransformer encoder{nullptr}; // 6 layers, 2 heads, 768 filter channels
    torch::nn::Conv1d proj{nullptr};    // 192 -> 384, kernel 1
    bool prepared = false;              // set by prepare()
};
TORCH_MODULE(TextEncoder);

} // namespace sable
