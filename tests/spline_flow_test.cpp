// The spline coupling flow and its bin search: identity tails, knots,
// monotonicity, invertibility, masking, and parity with the Python reference.
#include "model/spline_flow.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;
using sable::test::TensorMap;

namespace {

torch::Tensor mask_of(int64_t T, int64_t valid) {
    torch::Tensor m = torch::zeros({1, 1, T});
    m.narrow(2, 0, valid).fill_(1);
    return m;
}

torch::Tensor scalar(int64_t v) { return torch::tensor({v}, torch::kLong); }

// Trained-looking weights: norms off their identity values and a projection
// whose output makes bin widths, heights and knot slopes clearly uneven
// (slopes mostly within 0.1 to 3) without the near-flat bins whose inverse
// would magnify float rounding a thousandfold.
void randomize(ConvFlowImpl &flow) {
    torch::NoGradGuard no_grad;
    for (auto &p : flow.named_parameters()) {
        const std::string &k = p.key();
        if (k.find("gamma") != std::string::npos) p.value().copy_(1 + 0.2 * torch::randn_like(p.value()));
        if (k.find("beta") != std::string::npos) p.value().copy_(0.2 * torch::randn_like(p.value()));
    }
    flow.proj->weight.normal_(0, 0.03);
    flow.proj->bias.narrow(0, 0, 20).normal_(0, 8); // widths and heights, scaled by 1/√192 later
    flow.proj->bias.narrow(0, 20, 9).normal_(0, 1); // interior knot slopes
}

// Every frame gets the same spline: the projection ignores its input and
// emits its bias, so the parameters do not depend on x0 or the position.
void constant_spline(ConvFlowImpl &flow) {
    torch::NoGradGuard no_grad;
    flow.proj->weight.zero_();
    flow.proj->bias.copy_(torch::randn({29}) * 8);
}

TensorMap reference(ConvFlowImpl &flow, const torch::Tensor &x, const torch::Tensor &mask,
                    const torch::Tensor &g, bool reverse) {
    TensorMap in{{"in.x", x}, {"in.x_mask", mask}, {"in.g", g}, {"cfg.channels", scalar(2)},
                 {"cfg.filters", scalar(192)}, {"cfg.kernel", scalar(3)}, {"cfg.layers", scalar(3)},
                 {"cfg.bins", scalar(10)}, {"cfg.reverse", scalar(reverse)}};
    sable::test::add_parameters(in, flow, "param.");
    return sable::test::run_reference("spline_flow.conv_flow", in);
}

} // namespace

TEST(RqsSearchsorted, CountsKnotsAtOrBelow) {
    auto knots = torch::arange(-5, 6, torch::kFloat).unsqueeze(0).repeat({7, 1});
    const auto before = knots.clone();
    // Below the first knot gives -1; the top knot counts into the last bin;
    // just above the top (beyond its 1e-6 lift) gives 10.
    auto x = torch::tensor({-5.0f, -0.5f, 5.0f, -6.0f, 0.0f, 4.9999995f, 5.01f});
    auto idx = sable::detail::rqs_searchsorted_for_test(knots, x);
    EXPECT_EQ(idx.scalar_type(), torch::kLong);
    EXPECT_TRUE(torch::equal(idx, torch::tensor({0, 4, 9, -1, 5, 9, 10}, torch::kLong)));
    EXPECT_TRUE(torch::equal(knots, before));
}

TEST(RqsSearchsorted, MatchesReferenceOnRandomKnots) {
    torch::manual_seed(21);
    auto knots = std::get<0>(torch::sort(torch::rand({64, 11}) * 10 - 5, -1));
    auto x = torch::rand({64}) * 12 - 6;
    x.narrow(0, 0, 11).copy_(knots.narrow(0, 0, 11).diagonal()); // inputs exactly on knots
    auto out = sable::test::run_reference("spline_flow.search", {{"in.knots", knots}, {"in.x", x}});
    EXPECT_TRUE(torch::equal(sable::detail::rqs_searchsorted_for_test(knots, x), out["index"]));
}

TEST(ConvFlow, RegistersPreConvsProj) {
    ConvFlow flow(2, 192, 3, 3, 10);
    auto params = flow->named_parameters();
    ASSERT_EQ(params.size(), 2u + 24u + 2u);
    EXPECT_EQ(params[0].key(), "pre.weight");
    EXPECT_EQ(params[0].value().sizes(), (std::vector<int64_t>{192, 1, 1}));
    EXPECT_EQ(params[2].key(), "convs.convs_sep.0.weight");
    EXPECT_EQ(params[26].key(), "proj.weight");
    EXPECT_EQ(params[26].value().sizes(), (std::vector<int64_t>{29, 192, 1}));
    EXPECT_EQ(params[27].key(), "proj.bias");
    EXPECT_EQ(params[26].value().abs().sum().item<float>() + params[27].value().abs().sum().item<float>(), 0.0f);
}

// Tails, the untouched first half and masking, in both directions.
TEST(ConvFlow, IdentityTailsAndMasking) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(22);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    const int64_t T = 12, valid = 9;
    auto mask = mask_of(T, valid);
    auto g = torch::randn({1, 192, T});
    auto x = torch::randn({1, 2, T});
    x[0][1] = torch::tensor({-5.5f, 7.0f, -100.0f, 5.0001f, 0.3f, -5.0f, 5.0f, 2.0f, -1.0f, 1.0f, 9.0f, -9.0f});
    for (bool reverse : {true, false}) {
        auto y = flow->forward(x, mask, reverse, g);
        EXPECT_TRUE(torch::equal(y[0][0], x[0][0] * mask[0][0])) << reverse;
        for (int t : {0, 1, 2, 3}) EXPECT_EQ(y[0][1][t].item<float>(), x[0][1][t].item<float>());
        // The bounds themselves belong to the spline and map onto themselves.
        EXPECT_NEAR(y[0][1][5].item<float>(), -5.0f, 2e-6);
        EXPECT_NEAR(y[0][1][6].item<float>(), 5.0f, 2e-6);
        EXPECT_EQ(y.narrow(2, valid, T - valid).abs().max().item<float>(), 0.0f);
    }
    // Nothing inside the bound: the result is the masked input.
    auto far = torch::randn({1, 2, T});
    far[0][1] = torch::linspace(6, 30, T) * torch::tensor({1.0f, -1.0f}).repeat({T / 2});
    EXPECT_TRUE(torch::equal(flow->forward(far, mask, true, g), far * mask));
}

TEST(ConvFlow, MonotoneAndBoundedInBothDirections) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(23);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    constant_spline(*flow);
    const int64_t T = 801;
    auto x = torch::randn({1, 2, T});
    x[0][1] = torch::linspace(-6, 6, T);
    const auto inside = (x[0][1] >= -5) & (x[0][1] <= 5);
    for (bool reverse : {true, false}) {
        auto y = flow->forward(x, torch::ones({1, 1, T}), reverse, torch::randn({1, 192, T}))[0][1];
        EXPECT_GT((y.narrow(0, 1, T - 1) - y.narrow(0, 0, T - 1)).min().item<float>(), 0.0f) << reverse;
        EXPECT_LE(y.masked_select(inside).abs().max().item<float>(), 5.0f) << reverse;
    }
}

TEST(ConvFlow, ForwardThenReverseRestoresInput) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(24);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    const int64_t T = 300;
    auto mask = mask_of(T, 280);
    auto g = torch::randn({1, 192, T});
    auto x = torch::randn({1, 2, T}) * 3;
    auto back = flow->forward(flow->forward(x, mask, false, g), mask, true, g);
    // Knot slopes here stay above about 0.1, so the inverse magnifies the
    // forward map's float rounding (values up to 5, ulp 5e-7) at most tenfold;
    // a wrong bin or formula is off by far more.
    EXPECT_LT(sable::test::max_abs_diff(back, x * mask), 2e-5);
}

// Knots from the reference: in the forward direction width knot k goes to
// height knot k, in reverse height knot k goes to width knot k.
TEST(ConvFlow, KnotsMapToKnots) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(25);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    const int64_t T = 11;
    auto mask = torch::ones({1, 1, T});
    auto g = torch::randn({1, 192, T});
    auto x = torch::randn({1, 2, T});
    auto ref = reference(*flow, x, mask, g, true);
    const auto cw = ref["width_knots"], ch = ref["height_knots"]; // [T, 11]
    for (bool reverse : {false, true}) {
        const auto &from = reverse ? ch : cw, &to = reverse ? cw : ch;
        x[0][1] = from.diagonal(); // frame t sits on its own knot t
        auto y = flow->forward(x, mask, reverse, g)[0][1];
        // Knots are sums of ten float terms; the spline reproduces its end
        // points to a few float roundings of values up to 5.
        EXPECT_LT(sable::test::max_abs_diff(y, to.diagonal()), 5e-6) << reverse;
    }
}

TEST(ConvFlow, RowPathMatchesPlainPath) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(27);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    // Two padded rows; the second half sweeps past both tails.
    const int64_t T = 60;
    auto mask = torch::cat({mask_of(T, T), mask_of(T, 41)});
    auto g = torch::randn({2, 192, T});
    auto x = torch::randn({2, 2, T});
    x.select(1, 1).copy_(torch::linspace(-6, 6, T).expand({2, T}));
    for (bool reverse : {true, false}) {
        auto want = flow->forward_plain(x, mask, reverse, g);
        auto got = flow->forward(x, mask, reverse, g);
        // The same float operations but for the summation order of the
        // convolutions and the vectorised softplus: measured differences
        // stay below 2.2e-6 on values up to 6; the bound as against the
        // reference.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 1e-5) << reverse;
    }
}

TEST(ConvFlowParity, MatchesReference) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(26);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    const int64_t T = 40, valid = 34;
    auto mask = mask_of(T, valid);
    auto g = torch::randn({1, 192, T});
    auto x = torch::randn({1, 2, T});
    x[0][1] = torch::linspace(-7, 7, T);
    x[0][1][3] = -5.0f;
    x[0][1][36] = 5.0f;
    x[0][1][20] = 5.0f;
    x[0][1][21] = -5.0f;
    // Spline parameters depend only on x0, so the knots of a first run let the
    // second put frames 5..15 exactly on interior knots.
    auto knots = reference(*flow, x, mask, g, true);
    for (bool reverse : {true, false}) {
        const auto &k = knots[reverse ? "height_knots" : "width_knots"];
        auto xr = x.clone();
        for (int64_t t = 5; t < 15; ++t) xr[0][1][t] = k[t][t - 4];
        auto out = reference(*flow, xr, mask, g, reverse);
        // Same float32 operations on both sides; the convolutions' summation
        // order may differ, and the spline turns that into a few float
        // roundings on values up to 7. The row path and the plain one.
        for (const auto &got : {flow->forward(xr, mask, reverse, g), flow->forward_plain(xr, mask, reverse, g)})
            EXPECT_LT(sable::test::max_abs_diff(got, out["y"]), 1e-5) << reverse;
    }
}

// With gradients on, a prepared flow runs its plain path and the spline
// stays on libtorch's graph: the derivative of each output with respect to
// its own input matches a central difference of the map, and is exactly 1
// on the identity tails.
TEST(ConvFlow, PlainPathIsDifferentiable) {
    torch::manual_seed(28);
    ConvFlow flow(2, 192, 3, 3, 10);
    randomize(*flow);
    flow->prepare();
    const int64_t T = 49;
    const auto mask = torch::ones({1, 1, T});
    const auto g = torch::randn({1, 192, T});
    auto x = torch::randn({1, 2, T});
    x.select(1, 1).copy_(torch::linspace(-6, 6, T));
    for (bool reverse : {true, false}) {
        const auto xg = x.clone().requires_grad_(true);
        flow->forward(xg, mask, reverse, g).select(1, 1).sum().backward();
        const auto grad = xg.grad().select(1, 1)[0];

        torch::NoGradGuard no_grad;
        constexpr float kStep = 2e-3f;
        auto up = x.clone(), down = x.clone();
        up.select(1, 1).add_(kStep);
        down.select(1, 1).sub_(kStep);
        // Each output reads its own input and x0 only, so one shift of the
        // whole row differentiates every element at once.
        const auto slope = ((flow->forward(up, mask, reverse, g) - flow->forward(down, mask, reverse, g))
                                .select(1, 1)[0] /
                            (2 * kStep));
        for (int64_t t = 0; t < T; ++t) {
            const float at = x[0][1][t].item<float>(), want = slope[t].item<float>(), got = grad[t].item<float>();
            if (std::fabs(at) > 5.0f + kStep) {
                EXPECT_EQ(got, 1.0f) << reverse << " t=" << t;
            } else if (std::fabs(std::fabs(at) - 5.0f) > kStep) {
                EXPECT_NEAR(got, want, 1e-2 * std::max(1.0f, std::fabs(want))) << reverse << " t=" << t;
            }
            EXPECT_GT(got, 0.0f) << reverse << " t=" << t; // monotone
        }
    }
}
