#include "model/attention.h"

#include "model/blocks.h"
#include "model/kernels/row_conv.h"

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

torch::Tensor RelativeMultiHeadAttentionImpl::forward(const torch::Tensor &x, const torch::Tensor &attn_mask) {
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
    const torch::Tensor key_emb = relative_embeddings(emb_rel_k, t).unsqueeze(0).transpose(-2, -1);
    const torch::Tensor rel_logits = torch::matmul(q, key_emb); // [B, H, T, 2T - 1]
    scores = scores + relative_to_absolute(rel_logits) / scale;
    // A finite fill keeps a row with no allowed key uniform instead of NaN.
    if (attn_mask.defined()) scores = scores.masked_fill(attn_mask == 0, -1e4);
    const torch::Tensor p = torch::softmax(scores, -1);

    torch::Tensor out = torch::matmul(p, v);
    const torch::Tensor value_emb = relative_embeddings(emb_rel_v, t).unsqueeze(0);
    out = out + torch::matmul(absolute_to_relative(p), value_emb);
    out = out.transpose(2, 3).contiguous().reshape({b, channels, t});
    return conv_o(out);
}

torch::Tensor RelativeMultiHeadAttentionImpl::forward_rows(const torch::Tensor &x) {
    TORCH_CHECK(x.dim() == 2 && x.size(1) == channels && x.is_contiguous() &&
                    x.scalar_type() == torch::kFloat,
                "attention rows must be a contiguous float32 [L, ", channels, "]");
    const int64_t len = x.size(0), d = channels, kc = k_channels, w = window_size;
    const int64_t band = 2 * w + 1, ld = 3 * d;
    const torch::Tensor ek = emb_rel_k.contiguous(), ev = emb_rel_v.contiguous();
    const RowConv wq(conv_q->weight, conv_q->bias), wk(conv_k->weight, conv_k->bias);
    const RowConv wv(conv_v->weight, conv_v->bias), wo(conv_o->weight, conv_o->bias);
    const float *xp = x.data_ptr<float>();

    // q, k and v side by side: row t holds q_t, k_t, v_t, each head's K
    // channels contiguous within them.
    torch::Tensor qkv = torch::empty({len, ld}, x.options());
    float *qkvp = qkv.data_ptr<float>();
    run_convs({&wq, &wk, &wv}, xp, d, len, qkvp, ld);

    // The trained network divides by the single-precision square root.
    const float scale = std::sqrt(float(kc));
    const float *ekp = ek.data_ptr<float>(), *evp = ev.data_ptr<float>();
    torch::Tensor att = torch::empty({len, d}, x.options());
    float *attp = att.data_ptr<float>();
    for_row_blocks(len, n_heads, 4 * len * kc, [&](int64_t h, int64_t t0, int64_t t1) {
        const int64_t rows = t1 - t0;
        const float *q = qkvp + t0 * ld + h * kc;
        const float *k = qkvp + d + h * kc;
        const float *v = qkvp + 2 * d + h * kc;
        float *logits = thread_scratch(rows * len, kScratch0);
        float *weights = thread_scratch(rows * len, kScratch1);
        float *rel = thread_scratch(rows * band, kScratch2);
        // q_i . k_j and q_i . E_k[o] for the offsets o = j - i in the window.
        sgemm(rows, len, kc, q, ld, k, ld, true, 0.f, logits, len);
        sgemm(rows, band, kc, q, ld, ekp, kc, true, 0.f, rel, band);
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t i = t0 + r;
            float *row = logits + r * len;
            for (int64_t j = 0; j < len; ++j) row[j] /= scale;
            for (int64_t o = -w; o <= w; ++o)
                if (i + o >= 0 && i + o < len) row[i + o] += rel[r * band + o + w] / scale;
        }
        torch::Tensor p = rows_view(weights, rows, len);
        at::_softmax_out(p, rows_view(logits, rows, len), 1, false);
        // The weights on the window's diagonals, zero where the key lies
        // outside the sequence, then sum_j p_ij v_j + sum_o p_i,i+o E_v[o].
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t i = t0 + r;
            for (int64_t o = -w; o <= w; ++o)
                rel[r * band + o + w] = i + o >= 0 && i + o < len ? weights[r * len + i + o] : 0.f;
        }
        float *out = attp + t0 * d + h * kc;
        sgemm(rows, kc, len, weights, len, v, ld, false, 0.f, out, d);
        sgemm(rows, kc, band, rel, band, evp, kc, false, 1.f, out, d);
    });

    torch::Tensor y = torch::empty({len, d}, x.options());
    float *yp = y.data_ptr<float>();
    run_conv(wo, attp, d, len, yp, d);
    return y;
}

torch::Tensor RelativeMultiHeadAttentionImpl::relative_embeddings(const torch::Tensor &emb,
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
