// The Winograd convolution against the direct product: its transform
// matrices exact in double, dense and dilated kernels over spans shorter
// than a tile, exact tile fills and spans of many tasks, every epilogue and
// the fused input activation, ranges of a longer sequence through TapConv1d,
// and the same samples at every thread count.
#include "model/kernels/tap_conv.h"
#include "model/kernels/winograd_conv.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace sable;
using sable::test::snr_db;

namespace {

// The convolution of x [in, len + d (k - 1)] (no padding) in double; [out, len].
torch::Tensor reference(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b, int64_t d) {
    return torch::conv1d(x.unsqueeze(0).to(torch::kDouble), w.to(torch::kDouble), b.to(torch::kDouble),
                         torch::IntArrayRef{1}, torch::IntArrayRef{0}, torch::IntArrayRef{d}, 1)[0];
}

// Runs the Winograd form of weight [out, in, k] on x into a destination
// whose rows are wider than len and start from `prior`; checks that nothing
// past len is written and returns the [out, len] outputs.
torch::Tensor run_winograd(const torch::Tensor &w, const torch::Tensor &b, int64_t d, int64_t tile,
                           const torch::Tensor &x, int64_t len, ConvEpilogue finish, const torch::Tensor &prior,
                           bool input_leaky = false, float input_slope = 0.f) {
    const auto taps = w.permute({2, 0, 1}).contiguous();
    WinogradConv conv(taps, d, tile);
    const int64_t width = len + 5;
    auto dst = torch::full({w.size(0), width}, -3.f);
    dst.narrow(1, 0, len).copy_(prior);
    conv.run(x.data_ptr<float>(), x.size(1), len, b.data_ptr<float>(), finish, dst.data_ptr<float>(), width,
             input_leaky, input_slope);
    EXPECT_TRUE(torch::equal(dst.narrow(1, len, 5), torch::full({w.size(0), 5}, -3.f)));
    return dst.narrow(1, 0, len);
}

} // namespace

// y = AT [(G g) * (BT x)] is the correlation of x with g, up to double
// rounding, for every tile built.
TEST(WinogradConv, TransformsComputeTheCorrelation) {
    torch::manual_seed(30);
    for (int64_t m : {2, 4, 6}) {
        const auto mt = WinogradConv::matrices(m, 3);
        const auto bt = torch::tensor(mt.bt, torch::kDouble).view({mt.alpha, mt.alpha});
        const auto g = torch::tensor(mt.g, torch::kDouble).view({mt.alpha, 3});
        const auto at = torch::tensor(mt.at, torch::kDouble).view({m, mt.alpha});
        const auto x = torch::randn({mt.alpha}, torch::kDouble);
        const auto f = torch::randn({3}, torch::kDouble);
        const auto y = at.matmul(g.matmul(f) * bt.matmul(x));
        const auto want = torch::conv1d(x.view({1, 1, -1}), f.view({1, 1, 3})).view({m});
        EXPECT_LT((y - want).abs().max().item<double>(), 1e-12) << "m " << m;
    }
}

TEST(WinogradConv, MatchesDirectProduct) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(31);
    struct Case {
        int64_t in, out, d, len, tile;
    };
    const Case cases[] = {
        {64, 64, 1, 1000, 4},   // several tasks of one phase
        {64, 64, 5, 1000, 4},   // five phases
        {16, 24, 3, 200, 4},    // in != out
        {33, 17, 3, 5, 4},      // shorter than one tile in every phase
        {8, 8, 1, 1, 4},        // a single output
        {8, 8, 1, 3, 4},        // part of one tile
        {64, 64, 3, 3 * 4 * 40, 4}, // every phase an exact number of tiles
        {64, 64, 1, 4 * 128, 4},    // exactly one task's run
        {300, 260, 1, 700, 4},  // more output channels than one task's rows
        {512, 512, 5, 4000, 4}, // the widest stage
        {40, 40, 1, 301, 2},    // the other tiles built
        {40, 40, 3, 301, 6},
        {24, 24, 2, 500, 4},    // phases split and joined in even and odd halves
        {24, 24, 4, 700, 4},
        {16, 16, 6, 700, 4},    // more phases than are split as vectors
    };
    for (const auto &c : cases) {
        const auto w = torch::randn({c.out, c.in, 3}) / std::sqrt(double(c.in * 3));
        const auto b = torch::randn({c.out});
        const auto x = torch::randn({c.in, c.len + c.d * 2});
        const auto got = run_winograd(w, b, c.d, c.tile, x, c.len, {}, torch::zeros({c.out, c.len}));
        EXPECT_GE(snr_db(got, reference(x, w, b, c.d)), 100.0)
            << c.in << "->" << c.out << " d" << c.d << " len " << c.len << " m " << c.tile;
    }
}

TEST(WinogradConv, EpiloguesAndInputActivation) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(32);
    const int64_t in = 32, out = 16, d = 3, len = 700;
    const auto w = torch::randn({out, in, 3}) / std::sqrt(double(in * 3));
    const auto b = torch::randn({out});
    const auto x = torch::randn({in, len + d * 2});
    const auto prior = torch::randn({out, len});
    const auto plain = reference(x, w, b, d);
    const auto none = torch::zeros({out, len});
    EXPECT_GE(snr_db(run_winograd(w, b, d, 4, x, len, {true, 0.1f, false}, none), torch::leaky_relu(plain, 0.1)),
              100.0);
    EXPECT_GE(snr_db(run_winograd(w, b, d, 4, x, len, {false, 0.f, true}, prior), prior + plain), 100.0);
    EXPECT_GE(snr_db(run_winograd(w, b, d, 4, x, len, {true, 0.1f, true}, prior), prior + torch::leaky_relu(plain, 0.1)),
              100.0);
    // The activation of the input, applied as it is gathered.
    const auto activated = reference(torch::leaky_relu(x, 0.1), w, b, d);
    EXPECT_GE(snr_db(run_winograd(w, b, d, 4, x, len, {}, none, true, 0.1f), activated), 100.0);
    EXPECT_GE(snr_db(run_winograd(w, b, d, 4, x, len, {false, 0.f, true}, prior, true, 0.1f), prior + activated),
              100.0);
}

TEST(WinogradConv, PaysOnlyForLongSpans) {
    const auto taps = torch::randn({3, 256, 256});
    WinogradConv conv(taps, 1, 4);
    EXPECT_FALSE(conv.pays(0));
    EXPECT_FALSE(conv.pays(1));
    EXPECT_TRUE(conv.pays(4000));
}

TEST(WinogradConv, RejectsBadShapes) {
    EXPECT_THROW(WinogradConv(torch::randn({3, 4, 4}), 1, 5), std::invalid_argument);  // no such tile built
    EXPECT_THROW(WinogradConv(torch::randn({5, 4, 4}), 1, 4), std::invalid_argument);  // no such kernel built
    EXPECT_THROW(WinogradConv(torch::randn({3, 4}), 1, 4), std::invalid_argument);     // not [k, out, in]
    EXPECT_THROW(WinogradConv(torch::randn({3, 4, 4}), 0, 4), std::invalid_argument);  // dilation
    EXPECT_THROW(WinogradConv(torch::randn({3, 4, 4}, torch::kDouble), 1, 4), std::invalid_argument);
}

// Through TapConv1d: outputs [lo, hi) of a longer sequence whose input is
// held from src_lo on, with the padding read from the margin at the
// sequence's ends, for the dense and the dilated form.
TEST(WinogradConv, RangesOfALongerSequence) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(33);
    const int64_t ch = 128, total = 24000;
    for (int64_t d : {1, 3}) {
        const int64_t pad = d;
        const auto w = torch::randn({ch, ch, 3}) / std::sqrt(double(ch * 3));
        const auto b = torch::randn({ch});
        const auto x = torch::randn({1, ch, total});
        const auto whole = torch::conv1d(x.to(torch::kDouble), w.to(torch::kDouble), b.to(torch::kDouble),
                                         torch::IntArrayRef{1}, torch::IntArrayRef{pad}, torch::IntArrayRef{d}, 1)[0];
        const auto conv = TapConv1d::conv(w, b, pad, d, {true, 0.1f, false});
        const int64_t ranges[][2] = {{0, 8000}, {1234, 10000}, {16000, total}, {0, total}, {1, 8001}};
        for (const auto &r : ranges) {
            const int64_t lo = r[0], hi = r[1];
            ASSERT_TRUE(conv.uses_winograd(hi - lo)) << "d " << d << " " << lo << "-" << hi;
            const int64_t in_lo = std::max<int64_t>(0, lo - pad), in_hi = std::min(total, hi + pad);
            const Padded src = Padded::from(x.narrow(2, in_lo, in_hi - in_lo), pad);
            Padded dst = Padded::zeros(ch, hi - lo + 10, 0);
            dst.storage.fill_(7.f);
            conv.run_range(src, in_lo, dst, lo - 4, lo, hi);
            const auto got = dst.storage.narrow(1, 4, hi - lo);
            EXPECT_GE(snr_db(got, torch::leaky_relu(whole.narrow(1, lo, hi - lo), 0.1)), 100.0)
                << "d " << d << " " << lo << "-" << hi;
            EXPECT_TRUE(torch::equal(dst.storage.narrow(1, 0, 4), torch::full({ch, 4}, 7.f)));
            EXPECT_TRUE(torch::equal(dst.storage.narrow(1, hi - lo + 4, 6), torch::full({ch, 6}, 7.f)));
        }
    }
}

TEST(WinogradConv, SameSamplesAtAnyThreadCount) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(34);
    const int64_t in = 128, out = 128, d = 3, len = 30000;
    const auto w = torch::randn({out, in, 3});
    const auto b = torch::randn({out});
    const auto x = torch::randn({in, len + d * 2});
    const int threads = torch::get_num_threads();
    torch::set_num_threads(1);
    const auto one = run_winograd(w, b, d, 4, x, len, {}, torch::zeros({out, len}));
    torch::set_num_threads(4);
    const auto four = run_winograd(w, b, d, 4, x, len, {}, torch::zeros({out, len}));
    torch::set_num_threads(threads);
    EXPECT_TRUE(torch::equal(one, four));
}
