// The residual coupling flow: the WaveNet stack, the mean-only coupling layer
// in both directions, and the four-layer inverse pass, against the Python
// reference and through the invariants that make the flow invertible.
#include "model/coupling_flow.h"
#include "random_archive.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;
using sable::test::TensorMap;

namespace {

torch::Tensor scalar(int64_t v) { return torch::tensor({v}, torch::kLong); }

// [1, 1, T] mask with the last `padded` frames off.
torch::Tensor mask_of(int64_t t, int64_t padded) {
    auto m = torch::ones({1, 1, t});
    if (padded) m.narrow(2, t - padded, padded).zero_();
    return m;
}

// float32 convolutions of up to 2112 products per output, chained through
// eight gated layers; summation order may differ between the two sides, so
// the bound sits a few hundred ulps above the values' magnitude (~1).
constexpr double kTol = 2e-5;

} // namespace

TEST(WaveNet, MatchesReference) {
    torch::NoGradGuard no_grad;
    struct Case { int hidden, kernel, rate, layers; int64_t t, padded; };
    const Case cases[] = {{8, 5, 2, 3, 13, 3}, {6, 3, 1, 1, 7, 0}, {4, 11, 1, 2, 1, 0}};
    for (const Case &c : cases) {
        WaveNet net(c.hidden, c.kernel, c.rate, c.layers);
        randomize_parameters(*net, 7);
        TensorMap in{{"in.x", torch::randn({1, c.hidden, c.t})}, {"in.mask", mask_of(c.t, c.padded)},
                     {"cfg.dilation_rate", scalar(c.rate)}};
        sable::test::add_parameters(in, *net, "param.");
        auto want = sable::test::run_reference("coupling_flow.wavenet_entry", in)["y"];
        auto got = net->forward(in["in.x"], in["in.mask"]);
        ASSERT_EQ(got.sizes(), want.sizes());
        EXPECT_LT(sable::test::max_abs_diff(got, want), kTol) << c.hidden << "/" << c.layers;
        EXPECT_GT(want.abs().max().item<float>(), 1e-2) << "reference output is trivially small";
        if (c.padded) EXPECT_EQ(got.narrow(2, c.t - c.padded, c.padded).abs().max().item<float>(), 0.0f);
    }
}

TEST(WaveNet, SingleLayerIsItsOwnLast) {
    torch::NoGradGuard no_grad;
    WaveNet net(6, 3, 1, 1);
    randomize_parameters(*net, 3);
    auto &in_layer = net->in_layers->at<WNConv1dImpl>(0);
    auto &res_skip = net->res_skip_layers->at<WNConv1dImpl>(0);
    EXPECT_EQ(res_skip.weight.size(0), 6); // H, not 2H, for the last layer
    auto x = torch::randn({1, 6, 9});
    auto mask = mask_of(9, 2);
    auto h = in_layer.forward(x).chunk(2, 1);
    auto want = res_skip.forward(torch::tanh(h[0]) * torch::sigmoid(h[1])) * mask;
    EXPECT_TRUE(torch::equal(net->forward(x, mask), want));
}

TEST(WaveNet, LayerGeometry) {
    WaveNet net(4, 5, 2, 4);
    for (int i = 0; i < 4; ++i) {
        auto &conv = net->in_layers->at<WNConv1dImpl>(size_t(i));
        EXPECT_EQ(conv.dilation, 1 << i);
        EXPECT_EQ(conv.padding, 2 * (1 << i));
        EXPECT_EQ(net->res_skip_layers->at<WNConv1dImpl>(size_t(i)).weight.size(0), i < 3 ? 8 : 4);
    }
}

TEST(ResidualCouplingLayer, MatchesReferenceBothWays) {
    torch::NoGradGuard no_grad;
    ResidualCouplingLayer layer(8, 6, 5, 2, 3);
    randomize_parameters(*layer, 5);
    TensorMap in{{"in.x", torch::randn({1, 8, 11})}, {"in.mask", mask_of(11, 4)},
                 {"cfg.dilation_rate", scalar(2)}};
    sable::test::add_parameters(in, *layer, "param.");
    auto out = sable::test::run_reference("coupling_flow.coupling_entry", in);
    auto fwd = layer->forward(in["in.x"], in["in.mask"], false, torch::Tensor());
    auto rev = layer->forward(in["in.x"], in["in.mask"], true, torch::Tensor());
    EXPECT_LT(sable::test::max_abs_diff(fwd, out["forward"]), kTol);
    EXPECT_LT(sable::test::max_abs_diff(rev, out["reverse"]), kTol);
    // The layer really shifts: a zero shift would make this test vacuous.
    EXPECT_GT(sable::test::max_abs_diff(fwd, rev), 1e-2);
}

TEST(ResidualCouplingLayer, ZeroPostIsIdentityOnValidFrames) {
    torch::NoGradGuard no_grad;
    ResidualCouplingLayer layer(8, 6, 3, 1, 2);
    randomize_parameters(*layer, 2);
    layer->post->weight.zero_();
    layer->post->bias.zero_();
    auto x = torch::randn({1, 8, 10});
    auto mask = mask_of(10, 3);
    for (bool reverse : {false, true}) {
        auto y = layer->forward(x, mask, reverse, torch::Tensor());
        EXPECT_TRUE(torch::equal(y.narrow(1, 0, 4), x.narrow(1, 0, 4))) << reverse;
        EXPECT_TRUE(torch::equal(y.narrow(1, 4, 4), x.narrow(1, 4, 4) * mask)) << reverse;
    }
}

TEST(ResidualCouplingLayer, FreshLayerHasZeroPost) {
    ResidualCouplingLayer layer(8, 6, 3, 1, 2);
    EXPECT_EQ(layer->post->weight.abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(layer->post->bias.abs().sum().item<float>(), 0.0f);
}

TEST(ResidualCouplingLayer, ReverseUndoesForward) {
    torch::NoGradGuard no_grad;
    ResidualCouplingLayer layer(8, 6, 5, 1, 3);
    randomize_parameters(*layer, 9);
    auto x = torch::randn({1, 8, 12});
    auto mask = mask_of(12, 5);
    auto y = layer->forward(x, mask, false, torch::Tensor());
    auto back = layer->forward(y, mask, true, torch::Tensor());
    EXPECT_TRUE(torch::equal(back.narrow(1, 0, 4), x.narrow(1, 0, 4)));
    EXPECT_LT(sable::test::max_abs_diff(back.narrow(1, 4, 4), x.narrow(1, 4, 4) * mask), 1e-5);
    EXPECT_EQ(back.narrow(1, 4, 4).narrow(2, 7, 5).abs().max().item<float>(), 0.0f);
}

TEST(Flow, RegistersFourLayersOf192Channels) {
    Flow flow;
    ASSERT_EQ(flow->flows->size(), 4u);
    const auto params = flow->named_parameters();
    EXPECT_EQ(params[0].key(), "flows.0.pre.weight");
    EXPECT_EQ(params[0].value().sizes(), (std::vector<int64_t>{192, 96, 1}));
    EXPECT_EQ(flow->layer(3).enc->in_layers->at<WNConv1dImpl>(7).weight.sizes(),
              (std::vector<int64_t>{384, 192, 11}));
    EXPECT_EQ(flow->layer(3).enc->in_layers->at<WNConv1dImpl>(7).padding, 5);
}

TEST(Flow, ZeroPostInverseReturnsMaskedInput) {
    torch::NoGradGuard no_grad;
    Flow flow;
    randomize_parameters(*flow, 4);
    for (int i = 0; i < 4; ++i) {
        flow->layer(i).post->weight.zero_();
        flow->layer(i).post->bias.zero_();
    }
    for (int64_t t : {1, 9}) {
        auto z = torch::randn({1, 192, t});
        auto mask = mask_of(t, t > 1 ? 3 : 0);
        EXPECT_TRUE(torch::equal(flow->inverse(z, mask), z * mask)) << t;
    }
}

TEST(Flow, InverseMatchesReference) {
    torch::NoGradGuard no_grad;
    Flow flow;
    randomize_parameters(*flow, 6);
    TensorMap in{{"in.z", torch::randn({1, 192, 6})}, {"in.mask", mask_of(6, 2)}};
    sable::test::add_parameters(in, *flow, "param.");
    auto want = sable::test::run_reference("coupling_flow.flow_inverse_entry", in)["y"];
    auto got = flow->inverse(in["in.z"], in["in.mask"]);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT(sable::test::max_abs_diff(got, want), kTol);
    EXPECT_GT(sable::test::max_abs_diff(got, in["in.z"] * in["in.mask"]), 1e-2);
}

TEST(WaveNet, ReachSumsTheDilatedRadii) {
    struct Case { int kernel, rate, layers, reach; };
    // radius d (k - 1) / 2 per layer with d = rate^i: 5 x 8; 1 + 2 + 4; 2 x 3.
    const Case cases[] = {{11, 1, 8, 40}, {3, 2, 3, 7}, {5, 1, 3, 6}};
    for (const Case &c : cases) EXPECT_EQ(WaveNet(4, c.kernel, c.rate, c.layers)->reach_frames(), c.reach);
}

TEST(WaveNet, RangeMatchesWholeForward) {
    torch::NoGradGuard no_grad;
    WaveNet net(6, 3, 2, 3); // reach 7
    randomize_parameters(*net, 5);
    const int64_t t = 30;
    const auto x = torch::randn({1, 6, t});
    const auto mask = mask_of(t, 4);
    const auto whole = net->forward(x, mask);
    const std::pair<int64_t, int64_t> ranges[] = {{0, 1}, {12, 13}, {29, 30}, {5, 25}, {0, t}};
    for (const auto &[lo, hi] : ranges) {
        // Given exactly the wanted frames' reach, clipped to the sequence.
        const int64_t from = std::max<int64_t>(0, lo - 7), to = std::min(t, hi + 7);
        const auto got = net->forward_range(x.narrow(2, from, to - from), mask.narrow(2, from, to - from),
                                            from, t, lo, hi);
        ASSERT_EQ(got.size(2), hi - lo);
        EXPECT_LT(sable::test::max_abs_diff(got, whole.narrow(2, lo, hi - lo)), kTol) << lo;
    }
    EXPECT_THROW(net->forward_range(x.narrow(2, 6, 14), mask.narrow(2, 6, 14), 6, t, 12, 13),
                 std::invalid_argument);
}

TEST(InverseFlowStream, PiecesMatchWholeInverse) {
    torch::NoGradGuard no_grad;
    Flow flow;
    randomize_parameters(*flow, 6);
    // Long enough (the four layers reach 160 frames) that pieces are cut
    // inside the sequence on both sides; the last frames are masked off.
    const int64_t t = 230;
    const auto z = torch::randn({1, 192, t});
    const auto mask = mask_of(t, 6);
    const auto whole = flow->inverse(z, mask);
    ASSERT_GT(sable::test::max_abs_diff(whole, z * mask), 1e-2); // the flow really changes z

    InverseFlowStream stream(*flow, z, mask);
    EXPECT_EQ(stream.frames(), t);
    EXPECT_EQ(stream.ready(), 0);
    // Piece ends in order, including a request behind what is ready (no
    // work) and one past the end (clipped).
    struct Step { int64_t hi, ready; };
    const Step steps[] = {{1, 1}, {2, 2}, {45, 45}, {30, 45}, {131, 131}, {1000, t}};
    for (const Step &s : steps) {
        const torch::Tensor &got = stream.advance(s.hi);
        ASSERT_EQ(stream.ready(), s.ready) << s.hi;
        ASSERT_EQ(got.sizes(), whole.sizes());
        // The same layers on shorter pieces: only the convolutions' rounding
        // differs, as between any two lengths (kTol, above).
        EXPECT_LT(sable::test::max_abs_diff(got.narrow(2, 0, s.ready), whole.narrow(2, 0, s.ready)), kTol)
            << s.hi;
    }
}

TEST(InverseFlowStream, FirstPieceRunsAStepWholeWhenItsPieceCostsHalfAsMuch) {
    // One frame of output needs 1 + 40 (s + 1) frames of the steps before
    // it; on 230 frames, the first step's piece (121 frames and the reach
    // of its stack's later layers) would cost more than half of the whole
    // sequence, so it runs all of it; the second step's (81 frames) not. On
    // 1000 frames none does.
    torch::NoGradGuard no_grad;
    Flow flow;
    randomize_parameters(*flow, 6);
    struct Case {
        int64_t frames;
        std::vector<int64_t> ready;
    };
    for (const Case &c : {Case{230, {230, 81, 41, 1}}, Case{1000, {121, 81, 41, 1}}}) {
        const auto z = torch::randn({1, 192, c.frames});
        InverseFlowStream stream(*flow, z, mask_of(c.frames, 0));
        stream.advance(1);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(stream.step_ready(s), c.ready[size_t(s)]) << c.frames << " " << s;
        // The next piece starts each step where it stopped.
        stream.advance(c.frames);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(stream.step_ready(s), c.frames);
    }
}
