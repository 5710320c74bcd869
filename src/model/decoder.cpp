#include "model/decoder.h"

#include "model/kernels/fast_path.h"

#include <algorithm>

namespace sable {

const int UP_RATES[4] = {8, 8, 4, 2};
const int UP_KERNELS[4] = {16, 16, 8, 4};

namespace {
constexpr int kStages = 4;
constexpr int kBlocksPerStage = 3;
} // namespace

ResBlockImpl::ResBlockImpl(int channels, int kernel_size, std::vector<int> dilations) {
    convs1 = register_module("convs1", torch::nn::ModuleList());
    convs2 = register_module("convs2", torch::nn::ModuleList());
    for (int d : dilations) {
        convs1->push_back(WNConv1d(channels, channels, kernel_size, 1, d * (kernel_size - 1) / 2, d, 1));
        convs2->push_back(WNConv1d(channels, channels, kernel_size, 1, (kernel_size - 1) / 2, 1, 1));
    }
}

torch::Tensor ResBlockImpl::forward(const torch::Tensor &x_in) {
    torch::Tensor x = x_in;
    for (size_t n = 0; n < convs1->size(); ++n) {
        torch::Tensor t = torch::leaky_relu(x, 0.1);
        t = convs1->at<WNConv1dImpl>(n).forward(t);
        t = torch::leaky_relu(t, 0.1);
        t = convs2->at<WNConv1dImpl>(n).forward(t);
        x = x + t;
    }
    return x;
}

DecoderImpl::DecoderImpl() {
    conv_pre = register_module("conv_pre", torch::nn::Conv1d(conv1d_options(192, 1024, 7, 1, 3)));
    ups = register_module("ups", torch::nn::ModuleList());
    resblocks = register_module("resblocks", torch::nn::ModuleList());
    int ch = 1024;
    for (int i = 0; i < kStages; ++i) {
        ups->push_back(WNConvTranspose1d(ch, ch / 2, UP_KERNELS[i], UP_RATES[i],
                                         (UP_KERNELS[i] - UP_RATES[i]) / 2));
        ch /= 2;
    }
    ch = 1024;
    for (int i = 0; i < kStages; ++i) {
        ch /= 2;
        for (int k : {3, 7, 11}) resblocks->push_back(ResBlock(ch, k, std::vector<int>{1, 3, 5}));
    }
    conv_post = register_module("conv_post",
                                torch::nn::Conv1d(conv1d_options(64, 1, 7, 1, 3, 1, 1, /*bias=*/false)));
}

namespace {
// Samples on each side that a stride-1 convolution of kernel k and dilation
// d reads.
int radius(int kernel, int dilation) { return dilation * (kernel - 1) / 2; }
} // namespace

// Walk from one output sample back to the latent, keeping r, the radius in
// samples at the current rate that the sample depends on:
// - conv_post and conv_pre add their radius at their rate;
// - a stage's residual blocks run side by side, each chaining its (convs1,
//   convs2) pairs: the widest block's sum of radii at that stage's rate;
// - a transposed convolution (kernel k, stride s, padding p) computes output
//   o from the inputs i with 0 <= o + p - i*s < k, so an output radius r
//   needs an input radius of at most ceil((r + k) / s).
// A bound: the exact spans that FastDecoder::input_frames walks are
// narrower.
int DecoderImpl::context_frames() const {
    const auto conv_radius = [](const torch::nn::Conv1d &c) {
        return radius(int((*c->options.kernel_size())[0]), int((*c->options.dilation())[0]));
    };
    int r = conv_radius(conv_post);
    for (int stage = kStages - 1; stage >= 0; --stage) {
        int widest = 0;
        for (int j = 0; j < kBlocksPerStage; ++j) {
            const auto &block = resblocks->at<ResBlockImpl>(size_t(kBlocksPerStage * stage + j));
            int reach = 0;
            for (size_t n = 0; n < block.convs1->size(); ++n) {
                const auto &c1 = block.convs1->at<WNConv1dImpl>(n), &c2 = block.convs2->at<WNConv1dImpl>(n);
                reach += radius(c1.kernel_size, c1.dilation) + radius(c2.kernel_size, c2.dilation);
            }
            widest = std::max(widest, reach);
        }
        r += widest;
        const auto &up = ups->at<WNConvTranspose1dImpl>(size_t(stage));
        const int kernel = int(up.weight.size(2));
        r = (r + kernel + up.stride - 1) / up.stride;
    }
    return r + conv_radius(conv_pre);
}

void DecoderImpl::prepare() {
    DecoderParams p;
    p.pre_weight = conv_pre->weight;
    p.pre_bias = conv_pre->bias;
    p.pre_padding = 3; // as conv_pre is constructed above
    for (int i = 0; i < kStages; ++i) {
        auto &up = ups->at<WNConvTranspose1dImpl>(size_t(i));
        p.up_weight.push_back(up.weight);
        p.up_bias.push_back(up.bias);
        p.up_stride.push_back(up.stride);
        p.up_padding.push_back(up.padding);
        std::vector<DecoderParams::ResBlock> stage;
        for (int j = 0; j < kBlocksPerStage; ++j) {
            auto &block = resblocks->at<ResBlockImpl>(size_t(kBlocksPerStage * i + j));
            DecoderParams::ResBlock rb;
            for (size_t n = 0; n < block.convs1->size(); ++n) {
                auto &c1 = block.convs1->at<WNConv1dImpl>(n);
                auto &c2 = block.convs2->at<WNConv1dImpl>(n);
                rb.convs1.push_back({c1.weight, c1.bias, c1.padding, c1.dilation});
                rb.convs2.push_back({c2.weight, c2.bias, c2.padding, c2.dilation});
            }
            stage.push_back(std::move(rb));
        }
        p.resblocks.push_back(std::move(stage));
    }
    p.post_weight = conv_post->weight;
    // The module's weights become views of the prepared copies: held once.
    fast = std::make_shared<FastDecoder>(p);
}

torch::Tensor DecoderImpl::forward(const torch::Tensor &x_in) {
    torch::Tensor x = x_in;
    // The prepared path computes the same values (within float32 rounding)
    // faster (bench/RESULTS.md has the figures).
    if (use_fast_path(fast != nullptr)) return fast->forward(x);
    x = conv_pre->forward(x);
    for (int i = 0; i < kStages; ++i) {
        x = torch::leaky_relu(x, 0.1);
        x = ups->at<WNConvTranspose1dImpl>(size_t(i)).forward(x);
        // Every block of the stage reads the same input; their mean goes on.
        torch::Tensor xs = torch::zeros_like(x);
        for (int j = 0; j < kBlocksPerStage; ++j)
            xs = xs + resblocks->at<ResBlockImpl>(size_t(kBlocksPerStage * i + j)).forward(x);
        x = xs / 3.0;
    }
    x = torch::leaky_relu(x, 0.01);
    x = conv_post->forward(x);
    return torch::tanh(x);
}

} // namespace sable
