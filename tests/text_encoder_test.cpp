// The text encoder: its parameter names and shapes (the weights archive is
// matched against them), its mask and prior statistics, and parity with the
// Python reference at full size.
#include "model/text_encoder.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sable;
using sable::test::TensorMap;

namespace {

using Shape = std::vector<int64_t>;

// Well-scaled random weights: the embedding as the trained network
// initialised it (std 192^-0.5, so the scaled embedding has unit variance),
// and the norms away from their trivial ones and zeros.
TextEncoder make_encoder() {
    TextEncoder enc;
    torch::NoGradGuard no_grad;
    enc->emb->weight.normal_(0.0, 1.0 / std::sqrt(192.0));
    for (auto &p : enc->named_parameters()) {
        if (p.key().find("gamma") != std::string::npos) p.value().uniform_(0.5, 1.5);
        if (p.key().find("beta") != std::string::npos) p.value().normal_(0.0, 0.2);
        if (p.key().find("emb_rel") != std::string::npos) p.value().mul_(0.5);
    }
    return enc;
}

} // namespace

// The names and shapes, in order, are the contract the weights archive is
// matched against; the model's parameter list states it independently.
TEST(TextEncoder, ParameterLayoutMatchesModelList) {
    TextEncoder enc;
    // Rows come back as "<4-digit index> <name>", so the map's order is the list's.
    auto want = sable::test::run_reference("text_encoder.parameter_layout", {});
    auto got = enc->named_parameters();
    ASSERT_EQ(got.size(), want.size());
    size_t i = 0;
    for (const auto &[row, shape] : want) {
        EXPECT_EQ(got[i].key(), row.substr(5)) << "row " << i;
        EXPECT_EQ(got[i].value().sizes(), Shape(shape.data_ptr<int64_t>(), shape.data_ptr<int64_t>() + shape.numel()))
            << row;
        ++i;
    }
}

TEST(TextEncoder, MaskAndPriorStatistics) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(3);
    TextEncoder enc = make_encoder();
    enc->prepare();
    auto x = torch::randint(0, 49, {2, 7}, torch::kLong);
    auto lengths = torch::tensor({int64_t(7), int64_t(4)});
    auto [h, m, logs, x_mask] = enc->forward(x, lengths);

    ASSERT_EQ(x_mask.sizes(), (Shape{2, 1, 7}));
    auto want_mask = torch::ones({2, 1, 7});
    want_mask.index_put_({1, 0, torch::indexing::Slice(4)}, 0.0f);
    EXPECT_TRUE(torch::equal(x_mask, want_mask));
    ASSERT_EQ(m.sizes(), (Shape{2, 192, 7}));
    ASSERT_EQ(logs.sizes(), (Shape{2, 192, 7}));
    // The projection's bias is masked away at padded steps.
    EXPECT_TRUE(torch::equal(m[1].narrow(1, 4, 3), torch::zeros({192, 3})));
    EXPECT_TRUE(torch::equal(logs[1].narrow(1, 4, 3), torch::zeros({192, 3})));

    // The engine's case, one full-length row: the mask is all ones and m and
    // logs are the two halves of proj(h). The projection runs as a matrix
    // product on time-major rows, whose sums of 192 products may round
    // differently from conv1d's: a few ulps of the largest value.
    auto [h1, m1, logs1, mask1] = enc->forward(x.narrow(0, 0, 1), lengths.narrow(0, 0, 1));
    EXPECT_TRUE(torch::equal(mask1, torch::ones({1, 1, 7})));
    auto stats = enc->proj(h1);
    const double bound = 1e-6 * stats.abs().max().item<double>();
    EXPECT_LT(sable::test::max_abs_diff(m1, stats.narrow(1, 0, 192)), bound);
    EXPECT_LT(sable::test::max_abs_diff(logs1, stats.narrow(1, 192, 192)), bound);
}

TEST(TextEncoder, RejectsTokenOutsideVocabulary) {
    torch::NoGradGuard no_grad;
    TextEncoder enc;
    auto x = torch::tensor({int64_t(2), int64_t(49), int64_t(1)}).unsqueeze(0);
    EXPECT_THROW(enc->forward(x, torch::tensor({int64_t(3)})), c10::Error);
}

TEST(TextEncoder, MatchesReference) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(4);
    TextEncoder enc = make_encoder();
    struct Case {
        std::vector<int64_t> lengths;
        int64_t t;
    };
    // One token, a sentence shorter than the attention window, and a padded
    // batch longer than it (one length beyond T gives an all-ones row).
    const Case cases[] = {{{1}, 1}, {{5}, 5}, {{17, 10}, 17}, {{25, 9}, 21}};
    TensorMap in;
    sable::test::add_parameters(in, *enc, "param.");
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto &c = cases[n];
        in["in." + std::to_string(n) + ".x"] = torch::randint(0, 49, {int64_t(c.lengths.size()), c.t}, torch::kLong);
        in["in." + std::to_string(n) + ".x_lengths"] = torch::tensor(c.lengths);
    }
    auto out = sable::test::run_reference("text_encoder.forward", in);
    // The plain path, then the row path once prepared.
    for (bool prepared : {false, true}) {
        if (prepared) enc->prepare();
        for (size_t n = 0; n < std::size(cases); ++n) {
            const std::string id = std::to_string(n);
            auto [h, m, logs, x_mask] = enc->forward(in["in." + id + ".x"], in["in." + id + ".x_lengths"]);
            EXPECT_TRUE(torch::equal(x_mask, out.at(id + ".x_mask"))) << "case " << n;
            const std::pair<const char *, torch::Tensor> results[] = {{"h", h}, {"m", m}, {"logs", logs}};
            for (const auto &[name, got] : results) {
                const auto &want = out.at(id + "." + name);
                ASSERT_EQ(got.sizes(), want.sizes()) << name;
                // Six layers of float32 ops whose summation order differs from
                // the reference's: measured differences stay below 9e-7 of the
                // tensor's largest element; the bound, 4e-6 of it, is some 32
                // ulps there.
                EXPECT_LT(sable::test::max_abs_diff(got, want), 4e-6 * want.abs().max().item<double>())
                    << name << " case " << n << " prepared " << prepared;
            }
        }
    }
}

TEST(TextEncoder, RowPathMatchesPlainPathAtAnyThreadCount) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(5);
    TextEncoder enc = make_encoder();
    enc->prepare();
    auto x = torch::randint(0, 49, {2, 150}, torch::kLong);
    auto lengths = torch::tensor({int64_t(150), int64_t(97)});
    auto run = [&](int threads) {
        const int saved = torch::get_num_threads();
        torch::set_num_threads(threads);
        auto out = enc->forward(x, lengths);
        torch::set_num_threads(saved);
        return out;
    };
    const auto [h1, m1, logs1, mask1] = run(1);
    const auto [h4, m4, logs4, mask4] = run(4);
    // Tiles follow the shape only and each runs on one thread.
    EXPECT_TRUE(torch::equal(h1, h4));
    EXPECT_TRUE(torch::equal(m1, m4));
    EXPECT_TRUE(torch::equal(logs1, logs4));

    const auto [h, m, logs, mask] = enc->forward_plain(x, lengths);
    EXPECT_TRUE(torch::equal(mask1, mask));
    const std::pair<torch::Tensor, torch::Tensor> pairs[] = {{h1, h}, {m1, m}, {logs1, logs}};
    for (const auto &[got, want] : pairs) {
        // Six layers summed in another order: measured differences stay
        // below 8e-7 of the largest element; the bound as against the
        // reference.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 4e-6 * want.abs().max().item<double>());
    }
}

// The path follows one rule: an unprepared encoder runs the plain path; a
// prepared one runs the row path, except while gradients are recorded.
TEST(TextEncoder, PathFollowsPrepareAndGradientMode) {
    torch::manual_seed(6);
    TextEncoder enc = make_encoder();
    const auto x = torch::randint(0, 49, {1, 40}, torch::kLong);
    const auto lengths = torch::tensor({int64_t(40)});
    torch::Tensor plain, unprepared, fast;
    {
        torch::NoGradGuard no_grad;
        plain = std::get<1>(enc->forward_plain(x, lengths));
        unprepared = std::get<1>(enc->forward(x, lengths));
        enc->prepare();
        fast = std::get<1>(enc->forward(x, lengths));
    }
    EXPECT_TRUE(torch::equal(unprepared, plain));
    EXPECT_FALSE(fast.requires_grad());
    // The row path really ran: its sums round differently.
    EXPECT_GT(sable::test::max_abs_diff(fast, plain), 0.0);
    const auto with_grad = std::get<1>(enc->forward(x, lengths));
    EXPECT_TRUE(with_grad.requires_grad());
    EXPECT_TRUE(torch::equal(with_grad.detach(), plain));
}
