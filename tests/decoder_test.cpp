// The waveform decoder: 512 samples per latent frame, the averaging of the
// residual blocks, parameter order, and parity with the Python reference.
#include "model/decoder.h"
#include "random_archive.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;
using sable::test::TensorMap;

namespace {

// Output of the decoder with every residual block removed (each block then
// passes its input through, so the mean of three is that input).
torch::Tensor decode_without_blocks(DecoderImpl &dec, torch::Tensor x) {
    x = dec.conv_pre->forward(x);
    for (size_t i = 0; i < 4; ++i)
        x = dec.ups->at<WNConvTranspose1dImpl>(i).forward(torch::leaky_relu(x, 0.1));
    return torch::tanh(dec.conv_post->forward(torch::leaky_relu(x, 0.01)));
}

} // namespace

TEST(ResBlock, MatchesReference) {
    torch::NoGradGuard no_grad;
    for (int k : {3, 7, 11}) {
        ResBlock block(8, k, std::vector<int>{1, 3, 5});
        randomize_parameters(*block, uint64_t(k));
        TensorMap in{{"in.x", torch::randn({1, 8, 29})}};
        sable::test::add_parameters(in, *block, "param.");
        auto want = sable::test::run_reference("decoder.resblock_entry", in)["y"];
        auto got = block->forward(in["in.x"]);
        ASSERT_EQ(got.sizes(), want.sizes());
        // Six chained convolutions of at most 88 products each on values of
        // order one: float32 summation-order differences stay below 1e-5.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 1e-5) << k;
        EXPECT_GT(sable::test::max_abs_diff(got, in["in.x"]), 1e-2) << k;
    }
}

TEST(ResBlock, ConvolutionGeometry) {
    ResBlock block(4, 7, std::vector<int>{1, 3, 5});
    const int dilations[] = {1, 3, 5};
    for (size_t n = 0; n < 3; ++n) {
        auto &c1 = block->convs1->at<WNConv1dImpl>(n);
        auto &c2 = block->convs2->at<WNConv1dImpl>(n);
        EXPECT_EQ(c1.dilation, dilations[n]);
        EXPECT_EQ(c1.padding, 3 * dilations[n]);
        EXPECT_EQ(c2.dilation, 1);
        EXPECT_EQ(c2.padding, 3);
    }
}

TEST(Decoder, ParametersInRegistrationOrder) {
    Decoder dec;
    const auto params = dec->named_parameters();
    // conv_pre (2) + ups (4 x 2) + resblocks (12 x 3 dilations x 2 lists x 2) + conv_post (1)
    ASSERT_EQ(params.size(), 2u + 8u + 144u + 1u);
    EXPECT_EQ(params[0].key(), "conv_pre.weight");
    EXPECT_EQ(params[0].value().sizes(), (std::vector<int64_t>{1024, 192, 7}));
    EXPECT_EQ(params[2].key(), "ups.0.weight");
    EXPECT_EQ(params[2].value().sizes(), (std::vector<int64_t>{1024, 512, 16}));
    EXPECT_EQ(params[8].key(), "ups.3.weight");
    EXPECT_EQ(params[8].value().sizes(), (std::vector<int64_t>{128, 64, 4}));
    EXPECT_EQ(params[10].key(), "resblocks.0.convs1.0.weight");
    EXPECT_EQ(params[10].value().sizes(), (std::vector<int64_t>{512, 512, 3}));
    EXPECT_EQ(params[22].key(), "resblocks.1.convs1.0.weight");
    EXPECT_EQ(params[22].value().sizes(), (std::vector<int64_t>{512, 512, 7}));
    EXPECT_EQ(params[153].key(), "resblocks.11.convs2.2.bias");
    EXPECT_EQ(params[153].value().sizes(), (std::vector<int64_t>{64}));
    // conv_post has no bias.
    EXPECT_EQ(params[154].key(), "conv_post.weight");
    EXPECT_EQ(params[154].value().sizes(), (std::vector<int64_t>{1, 64, 7}));
    EXPECT_EQ(UP_RATES[0] * UP_RATES[1] * UP_RATES[2] * UP_RATES[3], 512);
}

TEST(Decoder, GivesFiveHundredTwelveSamplesPerFrameInRange) {
    torch::NoGradGuard no_grad;
    Decoder dec;
    randomize_parameters(*dec, 1);
    for (int64_t t : {1, 3}) {
        auto y = dec->forward(torch::randn({1, 192, t}));
        ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 1, 512 * t}));
        EXPECT_LE(y.abs().max().item<float>(), 1.0f);
        EXPECT_GT(y.std().item<float>(), 1e-3); // not silent
    }
    // Zero into conv_post (no bias) gives silence.
    EXPECT_EQ(torch::tanh(dec->conv_post->forward(torch::zeros({1, 64, 40}))).abs().max().item<float>(), 0.0f);
}

TEST(Decoder, ResidualBlocksAreAveraged) {
    torch::NoGradGuard no_grad;
    Decoder dec;
    randomize_parameters(*dec, 2);
    for (auto &p : dec->resblocks->named_parameters()) p.value().zero_();
    auto x = torch::randn({1, 192, 2});
    // With zeroed blocks each returns its input: the mean is the input, a sum
    // would triple it at every stage.
    auto want = decode_without_blocks(*dec, x);
    auto got = dec->forward(x);
    EXPECT_LT(sable::test::max_abs_diff(got, want), 1e-6);
    EXPECT_GT(want.abs().max().item<float>(), 1e-2);
}

TEST(Decoder, MatchesReference) {
    torch::NoGradGuard no_grad;
    Decoder dec;
    randomize_parameters(*dec, 3);
    TensorMap in{{"in.x", torch::randn({1, 192, 2})}};
    sable::test::add_parameters(in, *dec, "param.");
    auto want = sable::test::run_reference("decoder.decoder_entry", in)["y"];
    auto got = dec->forward(in["in.x"]);
    ASSERT_EQ(got.sizes(), want.sizes());
    // Four upsampling stages of 1024-to-64-channel convolutions: float32
    // summation-order noise stays near 1e-6 of the unit-range output.
    EXPECT_LT(sable::test::max_abs_diff(got, want), 2e-5);
    EXPECT_GT(sable::test::snr_db(got, want), 80.0);
    // The prepared fast path holds the same bound.
    dec->prepare();
    auto fast = dec->forward(in["in.x"]);
    EXPECT_LT(sable::test::max_abs_diff(fast, want), 2e-5);
    EXPECT_GT(sable::test::snr_db(fast, want), 80.0);
}
