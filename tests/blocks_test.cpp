// The shared convolution and layer-norm blocks: output lengths, the layer
// norm's fixed points, and parity with the Python reference.
#include "model/blocks.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;
using sable::test::TensorMap;

namespace {

// Gives a one-element tensor of shape [1] in int64, so integer settings can travel in the same
// TensorMap as the float inputs.
torch::Tensor scalar(int64_t v) { return torch::tensor({v}, torch::kLong); }

// float32 convolutions over a few hundred products agree to well below 1e-5
// relative; the tolerance leaves room for a different summation order only.
constexpr double kTol = 1e-5;

} // namespace

TEST(WNConv1d, SamePaddingKeepsLength) {
    torch::NoGradGuard no_grad;
    for (int k : {3, 7, 11})
        for (int d : {1, 3, 5}) {
            // Padding is half of what the dilated kernel takes away, exact because each k is odd:
            // k = 7, d = 3 pads 9 on each side against a kernel spanning 19 frames, so L + 18 - 19
            // + 1 = L.
            WNConv1d conv(4, 4, k, 1, d * (k - 1) / 2, d, 1);
            // Lengths 1 and 2 are shorter than each kernel, so nearly every product there falls on
            // padding.
            for (int64_t len : {1, 2, 37})
                EXPECT_EQ(conv->forward(torch::randn({1, 4, len})).size(2), len) << k << " " << d;
        }
}

TEST(WNConvTranspose1d, UpsamplesByStride) {
    torch::NoGradGuard no_grad;
    // Kernel, stride, padding. The length is (L - 1) * stride - 2 * padding + kernel, which is
    // stride * L only while kernel - 2 * padding equals stride: for the first row and L = 5, 32 -
    // 8 + 16 = 40.
    const int cases[][3] = {{16, 8, 4}, {8, 4, 2}, {4, 2, 1}};
    for (const auto &c : cases) {
        WNConvTranspose1d up(3, 2, c[0], c[1], c[2]);
        for (int64_t len : {1, 5})
            EXPECT_EQ(up->forward(torch::randn({1, 3, len})).size(2), c[1] * len);
    }
}

TEST(LayerNorm2, ConstantChannelVectorGivesBeta) {
    torch::NoGradGuard no_grad;
    LayerNorm2 norm(6);
    norm->gamma.copy_(torch::randn({6}));
    norm->beta.copy_(torch::randn({6}));
    // With all channels equal, the centred values are zero at each time step, so the random gamma
    // has nothing to scale and beta alone is left.
    auto y = norm->forward(torch::full({1, 6, 3}, 2.5f));
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(torch::allclose(y.select(2, t)[0], norm->beta, 0, 1e-6));
}

TEST(LayerNorm2, NormalisesEveryTimeStep) {
    torch::NoGradGuard no_grad;
    LayerNorm2 norm(192);
    auto x = torch::randn({1, 192, 9}) * 3 + 1;
    auto y = norm->forward(x);
    EXPECT_LT(y.mean(1).abs().max().item<float>(), 1e-5);
    // The epsilon under the root pulls the output variance slightly below 1, hence the ratio. The
    // divisor has to be 192: dividing by 191 in the layer would be about 0.5% off, some fifty
    // times the tolerance.
    auto var = x.var(1, /*unbiased=*/false);
    auto want = var / (var + 1e-5);
    EXPECT_TRUE(torch::allclose(y.var(1, false), want, 1e-4, 1e-5));
}

TEST(WNConv1d, RegistersWeightThenBias) {
    WNConv1d conv(6, 4, 3, 1, 1, 1, 2);
    auto params = conv->named_parameters();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].key(), "weight");
    // Output channels, input channels per group (6 / 2), kernel size.
    EXPECT_EQ(params[0].value().sizes(), (std::vector<int64_t>{4, 3, 3}));
    EXPECT_EQ(params[1].key(), "bias");
    EXPECT_EQ(params[1].value().sum().item<float>(), 0.0f);
}

TEST(BlocksParity, MatchesReference) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(11);
    {
        WNConv1d conv(8, 6, 5, 2, 3, 2, 2);
        // A new bias is zero, which would let a bias missing on one side go unnoticed.
        conv->bias.normal_();
        TensorMap in{{"in.x", torch::randn({1, 8, 23})}};
        // Paired by index with the values below, which must repeat the constructor arguments
        // above; a mismatch would have the reference compute another convolution.
        const char *keys[] = {"in", "out", "kernel", "stride", "padding", "dilation", "groups"};
        const int values[] = {8, 6, 5, 2, 3, 2, 2};
        for (int i = 0; i < 7; ++i) in[std::string("cfg.") + keys[i]] = scalar(values[i]);
        sable::test::add_parameters(in, *conv, "param.");
        auto out = sable::test::run_reference("blocks.conv1d", in);
        auto got = conv->forward(in["in.x"]);
        // Shapes are compared first because a difference of unequal shapes could broadcast. Here
        // 23 frames become (23 + 6 - 8 - 1) / 2 + 1 = 11.
        ASSERT_EQ(got.sizes(), out["y"].sizes());
        EXPECT_LT(sable::test::max_abs_diff(got, out["y"]), kTol);
    }
    {
        WNConvTranspose1d up(8, 4, 16, 8, 4);
        up->bias.normal_();
        TensorMap in{{"in.x", torch::randn({1, 8, 7})}, {"cfg.in", scalar(8)}, {"cfg.out", scalar(4)},
                     {"cfg.kernel", scalar(16)}, {"cfg.stride", scalar(8)}, {"cfg.padding", scalar(4)}};
        sable::test::add_parameters(in, *up, "param.");
        auto out = sable::test::run_reference("blocks.conv_transpose1d", in);
        EXPECT_LT(sable::test::max_abs_diff(up->forward(in["in.x"]), out["y"]), kTol);
    }
    {
        LayerNorm2 norm(16);
        norm->gamma.normal_();
        norm->beta.normal_();
        TensorMap in{{"in.x", torch::randn({1, 16, 5})}};
        sable::test::add_parameters(in, *norm, "param.");
        auto out = sable::test::run_reference("blocks.layer_norm2", in);
        EXPECT_LT(sable::test::max_abs_diff(norm->forward(in["in.x"]), out["y"]), kTol);
    }
}
