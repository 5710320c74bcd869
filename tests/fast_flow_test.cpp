// The prepared WaveNet path against the module path it replaces: whole
// sequences and ranges, batches, masks, and the full flow (whole and in
// streamed pieces), with values independent of the thread count and the
// weights held once.
#include "model/coupling_flow.h"
#include "random_archive.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sable;

namespace {

// [B, 1, T] mask with the last `padded` frames of the last row off, so a
// batch mixes full rows with a shorter one.
torch::Tensor mask_of(int64_t b, int64_t t, int64_t padded) {
    auto m = torch::ones({b, 1, t});
    if (padded) m[b - 1].narrow(1, t - padded, padded).zero_();
    return m;
}

// Both sides sum the same float32 products (up to 2112 per output) in
// different orders and chain them through up to eight gated layers; values
// are of order 1, so a few hundred ulps of 1 bound the difference.
constexpr double kTol = 2e-5;

// Two stacks with the same parameters; `fast` is prepared.
struct Pair {
    WaveNet plain, fast;
    Pair(int hidden, int kernel, int rate, int layers, uint64_t seed)
        : plain(hidden, kernel, rate, layers), fast(hidden, kernel, rate, layers) {
        randomize_parameters(*plain, seed);
        randomize_parameters(*fast, seed);
        fast->prepare();
    }
};

// Runs fn with the intra-op pool at `threads`, restoring the setting after.
template <class Fn> auto with_threads(int threads, Fn fn) {
    const int before = torch::get_num_threads();
    torch::set_num_threads(threads);
    auto result = fn();
    torch::set_num_threads(before);
    return result;
}

} // namespace

TEST(FastWaveNet, MatchesModulePath) {
    torch::NoGradGuard no_grad;
    struct Case { int hidden, kernel, rate, layers; int64_t batch, t, padded; float scale; };
    const Case cases[] = {
        {8, 5, 2, 3, 1, 13, 3, 1},    // dilated, masked tail
        {6, 3, 1, 1, 1, 7, 0, 1},     // a single layer: only the skip half
        {4, 11, 1, 2, 1, 1, 0, 1},    // one frame, all taps but the centre on padding
        {16, 11, 1, 8, 2, 90, 9, 1},  // the flow's geometry, a batch of two
        {8, 3, 1, 2, 1, 40, 0, 300},  // gate inputs far out: tanh and sigmoid saturate
    };
    for (const Case &c : cases) {
        Pair p(c.hidden, c.kernel, c.rate, c.layers, 11);
        const auto x = torch::randn({c.batch, c.hidden, c.t}) * c.scale;
        const auto mask = mask_of(c.batch, c.t, c.padded);
        const auto want = p.plain->forward(x, mask);
        const auto got = p.fast->forward(x, mask);
        ASSERT_EQ(got.sizes(), want.sizes());
        // The rounding scales with the values: the saturated case carries
        // inputs of order 300 down the residual path.
        const double scale = std::max(1.0, want.abs().max().item<double>());
        EXPECT_LT(sable::test::max_abs_diff(got, want), kTol * scale) << c.hidden << "/" << c.layers;
        ASSERT_GT(want.abs().max().item<float>(), 1e-2) << "trivially small output";
        if (c.padded)
            EXPECT_EQ(got[c.batch - 1].narrow(1, c.t - c.padded, c.padded).abs().max().item<float>(), 0.0f);
    }
}

TEST(FastWaveNet, RangeMatchesModuleRangeAndWhole) {
    torch::NoGradGuard no_grad;
    Pair p(6, 3, 2, 3, 5); // reach 1 + 2 + 4 = 7
    const int64_t t = 30;
    const auto x = torch::randn({1, 6, t});
    const auto mask = mask_of(1, t, 4);
    const auto whole = p.fast->forward(x, mask);
    const std::pair<int64_t, int64_t> ranges[] = {{0, 1}, {12, 13}, {29, 30}, {5, 25}, {0, t}};
    for (const auto &[lo, hi] : ranges) {
        // Given a little more than the reach, to check the offsets.
        const int64_t from = std::max<int64_t>(0, lo - 9), to = std::min(t, hi + 8);
        const auto xs = x.narrow(2, from, to - from), ms = mask.narrow(2, from, to - from);
        const auto got = p.fast->forward_range(xs, ms, from, t, lo, hi);
        const auto want = p.plain->forward_range(xs, ms, from, t, lo, hi);
        ASSERT_EQ(got.sizes(), want.sizes());
        EXPECT_LT(sable::test::max_abs_diff(got, want), kTol) << lo;
        EXPECT_LT(sable::test::max_abs_diff(got, whole.narrow(2, lo, hi - lo)), kTol) << lo;
    }
    EXPECT_THROW(p.fast->forward_range(x.narrow(2, 6, 14), mask.narrow(2, 6, 14), 6, t, 12, 13),
                 std::invalid_argument);
}

TEST(FastCoupling, KeepsParametersAndReadsThemInPlace) {
    torch::NoGradGuard no_grad;
    ResidualCouplingLayer plain(8, 6, 5, 1, 3), fast(8, 6, 5, 1, 3);
    randomize_parameters(*plain, 2);
    randomize_parameters(*fast, 2);
    std::vector<std::pair<std::string, torch::Tensor>> before;
    for (const auto &kv : fast->named_parameters()) before.emplace_back(kv.key(), kv.value().clone());
    fast->prepare();
    const auto after = fast->named_parameters();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].key(), before[i].first);
        EXPECT_TRUE(torch::equal(after[i].value(), before[i].second)) << before[i].first;
    }
    const auto x = torch::randn({1, 8, 12});
    const auto mask = mask_of(1, 12, 2);
    const auto first = fast->forward(x, mask, true, torch::Tensor());
    EXPECT_LT(sable::test::max_abs_diff(first, plain->forward(x, mask, true, torch::Tensor())), kTol);
    // An in-place edit of every parameter reaches the prepared path: it
    // holds no copy of its own.
    for (auto *layer : {&plain, &fast})
        for (auto &param : (*layer)->parameters()) param.mul_(-0.5);
    const auto edited = fast->forward(x, mask, true, torch::Tensor());
    EXPECT_GT(sable::test::max_abs_diff(edited, first), 1e-2);
    EXPECT_LT(sable::test::max_abs_diff(edited, plain->forward(x, mask, true, torch::Tensor())), kTol);
}

TEST(FastWaveNet, GradientModeKeepsModulePath) {
    Pair p(6, 3, 1, 2, 4);
    const auto x = torch::randn({1, 6, 9});
    const auto mask = torch::ones({1, 1, 9});
    const auto y = p.fast->forward(x, mask);
    EXPECT_TRUE(y.requires_grad());
    torch::NoGradGuard no_grad;
    EXPECT_LT(sable::test::max_abs_diff(y.detach(), p.plain->forward(x, mask)), kTol);
}

struct FlowPair {
    Flow plain, fast;
    FlowPair() {
        torch::NoGradGuard no_grad;
        randomize_parameters(*plain, 6);
        randomize_parameters(*fast, 6);
        fast->prepare();
    }
};

FlowPair &flows() {
    static FlowPair f;
    return f;
}

TEST(FastFlow, InverseMatchesModulePathAtAnyThreadCount) {
    torch::NoGradGuard no_grad;
    FlowPair &f = flows();
    const int64_t t = 120;
    const auto z = torch::randn({1, 192, t});
    const auto mask = mask_of(1, t, 7);
    const auto want = f.plain->inverse(z, mask);
    const auto one = with_threads(1, [&] { return f.fast->inverse(z, mask); });
    const auto four = with_threads(4, [&] { return f.fast->inverse(z, mask); });
    EXPECT_LT(sable::test::max_abs_diff(one, want), kTol);
    EXPECT_TRUE(torch::equal(one, four)) << sable::test::max_abs_diff(one, four);
    ASSERT_GT(sable::test::max_abs_diff(want, z * mask), 1e-2); // the flow really changes z
}

TEST(FastFlow, StreamedPiecesMatchWholeAtAnyThreadCount) {
    torch::NoGradGuard no_grad;
    FlowPair &f = flows();
    // The four layers reach 160 frames: pieces are cut inside the sequence.
    const int64_t t = 230;
    const auto z = torch::randn({1, 192, t});
    const auto mask = mask_of(1, t, 6);
    const auto whole = f.plain->inverse(z, mask);
    const int64_t ends[] = {1, 5, 21, 85, 1000};
    const auto streamed = [&] {
        InverseFlowStream stream(*f.fast, z, mask);
        for (int64_t hi : ends) stream.advance(hi);
        EXPECT_EQ(stream.ready(), t);
        return stream.advance(t).clone();
    };
    const auto one = with_threads(1, streamed);
    const auto four = with_threads(4, streamed);
    EXPECT_LT(sable::test::max_abs_diff(one, whole), kTol);
    EXPECT_TRUE(torch::equal(one, four)) << sable::test::max_abs_diff(one, four);
}
