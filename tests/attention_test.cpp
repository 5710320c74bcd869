// Relative-position attention: the embedding slices, the two layout
// conversions, the masking rules, and parity with the Python reference.
#include "model/attention.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sable;
using sable::test::TensorMap;

namespace {

constexpr int kWindow = 4;

torch::Tensor scalar(int64_t v) { return torch::tensor({v}, torch::kLong); }

// [B, 1, T, T] mask allowing i -> j when both steps lie inside the row's length.
torch::Tensor pair_mask(const std::vector<int64_t> &lengths, int64_t t) {
    auto steps = torch::arange(t).unsqueeze(0);
    auto valid = (steps < torch::tensor(lengths).unsqueeze(1)).to(torch::kFloat).unsqueeze(1);
    return valid.unsqueeze(2) * valid.unsqueeze(-1);
}

} // namespace

TEST(RelativeEmbedding, RowsForEveryOffset) {
    torch::NoGradGuard no_grad;
    RelativeMultiHeadAttention attn(16, 2, kWindow);
    auto emb = torch::randn({1, 2 * kWindow + 1, 8});
    // Lengths inside the window (a slice of the table) and beyond it (padded).
    for (int len : {1, 2, 5, 6, 11}) {
        auto rel = attn->relative_embeddings(emb, len);
        ASSERT_EQ(rel.sizes(), (std::vector<int64_t>{1, 2 * len - 1, 8})) << len;
        for (int r = 0; r < 2 * len - 1; ++r) {
            const int offset = r - (len - 1);
            auto want = std::abs(offset) <= kWindow ? emb[0][kWindow + offset] : torch::zeros({8});
            EXPECT_TRUE(torch::equal(rel[0][r], want)) << "length " << len << " offset " << offset;
        }
    }
}

TEST(RelativeLayout, ConversionsMoveEachElementToItsOffset) {
    for (int64_t l : {1, 2, 5, 7}) {
        auto rel = torch::randn({2, 3, l, 2 * l - 1});
        auto abs = relative_to_absolute(rel).contiguous();
        ASSERT_EQ(abs.sizes(), (std::vector<int64_t>{2, 3, l, l}));
        auto weights = torch::randn({2, 3, l, l});
        auto back = absolute_to_relative(weights).contiguous();
        ASSERT_EQ(back.sizes(), (std::vector<int64_t>{2, 3, l, 2 * l - 1}));
        auto r_acc = rel.accessor<float, 4>(), a_acc = abs.accessor<float, 4>();
        auto w_acc = weights.accessor<float, 4>(), b_acc = back.accessor<float, 4>();
        for (int b = 0; b < 2; ++b)
            for (int h = 0; h < 3; ++h)
                for (int64_t i = 0; i < l; ++i) {
                    for (int64_t j = 0; j < l; ++j)
                        ASSERT_EQ(a_acc[b][h][i][j], r_acc[b][h][i][j - i + l - 1]) << l;
                    for (int64_t r = 0; r < 2 * l - 1; ++r) {
                        const int64_t key = i + r - (l - 1);
                        const float want = key >= 0 && key < l ? w_acc[b][h][i][key] : 0.0f;
                        ASSERT_EQ(b_acc[b][h][i][r], want) << l;
                    }
                }
    }
}

TEST(RelativeAttention, SingleStepIsValuePlusCentreEmbedding) {
    torch::NoGradGuard no_grad;
    RelativeMultiHeadAttention attn(16, 2, kWindow);
    auto x = torch::randn({2, 16, 1});
    // Softmax over one key is exactly 1, so the output is the projected value
    // plus the offset-0 value embedding, shared by both heads.
    auto v = attn->conv_v(x).view({2, 2, 8, 1}) + attn->emb_rel_v[0][kWindow].view({1, 1, 8, 1});
    auto want = attn->conv_o(v.reshape({2, 16, 1}));
    EXPECT_LT(sable::test::max_abs_diff(attn->forward(x, torch::Tensor()), want), 1e-6);
}

TEST(RelativeAttention, AllOnesMaskEqualsNoMask) {
    torch::NoGradGuard no_grad;
    RelativeMultiHeadAttention attn(16, 2, kWindow);
    auto x = torch::randn({1, 16, 7});
    EXPECT_TRUE(torch::equal(attn->forward(x, torch::ones({1, 1, 7, 7})),
                             attn->forward(x, torch::Tensor())));
}

TEST(RelativeAttention, FullyMaskedQueryAttendsUniformly) {
    torch::NoGradGuard no_grad;
    RelativeMultiHeadAttention attn(16, 2, kWindow);
    const int64_t t = 8, row = 1;
    auto x = torch::randn({1, 16, t});
    auto mask = torch::ones({1, 1, t, t});
    mask.index_put_({0, 0, row}, 0.0f);
    auto y = attn->forward(x, mask);
    ASSERT_TRUE(torch::isfinite(y).all().item<bool>());

    // Every logit of the row is -1e4, so the row averages v_j + E_v[j - row]
    // over all keys j; offsets beyond the window add nothing.
    auto v = attn->conv_v(x).view({2, 8, t});
    auto mean = torch::zeros({2, 8});
    for (int64_t j = 0; j < t; ++j) {
        mean += v.select(2, j);
        if (std::abs(j - row) <= kWindow) mean += attn->emb_rel_v[0][kWindow + j - row];
    }
    auto want = attn->conv_o((mean / double(t)).reshape({1, 16, 1}));
    EXPECT_LT(sable::test::max_abs_diff(y.narrow(2, row, 1), want), 1e-5);

    // The other rows are untouched by that row's mask.
    auto unmasked = attn->forward(x, torch::Tensor());
    EXPECT_TRUE(torch::equal(y.narrow(2, row + 1, t - row - 1), unmasked.narrow(2, row + 1, t - row - 1)));
    EXPECT_TRUE(torch::equal(y.narrow(2, 0, row), unmasked.narrow(2, 0, row)));
}

TEST(RelativeAttention, MatchesReference) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(5);
    RelativeMultiHeadAttention attn(192, 2, kWindow);
    struct Case {
        std::vector<int64_t> lengths; // empty: no mask
        int64_t t;
    };
    // T = 1, inside the window (<= 5), and beyond it; with and without padding.
    const Case cases[] = {{{}, 1}, {{3, 2}, 3}, {{}, 5}, {{6}, 6}, {{13, 9}, 13}, {{}, 20}};
    TensorMap in{{"cfg.channels", scalar(192)}, {"cfg.heads", scalar(2)}, {"cfg.window", scalar(kWindow)}};
    sable::test::add_parameters(in, *attn, "param.");
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto &c = cases[n];
        const int64_t batch = c.lengths.empty() ? 1 : int64_t(c.lengths.size());
        in["in." + std::to_string(n) + ".x"] = torch::randn({batch, 192, c.t});
        if (!c.lengths.empty()) in["in." + std::to_string(n) + ".attn_mask"] = pair_mask(c.lengths, c.t);
    }
    auto out = sable::test::run_reference("attention.forward", in);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const std::string id = std::to_string(n);
        auto mask = in.count("in." + id + ".attn_mask") ? in["in." + id + ".attn_mask"] : torch::Tensor();
        auto got = attn->forward(in["in." + id + ".x"], mask);
        const auto &want = out.at(id + ".y");
        ASSERT_EQ(got.sizes(), want.sizes()) << "case " << n;
        // The two sides sum the same float32 products in a different order
        // (a skewed [T, 2T - 1] matmul here, the window's diagonals there).
        // Measured differences stay below 7e-7 of the largest output; the
        // bound, 2e-6 of it, is some 16 ulps there.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 2e-6 * want.abs().max().item<double>())
            << "case " << n;
    }
}

TEST(RelativeAttention, RowsMatchPlainPath) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(6);
    RelativeMultiHeadAttention attn(192, 2, kWindow);
    // One step, inside the window, one past it, and long enough for several
    // blocks of queries per head.
    for (int64_t t : {1, 3, 5, 6, 70}) {
        auto x = torch::randn({1, 192, t});
        auto want = attn->forward(x, torch::Tensor())[0].t();
        auto got = attn->forward_rows(x[0].t().contiguous());
        ASSERT_EQ(got.sizes(), want.sizes());
        // The same products, summed by tiles of sgemm here and by matmul
        // there: measured differences stay below 6e-7 of the largest output;
        // the bound, 2e-6 of it, is some 16 ulps there.
        EXPECT_LT(sable::test::max_abs_diff(got, want), 2e-6 * want.abs().max().item<double>()) << t;
    }
}
