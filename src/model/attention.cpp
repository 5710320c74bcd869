#include "model/attention.h"

#include "model/blocks.h"

#include <algorithm>
#include <cmath>

namespace sable {
namespace F = torch::nn::functional;

RelativeMultiHeadAttentionImpl::RelativeMultiHeadAttentionImpl(int channels_, int n_heads_,
                                                               int window_size_)
    : channels(channels_), n_heads(n_heads_), window_size(window_size_) {
    TORCH_CHECK(n_heads > 0, "attention needs at least one head");
    k_channels = channels / n_heads;
    conv_q = register_module("conv_q", torch::nn::Conv1d(conv1d_options(channels, channels, 1)));
    conv_k = register_module("conv_k", torch::nn::Conv1d(conv1d_options(channels, channels, 1)));
    conv_v = register_module("conv_v", torch::nn::Conv1d(conv1d_options(channels, channels, 1)));
    conv_o = register_module("conv_o", torch::nn::Conv1d(conv1d_options(channels, channels, 1)));
    emb_rel_k = register_parameter("emb_rel_k", torch::randn({1, 2 * window_size + 1, k_channels}));
    emb_rel_v = register_parameter("emb_rel_v", torch::randn({1, 2 * window_size + 1, k_channels}));
}

torch::Tensor RelativeMultiHeadAttentionImpl::forward(torch::Tensor x, torch::Tensor attn_mask) {
    const int b = int(x.size(0));
    const int t = int(x.size(2));
    // [B, D, T] -> [B, H, T, K]: channel h * K + c belongs to head h.
    auto split_heads = [&](const torch::Tensor &y) {
        return y.reshape({b, n_heads, k_channels, t}).transpose(2, 3);
    };
    const torch::Tensor q = split_heads(conv_q(x));
    const torch::Tensor k = split_heads(conv_k(x));
    const torch::Tensor v = split_heads(conv_v(x));

    // The trained network divides by the single-precision square root.
    const double scale = double(std::sqrt(float(k_channels)));
    torch::Tensor scores = torch::matmul(q, k.transpose(-2, -1)) / scale;
    const torch::Tensor key_emb = get_rel_emb_py(emb_rel_k, t).unsqueeze(0).transpose(-2, -1);
    const torch::Tensor rel_logits = torch::matmul(q, key_emb); // [B, H, T, 2T - 1]
    scores = scores + relative_to_absolute(rel_logits) / scale;
    // A finite fill keeps a row with no allowed key uniform instead of NaN.
    if (attn_mask.defined()) scores = scores.masked_fill(attn_mask == 0, -1e4);
    const torch::Tensor p = torch::softmax(scores, -1);

    torch::Tensor out = torch::matmul(p, v);
    const torch::Tensor value_emb = get_rel_emb_py(emb_rel_v, t).unsqueeze(0);
    out = out + torch::matmul(absolute_to_relative(p), value_emb);
    out = out.transpose(2, 3).contiguous().reshape({b, channels, t});
    return conv_o(out);
}

torch::Tensor RelativeMultiHeadAttentionImpl::get_rel_emb_py(const torch::Tensor &emb,
                                                            int length) const {
    // Sequences longer than the window see zero rows for the far offsets;
    // shorter ones a centred slice of the table.
    const int pad = std::max(length - (window_size + 1), 0);
    const int start = std::max(window_size + 1 - length, 0);
    const int end = start + 2 * length - 1;
    const torch::Tensor padded = pad > 0 ? F::pad(emb, F::PadFuncOptions({0, 0, pad, pad})) : emb;
    return padded.slice(1, start, end);
}

// Both conversions are the pad-and-reshape skew: flattening a row-padded
// matrix and re-reading it with a row length one longer (or shorter) shifts
// each row by one more column than the last.
torch::Tensor relative_to_absolute(const torch::Tensor &x) {
    const int64_t b = x.size(0), h = x.size(1), l = x.size(2);
    torch::Tensor y = F::pad(x, F::PadFuncOptions({0, 1}));
    y = y.reshape({b, h, 2 * l * l});
    y = F::pad(y, F::PadFuncOptions({0, l - 1}));
    y = y.reshape({b, h, l + 1, 2 * l - 1});
    return y.narrow(2, 0, l).narrow(3, l - 1, l);
}

torch::Tensor absolute_to_relative(const torch::Tensor &x) {
    const int64_t b = x.size(0), h = x.size(1), l = x.size(2);
    torch::Tensor y = F::pad(x, F::PadFuncOptions({0, l - 1}));
    y = y.reshape({b, h, l * (2 * l - 1)});
    y = F::pad(y, F::PadFuncOptions({l, 0}));
    y = y.reshape({b, h, l, 2 * l});
    return y.narrow(3, 1, 2 * l - 1);
}

} // namespace sable
