// The relative-position transformer: parity with the Python reference, and
// padding that neither shows in the output nor leaks into valid steps.
#include "model/transformer.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;
using sable::test::TensorMap;

namespace {

torch::Tensor scalar(int64_t v) { return torch::tensor({v}, torch::kLong); }

torch::Tensor length_mask(const std::vector<int64_t> &lengths, int64_t t) {
    auto steps = torch::arange(t).unsqueeze(0);
    return (steps < torch::tensor(lengths).unsqueeze(1)).to(torch::kFloat).unsqueeze(1);
}

// A small stack with every parameter random, the norms included.
RelPosTransformer make_stack() {
    RelPosTransformer stack(32, 64, 2, 3, 3);
    torch::NoGradGuard no_grad;
    for (auto &p : stack->named_parameters()) {
        const auto &name = p.key();
        if (name.find("gamma") != std::string::npos) p.value().uniform_(0.5, 1.5);
        if (name.find("beta") != std::string::npos) p.value().normal_(0.0, 0.2);
    }
    return stack;
}

} // namespace

TEST(RelPosTransformer, MatchesReference) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(7);
    RelPosTransformer stack = make_stack();
    // T = 1, inside the attention window, and beyond it with padded rows.
    const std::vector<int64_t> cases[] = {{1}, {4, 3}, {12, 8}, {30}};
    TensorMap in{{"cfg.hidden", scalar(32)}, {"cfg.filter", scalar(64)}, {"cfg.heads", scalar(2)},
                 {"cfg.layers", scalar(3)}, {"cfg.kernel", scalar(3)}};
    sable::test::add_parameters(in, *stack, "param.");
    for (size_t n = 0; n < std::size(cases); ++n) {
        const int64_t t = cases[n][0], batch = int64_t(cases[n].size());
        in["in." + std::to_string(n) + ".x"] = torch::randn({batch, 32, t});
        in["in." + std::to_string(n) + ".x_mask"] = length_mask(cases[n], t);
    }
    auto out = sable::test::run_reference("transformer.forward", in);
    // The plain path, then the row path once prepared.
    for (bool prepared : {false, true}) {
        if (prepared) stack->prepare();
        for (size_t n = 0; n < std::size(cases); ++n) {
            const std::string id = std::to_string(n);
            auto got = stack->forward(in["in." + id + ".x"], in["in." + id + ".x_mask"]);
            const auto &want = out.at(id + ".y");
            ASSERT_EQ(got.sizes(), want.sizes()) << "case " << n;
            // Three layers of float32 ops, summed in a different order by the
            // reference: measured differences stay below 3e-7 of the largest
            // output; the bound, 2e-6 of it, is some 16 ulps there.
            EXPECT_LT(sable::test::max_abs_diff(got, want), 2e-6 * want.abs().max().item<double>())
                << "case " << n << " prepared " << prepared;
        }
    }
}

TEST(RelPosTransformer, PaddingDoesNotLeak) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(8);
    RelPosTransformer stack = make_stack();
    stack->prepare();
    const int64_t t = 11, len = 6;
    auto mask = length_mask({len}, t);
    auto x = torch::randn({1, 32, t});
    auto y = stack->forward(x, mask);

    EXPECT_TRUE(torch::equal(y.narrow(2, len, t - len), torch::zeros({1, 32, t - len})));

    // Garbage in the padded steps changes nothing: they are zeroed before every
    // layer and get exactly zero attention weight (exp(-1e4) underflows).
    auto noisy = x.clone();
    noisy.narrow(2, len, t - len).normal_(0.0, 100.0);
    EXPECT_TRUE(torch::equal(stack->forward(noisy, mask), y));

    // The valid steps match the unpadded sequence run on its own.
    auto alone = stack->forward(x.narrow(2, 0, len), torch::ones({1, 1, len}));
    EXPECT_LT(sable::test::max_abs_diff(y.narrow(2, 0, len), alone), 1e-5);
}

TEST(RelPosTransformer, RowPathMatchesPlainPath) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(9);
    RelPosTransformer stack = make_stack();
    stack->prepare();
    // A single step, a padded batch with an empty row, and rows long enough
    // for several blocks.
    const std::vector<int64_t> cases[] = {{1}, {12, 8, 0}, {70, 33}};
    for (const auto &lengths : cases) {
        const int64_t t = lengths[0];
        auto x = torch::randn({int64_t(lengths.size()), 32, t});
        auto mask = length_mask(lengths, t);
        auto want = stack->forward_plain(x, mask);
        auto got = stack->forward(x, mask);
        ASSERT_EQ(got.sizes(), want.sizes());
        // Three layers whose products are summed in another order: measured
        // differences stay below 3e-7 of the largest output; the bound, 2e-6
        // of it, as against the reference.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 2e-6 * want.abs().max().item<double>()) << t;
    }
    // Any other mask takes the plain path.
    auto x = torch::randn({1, 32, 9});
    auto holes = torch::ones({1, 1, 9});
    holes[0][0][4] = 0.0f;
    EXPECT_TRUE(torch::equal(stack->forward(x, holes), stack->forward_plain(x, holes)));
}
