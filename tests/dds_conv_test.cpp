// The depthwise-separable residual stack: masking, conditioning, length, and
// parity with the Python reference.
#include "model/dds_conv.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;
using sable::test::TensorMap;

namespace {

// [1, 1, T] mask with the first `valid` frames set.
torch::Tensor mask_of(int64_t T, int64_t valid) {
    torch::Tensor m = torch::zeros({1, 1, T});
    // narrow returns a view, so filling it writes into m. valid may equal T but not exceed it.
    m.narrow(2, 0, valid).fill_(1);
    return m;
}

// Norms away from their identity initial values so that gamma and beta matter.
void randomize_norms(torch::nn::Module &m) {
    // Parameters require gradients, and autograd rejects in-place writes to such leaves unless
    // recording is off.
    torch::NoGradGuard no_grad;
    for (auto &p : m.named_parameters()) {
        // Matches on parameter names, so the convolution weights keep their initial values. Gamma
        // is spread around 1 and beta around 0, each with deviation 0.2, which keeps outputs at a
        // moderate scale.
        if (p.key().find("gamma") != std::string::npos) p.value().copy_(1 + 0.2 * torch::randn_like(p.value()));
        if (p.key().find("beta") != std::string::npos) p.value().copy_(0.2 * torch::randn_like(p.value()));
    }
}

torch::Tensor scalar(int64_t v) { return torch::tensor({v}, torch::kLong); }

} // namespace

TEST(DDSConv, RegistersListsLayerByLayer) {
    DDSConv stack(192, 3, 3);
    struct Row {
        const char *list, *first, *second;
        std::vector<int64_t> first_shape;
    };
    // The expected order is list, then layer, then the two parameters: convs_sep.0.weight,
    // convs_sep.0.bias, convs_sep.1.weight and so on, 4 x 3 x 2 = 24 entries. The middle 1 in the
    // convs_sep shape means each filter sees a single channel, while convs_1x1 mixes all 192.
    const Row rows[] = {{"convs_sep", "weight", "bias", {192, 1, 3}},
                        {"convs_1x1", "weight", "bias", {192, 192, 1}},
                        {"norms_1", "gamma", "beta", {192}},
                        {"norms_2", "gamma", "beta", {192}}};
    std::vector<std::pair<std::string, std::vector<int64_t>>> want;
    for (const Row &r : rows)
        for (int i = 0; i < 3; ++i) {
            const std::string base = std::string(r.list) + "." + std::to_string(i) + ".";
            want.push_back({base + r.first, r.first_shape});
            want.push_back({base + r.second, {192}});
        }
    auto params = stack->named_parameters();
    // Stops the test on a count mismatch, since the loop indexes both lists by position.
    ASSERT_EQ(params.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(params[i].key(), want[i].first);
        EXPECT_EQ(params[i].value().sizes(), want[i].second) << want[i].first;
    }
}

TEST(DDSConv, NoLayersAddsConditioningAndMasks) {
    torch::NoGradGuard no_grad;
    DDSConv stack(4, 3, 0);
    stack->prepare();
    auto x = torch::randn({1, 4, 6}), g = torch::randn({1, 4, 6}), m = mask_of(6, 4);
    // With no layers, only the sum and the mask remain, so exact equality holds. Conditioning is
    // added before masking and must not leak into the two masked frames.
    EXPECT_TRUE(torch::equal(stack->forward(x, m, g), (x + g) * m));
    EXPECT_TRUE(torch::equal(stack->forward(x, m, torch::Tensor()), x * m));
}

TEST(DDSConv, KeepsLengthAndZeroesMaskedFrames) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(3);
    DDSConv stack(8, 3, 3);
    randomize_norms(*stack);
    // The tests keep one order: settle the parameters, call prepare, then run forward.
    stack->prepare();
    const int64_t cases[][2] = {{1, 1}, {5, 3}, {40, 29}}; // T, valid frames
    for (const auto &c : cases) {
        auto y = stack->forward(torch::randn({1, 8, c[0]}), mask_of(c[0], c[1]), torch::randn({1, 8, c[0]}));
        ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, 8, c[0]}));
        // The guard skips the case without padding, where max over an empty slice would throw.
        if (c[1] < c[0]) EXPECT_EQ(y.narrow(2, c[1], c[0] - c[1]).abs().max().item<float>(), 0.0f);
        // Uses the smallest magnitude, so a single valid value wrongly zeroed fails the test; the
        // fixed seed keeps the outcome repeatable.
        EXPECT_GT(y.narrow(2, 0, c[1]).abs().min().item<float>(), 0.0f);
    }
}

TEST(DDSConv, UndefinedConditioningEqualsZeros) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(4);
    DDSConv stack(8, 3, 3);
    randomize_norms(*stack);
    stack->prepare();
    auto x = torch::randn({1, 8, 12}), m = mask_of(12, 10);
    // Exact equality is fair because adding zeros leaves x unchanged, so both calls feed the same
    // values into the layers.
    EXPECT_TRUE(torch::equal(stack->forward(x, m, torch::Tensor()), stack->forward(x, m, torch::zeros_like(x))));
}

TEST(DDSConv, MaskedInputsDoNotReachValidFrames) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(5);
    DDSConv stack(8, 3, 3);
    randomize_norms(*stack);
    stack->prepare();
    auto x = torch::randn({1, 8, 30}), m = mask_of(30, 20);
    auto noisy = x.clone();
    // Scales frames 20 to 29 of the clone only, leaving x intact. Without masking ahead of the
    // convolutions, a width-3 kernel centred on frame 19 would already pick up frame 20.
    noisy.narrow(2, 20, 10).mul_(1000);
    auto a = stack->forward(x, m, torch::Tensor()), b = stack->forward(noisy, m, torch::Tensor());
    EXPECT_TRUE(torch::equal(a, b));
}

TEST(DDSConv, RowPathMatchesPlainPath) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(6);
    DDSConv stack(192, 3, 3);
    randomize_norms(*stack);
    stack->prepare();
    // Two padded rows, one long enough for several blocks, with and
    // without conditioning.
    auto x = torch::randn({2, 192, 80});
    // Joined along the batch axis into [2, 1, 80]: the first row is fully valid and the second
    // ends after 23 frames, so each row must follow its own mask.
    auto m = torch::cat({mask_of(80, 80), mask_of(80, 23)});
    for (bool with_g : {false, true}) {
        // An undefined tensor stands for no conditioning.
        auto g = with_g ? torch::randn({2, 192, 80}) : torch::Tensor();
        auto want = stack->forward_plain(x, m, g);
        auto got = stack->forward(x, m, g);
        // Products and norms summed in another order: measured differences
        // stay below 4e-6 on outputs of a few units; the bound as against
        // the reference.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 1e-5) << with_g;
    }
}

TEST(DDSConvParity, MatchesReference) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(12);
    // The residual sums stay within a few units; float32 convolutions and
    // norms over 192 channels differ only by summation order, well below 1e-5.
    constexpr double kTol = 1e-5;
    DDSConv stack(192, 3, 3);
    randomize_norms(*stack);
    stack->prepare();
    for (bool with_g : {false, true}) {
        TensorMap in{{"in.x", torch::randn({1, 192, 37})}, {"in.x_mask", mask_of(37, 31)},
                     {"cfg.channels", scalar(192)}, {"cfg.kernel", scalar(3)}, {"cfg.layers", scalar(3)}};
        torch::Tensor g;
        // Sets the map entry and the local tensor together, so both sides get the same
        // conditioning. Otherwise the key is absent and g stays undefined. The map is rebuilt on
        // each pass, so no entry carries over.
        if (with_g) in["in.g"] = g = torch::randn({1, 192, 37});
        sable::test::add_parameters(in, *stack, "param.");
        // One reference run serves both paths, which are therefore held to the same output.
        auto out = sable::test::run_reference("dds_conv.run", in);
        // The row path and the plain one.
        for (const auto &got : {stack->forward(in["in.x"], in["in.x_mask"], g),
                                stack->forward_plain(in["in.x"], in["in.x_mask"], g)}) {
            ASSERT_EQ(got.sizes(), out["y"].sizes());
            EXPECT_LT(sable::test::max_abs_diff(got, out["y"]), kTol) << "with g " << with_g;
        }
    }
}
