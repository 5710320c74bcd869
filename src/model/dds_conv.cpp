/*
 * Runs a residual stack of dilated depthwise and pointwise convolutions in one of two ways that
 * share the same registered weights. The constructor builds the layers, and forward picks the path
 * on each call. The plain path works on the whole padded batch and relies on the mask, while the
 * row path cuts each sequence to its valid frames, transposes it to time-major and needs no mask.
 */
#include "model/dds_conv.h"

#include "model/blocks.h"
#include "model/kernels/fast_path.h"
#include "model/kernels/row_conv.h"

#include <cmath>

namespace sable {

DDSConvImpl::DDSConvImpl(int channels, int kernel_size, int n_layers_) : n_layers(n_layers_) {
    convs_sep = register_module("convs_sep", torch::nn::ModuleList());
    convs_1x1 = register_module("convs_1x1", torch::nn::ModuleList());
    norms_1 = register_module("norms_1", torch::nn::ModuleList());
    norms_2 = register_module("norms_2", torch::nn::ModuleList());
    for (int i = 0; i < n_layers; ++i) {
        // Dilations run 1, 3, 9 and so on; with kernel 3 the padding below equals them.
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

// Only a flag is needed, since forward_rows reads the layers' weights afresh on each call.
void DDSConvImpl::prepare() { prepared = true; }

torch::Tensor DDSConvImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask, const torch::Tensor &g) {
    // A g that merely broadcasts against x, such as one with a single frame, takes the plain path,
    // because the row path slices g to the same frames as x. Empty lengths stand for the plain
    // path.
    const std::vector<int64_t> lengths = !use_fast_path(prepared) || (g.defined() && g.sizes() != x.sizes())
                                             ? std::vector<int64_t>()
                                             : row_path_lengths(x, x_mask);
    if (lengths.empty()) return forward_plain(x, x_mask, g);
    // Starting from zeros is what makes padded frames, and rows of length 0, exactly zero without
    // a final mask.
    torch::Tensor out = torch::zeros_like(x, torch::MemoryFormat::Contiguous);
    for (int64_t b = 0; b < x.size(0); ++b) {
        const int64_t len = lengths[size_t(b)];
        if (len == 0) continue;
        // Turns [C, T] into a contiguous [len, C], the layout forward_rows checks for.
        const torch::Tensor xb = x[b].narrow(1, 0, len).t().contiguous();
        const torch::Tensor gb = g.defined() ? g[b].narrow(1, 0, len).t().contiguous() : torch::Tensor();
        out[b].narrow(1, 0, len).copy_(forward_rows(xb, gb).t());
    }
    return out;
}

torch::Tensor DDSConvImpl::forward_plain(const torch::Tensor &x_in, const torch::Tensor &x_mask, const torch::Tensor &g) {
    torch::Tensor x = x_in;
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

torch::Tensor DDSConvImpl::forward_rows(const torch::Tensor &x, const torch::Tensor &g) {
    TORCH_CHECK(x.dim() == 2 && x.is_contiguous() && x.scalar_type() == torch::kFloat,
                "DDSConv rows must be a contiguous float32 [L, C]");
    const int64_t len = x.size(0), c = x.size(1);
    // cur must own its storage: after the first swap it becomes the write target, so with two or
    // more layers a bare alias of x would overwrite the caller's tensor.
    torch::Tensor cur = g.defined() ? x + g : x.clone();
    if (n_layers == 0) return cur;
    torch::Tensor next = torch::empty_like(cur);
    for (int i = 0; i < n_layers; ++i) {
        auto &sep = *convs_sep[i]->as<torch::nn::Conv1dImpl>();
        auto &norm_1 = *norms_1[i]->as<LayerNorm2Impl>();
        auto &norm_2 = *norms_2[i]->as<LayerNorm2Impl>();
        const RowConv pointwise(convs_1x1[i]->as<torch::nn::Conv1dImpl>()->weight,
                                convs_1x1[i]->as<torch::nn::Conv1dImpl>()->bias);
        TORCH_CHECK(sep.weight.is_contiguous() && sep.weight.size(0) == c && sep.weight.size(1) == 1,
                    "DDSConv rows: depthwise weight must be [C, 1, k]");
        const int64_t k = sep.weight.size(2);
        const int64_t dilation = sep.options.dilation()->at(0);
        // Same formula as in the constructor, so both paths pad alike: k = 3 and dilation 9 give
        // (27 - 9) / 2 = 9.
        const int64_t padding = (k * dilation - dilation) / 2;
        const float *sw = sep.weight.data_ptr<float>(), *sb = sep.bias.data_ptr<float>();
        const float *in = cur.data_ptr<float>();
        float *out = next.data_ptr<float>();
        // Each block reads cur and writes just its own rows [t0, t1) of next, so blocks don't
        // depend on one another's results.
        for_row_blocks(len, 1, 2 * c * c, [&](int64_t, int64_t t0, int64_t t1) {
            const int64_t rows = t1 - t0;
            // Two scratch slots, because the pointwise step reads y while it fills z.
            float *y = thread_scratch(rows * c, kScratch0);
            float *z = thread_scratch(rows * c, kScratch1);
            // Takes the full input and its length rather than the block's slice, since rows near a
            // block edge read up to the padding's distance into neighbouring rows.
            depthwise_rows(in, len, c, sw, sb, k, dilation, padding, t0, t1, y);
            layer_norm_rows(y, c, c, 0, rows, norm_1.gamma.data_ptr<float>(), norm_1.beta.data_ptr<float>());
            gelu_inplace(y, rows * c);
            pointwise.tile(y, c, rows, 0, rows, 0, c, z, c);
            layer_norm_rows(z, c, c, 0, rows, norm_2.gamma.data_ptr<float>(), norm_2.beta.data_ptr<float>());
            gelu_inplace(z, rows * c);
            const float *xr = in + t0 * c;
            float *o = out + t0 * c;
            // The residual adds the block's untouched input, which is why the output goes to a
            // separate buffer.
            for (int64_t n = 0; n < rows * c; ++n) o[n] = xr[n] + z[n];
        });
        // Exchanges the tensor handles without copying data, so cur holds the newest result, also
        // after the last layer.
        std::swap(cur, next);
    }
    return cur;
}

} // namespace sable
