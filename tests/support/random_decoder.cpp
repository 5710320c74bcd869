/*
 * Draws a set of decoder parameters and runs an input through them one layer at a time.
 * random_decoder settles the shapes, strides and paddings, and plain_decoder takes them from the
 * struct it fills. The last convolution's padding of 3 and the divisor 3.0 are literals in
 * plain_decoder, so they must change together with the kernels drawn here.
 */
#include "support/random_decoder.h"

#include <cmath>

namespace sable::test {

DecoderParams random_decoder(int64_t in_ch, int64_t base, double bias_scale) {
    const int64_t rates[] = {8, 8, 4, 2}, kernels[] = {16, 16, 8, 4};
    DecoderParams p;
    auto scaled = [](std::vector<int64_t> shape, int64_t fan_in) {
        return torch::randn(shape) / std::sqrt(double(fan_in));
    };
    auto bias = [bias_scale](int64_t n) {
        // A zero scale draws nothing from the generator, so one seed gives different weights with
        // and without biases.
        return bias_scale == 0.0 ? torch::zeros({n}) : torch::randn({n}) * bias_scale;
    };
    p.pre_weight = scaled({base, in_ch, 7}, in_ch * 7);
    p.pre_bias = bias(base);
    p.pre_padding = 3;
    int64_t ch = base;
    for (int i = 0; i < 4; ++i) {
        // ch halves four times, so base should be a multiple of 16: 512 ends at 32.
        p.up_weight.push_back(scaled({ch, ch / 2, kernels[i]}, ch));
        p.up_bias.push_back(bias(ch / 2));
        p.up_stride.push_back(rates[i]);
        // Makes each stage lengthen its input by exactly the rate: kernel 16, rate 8, padding 4
        // give (T - 1) * 8 - 8 + 16 = 8T.
        p.up_padding.push_back((kernels[i] - rates[i]) / 2);
        ch /= 2;
        std::vector<DecoderParams::ResBlock> stage;
        for (int64_t k : {3, 7, 11}) {
            DecoderParams::ResBlock rb;
            for (int64_t d : {1, 3, 5}) {
                // Weight then bias of each convolution, convs1 before convs2.
                auto w1 = scaled({ch, ch, k}, ch * k);
                auto b1 = bias(ch);
                // Keeps the length, as the residual sum needs: k = 11, d = 5 pads 25 on each side.
                rb.convs1.push_back({w1, b1, d * (k - 1) / 2, d});
                auto w2 = scaled({ch, ch, k}, ch * k);
                auto b2 = bias(ch);
                rb.convs2.push_back({w2, b2, (k - 1) / 2, 1});
            }
            stage.push_back(rb);
        }
        p.resblocks.push_back(stage);
    }
    p.post_weight = scaled({1, ch, 7}, ch * 7);
    return p;
}

torch::Tensor plain_decoder(const DecoderParams &p, torch::Tensor x) {
    x = torch::conv1d(x, p.pre_weight, p.pre_bias, {1}, {p.pre_padding}, {1}, 1);
    for (size_t i = 0; i < p.up_weight.size(); ++i) {
        x = torch::leaky_relu(x, 0.1);
        x = torch::conv_transpose1d(x, p.up_weight[i], p.up_bias[i], {p.up_stride[i]},
                                    {p.up_padding[i]}, {0}, 1, {1});
        auto xs = torch::zeros_like(x);
        for (const auto &rb : p.resblocks[i]) {
            auto r = x;
            for (size_t n = 0; n < rb.convs1.size(); ++n) {
                const auto &c1 = rb.convs1[n], &c2 = rb.convs2[n];
                auto t = torch::leaky_relu(r, 0.1);
                t = torch::conv1d(t, c1.weight, c1.bias, {1}, {c1.padding}, {c1.dilation}, 1);
                t = torch::leaky_relu(t, 0.1);
                t = torch::conv1d(t, c2.weight, c2.bias, {1}, {c2.padding}, {c2.dilation}, 1);
                // Builds a new tensor; adding in place would alter x, which the stage's other
                // blocks still read.
                r = r + t;
            }
            xs = xs + r;
        }
        x = xs / 3.0;
    }
    x = torch::leaky_relu(x, 0.01);
    x = torch::conv1d(x, p.post_weight, {}, {1}, {3}, {1}, 1);
    return torch::tanh(x);
}

} // namespace sable::test
