/*
 * Runs a stack of attention and feed-forward layers, each adding its result to its input and then
 * normalising. RelPosTransformerImpl::forward chooses the route: valid steps of each row copied
 * out, run time-major and copied back, or the padded batch with masks at every stage. On the row
 * route one buffer is updated in place through all layers, so each block must finish reading it
 * before its result is added.
 */
#include "model/transformer.h"

#include "model/attention.h"
#include "model/blocks.h"
#include "model/kernels/fast_path.h"
#include "model/kernels/row_conv.h"
#include "model/kernels/weights.h"

namespace sable {

namespace {
constexpr int kWindowSize = 4;
} // namespace

FeedForwardNetworkImpl::FeedForwardNetworkImpl(int in_channels, int filter_channels,
                                               int kernel_size) {
    // A kernel of 3 gets padding 1 and keeps the length. The kernel must be odd: a kernel of 4
    // would also get 1 and lose a step, and the result could no longer be added to its input.
    const int padding = (kernel_size - 1) / 2;
    conv_1 = register_module("conv_1", torch::nn::Conv1d(conv1d_options(
                                           in_channels, filter_channels, kernel_size, 1, padding)));
    conv_2 = register_module("conv_2", torch::nn::Conv1d(conv1d_options(
                                           filter_channels, in_channels, kernel_size, 1, padding)));
    // Stored tap by tap for forward_rows; the parameters keep their shapes.
    make_tap_major(conv_1->weight);
    make_tap_major(conv_2->weight);
}

torch::Tensor FeedForwardNetworkImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask) {
    // Masking comes before each convolution because the kernel looks past the current step: at
    // width 3, the last valid step also reads the first padded one.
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
    // Index i in the four lists makes up one layer, so the lists must stay equally long and in the
    // same order.
    for (int i = 0; i < n_layers; ++i) {
        attn_layers->push_back(RelativeMultiHeadAttention(hidden_channels, n_heads, kWindowSize));
        norm_layers_1->push_back(LayerNorm2(hidden_channels));
        ffn_layers->push_back(FeedForwardNetwork(hidden_channels, filter_channels, kernel_size));
        norm_layers_2->push_back(LayerNorm2(hidden_channels));
    }
}

torch::Tensor FeedForwardNetworkImpl::forward_rows(const torch::Tensor &x) {
    TORCH_CHECK(x.dim() == 2 && x.is_contiguous() && x.scalar_type() == torch::kFloat,
                "feed-forward rows must be a contiguous float32 [L, C]");
    const int64_t len = x.size(0), c = x.size(1);
    // Both convolutions keep the length: padding (k - 1) / 2, as built.
    const RowConv w1(conv_1->weight, conv_1->bias, 1, (conv_1->weight.size(2) - 1) / 2);
    const RowConv w2(conv_2->weight, conv_2->bias, 1, (conv_2->weight.size(2) - 1) / 2);
    // The channel counts must chain before the raw pointers are used, as the strides below are
    // taken from them.
    TORCH_CHECK(w1.in() == c && w2.in() == w1.out() && w2.out() == c, "feed-forward rows: channel mismatch");
    const int64_t f = w1.out();
    torch::Tensor h = torch::empty({len, f}, x.options());
    float *hp = h.data_ptr<float>();
    const float *xp = x.data_ptr<float>();
    constexpr int64_t kCols = 64;
    // Rounded up so a partial block is kept: 768 filter channels give 12 blocks, while 800 would
    // give 13, the last 32 wide.
    const int64_t col_blocks = (f + kCols - 1) / kCols;
    // Each unit owns its own columns of h: unit 2 covers 128 to 191. The tile pointer starts at
    // row t0 and column o0, and the stride f steps over the columns of other units.
    for_row_blocks(len, col_blocks, 2 * c * w1.kernel() * kCols, [&](int64_t unit, int64_t t0, int64_t t1) {
        const int64_t o0 = unit * kCols, o1 = std::min(f, o0 + kCols);
        float *tile = hp + t0 * f + o0;
        w1.tile(xp, c, len, t0, t1, o0, o1, tile, f);
        // The relu is applied in place to the tile just written. With the value as first argument,
        // std::max passes a NaN through instead of turning it into zero.
        for (int64_t r = 0; r < t1 - t0; ++r)
            for (int64_t o = 0; o < o1 - o0; ++o) tile[r * f + o] = std::max(tile[r * f + o], 0.f);
    });
    torch::Tensor y = torch::empty({len, c}, x.options());
    // Needs the whole of h filled first, since with a kernel wider than 1 a row of y reads
    // neighbouring rows that other tiles wrote.
    run_conv(w2, hp, f, len, y.data_ptr<float>(), c);
    return y;
}

void RelPosTransformerImpl::forward_rows(torch::Tensor &x) {
    const int64_t len = x.size(0), c = x.size(1);
    float *xp = x.data_ptr<float>();
    // x <- layer_norm(x + y), row by row.
    auto add_norm = [&](const torch::Tensor &y, LayerNorm2Impl &norm) {
        const float *yp = y.data_ptr<float>();
        const float *g = norm.gamma.data_ptr<float>(), *b = norm.beta.data_ptr<float>();
        for_row_blocks(len, 1, 10 * c, [&](int64_t, int64_t t0, int64_t t1) {
            // The sum and the norm cover the same rows and no others, so the result does not
            // depend on how the rows are split into blocks.
            for (int64_t i = t0 * c; i < t1 * c; ++i) xp[i] += yp[i];
            layer_norm_rows(xp, c, c, t0, t1, g, b);
        });
    };
    for (size_t i = 0; i < attn_layers->size(); ++i) {
        // The attention result is complete before add_norm overwrites x; adding row by row during
        // attention would let later queries see changed keys.
        add_norm(attn_layers->at<RelativeMultiHeadAttentionImpl>(i).forward_rows(x),
                 norm_layers_1->at<LayerNorm2Impl>(i));
        add_norm(ffn_layers->at<FeedForwardNetworkImpl>(i).forward_rows(x),
                 norm_layers_2->at<LayerNorm2Impl>(i));
    }
}

void RelPosTransformerImpl::prepare() { prepared = true; }

torch::Tensor RelPosTransformerImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask) {
    const std::vector<int64_t> lengths =
        use_fast_path(prepared) ? row_path_lengths(x, x_mask) : std::vector<int64_t>();
    // An empty list means the row route does not apply, whether the fast path is off or
    // row_path_lengths returned nothing.
    if (lengths.empty()) return forward_plain(x, x_mask);
    // Masked steps are never written below, so they keep this zero.
    torch::Tensor out = torch::zeros_like(x, torch::MemoryFormat::Contiguous);
    for (int64_t b = 0; b < x.size(0); ++b) {
        const int64_t len = lengths[size_t(b)];
        if (len == 0) continue;
        // A copy even when x is a transposed view of time-major rows: they are
        // updated in place.
        torch::Tensor rows = x[b].narrow(1, 0, len).t().clone(torch::MemoryFormat::Contiguous);
        forward_rows(rows);
        out[b].narrow(1, 0, len).copy_(rows.t());
    }
    return out;
}

torch::Tensor RelPosTransformerImpl::forward_plain(const torch::Tensor &x_in, const torch::Tensor &x_mask) {
    torch::Tensor x = x_in;
    // Query i may attend to key j only when both steps are valid.
    const torch::Tensor attn_mask = x_mask.unsqueeze(2) * x_mask.unsqueeze(-1);
    const size_t n_layers = attn_layers->size();
    for (size_t i = 0; i < n_layers; ++i) {
        // The norms take no mask and may leave non-zero values at padded steps, so these are
        // cleared again at the start of each layer and once more on return.
        x = x * x_mask;
        torch::Tensor y = attn_layers->at<RelativeMultiHeadAttentionImpl>(i).forward(x, attn_mask);
        x = norm_layers_1->at<LayerNorm2Impl>(i).forward(x + y);
        y = ffn_layers->at<FeedForwardNetworkImpl>(i).forward(x, x_mask);
        x = norm_layers_2->at<LayerNorm2Impl>(i).forward(x + y);
    }
    return x * x_mask;
}

} // namespace sable
