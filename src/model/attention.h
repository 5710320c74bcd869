// Multi-head self-attention with learned relative-position embeddings, the
// attention layer of the text encoder's transformer.
#pragma once

#include <torch/torch.h>

namespace sable {

// Self-attention over a channels-first sequence [B, D, T]. Each logit gets a
// key-embedding term for the offset between query and key, and the output a
// value-embedding term; offsets beyond +-window_size have zero embeddings.
// All heads share one [1, 2w + 1, K] table per embedding.
struct RelativeMultiHeadAttentionImpl : torch::nn::Module {
    RelativeMultiHeadAttentionImpl(int channels, int n_heads, int window_size);

    // x: [B, D, T]. attn_mask: [B, 1, T, T] (or anything broadcasting to
    // [B, H, T, T]) with 1 where query i may attend to key j, or undefined for
    // no mask. Returns [B, D, T].
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &attn_mask);

    // The same attention for one unmasked sequence held time-major: x
    // [L, D] contiguous float32, returns [L, D]. Only the 2w + 1 diagonals of
    // the logits and weights that have embeddings are touched, so no
    // [L, 2L - 1] temporary exists; each block of queries of each head runs
    // its products, band terms and softmax on one thread.
    torch::Tensor forward_rows(const torch::Tensor &x);

    // The rows of emb [1, 2w + 1, K] for offsets -(length - 1) .. length - 1,
    // zero rows for offsets outside the window: [1, 2 * length - 1, K].
    torch::Tensor relative_embeddings(const torch::Tensor &emb, int length) const;

    int channels;
    int n_heads;
    int k_channels;
    int window_size;
    torch::nn::Conv1d conv_q{nullptr};
    torch::nn::Conv1d conv_k{nullptr};
    torch::nn::Conv1d conv_v{nullptr};
    torch::nn::Conv1d conv_o{nullptr};
    torch::Tensor emb_rel_k; // [1, 2w + 1, K]
    torch::Tensor emb_rel_v; // [1, 2w + 1, K]
};
TORCH_MODULE(RelativeMultiHeadAttention);

// [B, H, L, 2L - 1] logits indexed by relative offset (column r is offset
// r - (L - 1)) to [B, H, L, L] indexed by key: y[..., i, j] = x[..., i, j - i + L - 1].
torch::Tensor relative_to_absolute(const torch::Tensor &x);

// The inverse layout change, for attention weights: [B, H, L, L] to
// [B, H, L, 2L - 1], y[..., i, r] = x[..., i, i + r - (L - 1)], zero where that
// key lies outside the sequence.
torch::Tensor absolute_to_relative(const torch::Tensor &x);

} // namespace sable
