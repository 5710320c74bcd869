// The overlap-save FFT convolution against the direct product: dense and
// dilated kernels, spans shorter than one block, spans of several chunks
// and filter groups and spans long enough for a task per lane group, every
// epilogue, ranges of a longer sequence through
// TapConv1d, and the same samples at every thread count.
#include "model/kernels/fft_conv.h"
#include "model/kernels/parallel.h"
#include "model/kernels/tap_conv.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace sable;
using sable::test::snr_db;

namespace {

// The convolution of x [in, len + d (k - 1)] (no padding: every output
// reads real inputs) in double, or in float for shapes too large for a
// quick double reference; [out, len].
torch::Tensor reference(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b, int64_t d) {
    const double macs = double(w.numel()) * double(x.size(1));
    const auto type = macs < 3e8 ? torch::kDouble : torch::kFloat;
    return torch::conv1d(x.unsqueeze(0).to(type), w.to(type), b.to(type), torch::IntArrayRef{1},
                         torch::IntArrayRef{0}, torch::IntArrayRef{d}, 1)[0];
}

struct Case {
    int64_t in, out, k, d, len;
};

// Runs the FFT form of weight [out, in, k] on x into a destination whose
// rows are wider than len and start from `prior`; checks that nothing past
// len is written and returns the [out, len] outputs.
torch::Tensor run_fft(const torch::Tensor &w, const torch::Tensor &b, int64_t d, const torch::Tensor &x,
                      int64_t len, ConvEpilogue finish, const torch::Tensor &prior) {
    const auto taps = w.permute({2, 0, 1}).contiguous();
    FftConv conv(taps, d, 64);
    const int64_t width = len + 5;
    auto dst = torch::full({w.size(0), width}, -3.f);
    dst.narrow(1, 0, len).copy_(prior);
    conv.run(x.data_ptr<float>(), x.size(1), len, b.data_ptr<float>(), finish, dst.data_ptr<float>(), width);
    EXPECT_TRUE(torch::equal(dst.narrow(1, len, 5), torch::full({w.size(0), 5}, -3.f)));
    return dst.narrow(1, 0, len);
}

} // namespace

TEST(FftConv, MatchesDirectProduct) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(21);
    const Case cases[] = {
        {64, 64, 11, 1, 300},   // a few blocks of one phase
        {64, 64, 11, 5, 1000},  // five phases
        {16, 24, 7, 3, 200},    // in != out, kernel 7
        {33, 17, 11, 3, 5},     // shorter than one block in every phase
        {8, 8, 7, 1, 1},        // a single output
        {64, 64, 7, 3, 58 * 3}, // every phase exactly one full block
        {512, 512, 11, 5, 4000}, // several chunks, and mixing tasks of a few rows over a range of bins
        {256, 70, 11, 3, 2000},  // mixing tasks' rows 32, 32 and 6
        {24, 24, 7, 2, 600},     // phases split and joined in even and odd halves
        {24, 24, 11, 4, 900},
        {64, 64, 7, 3, 58 * 3 * 40}, // a narrow layer's runs: lanes without outputs between them
        {16, 16, 7, 6, 700},     // more phases than are split as vectors
        // Spans of many lane groups, each carried through all three steps by
        // one task: in < out and in > out, dense and dilated, a last lane
        // group with lanes to spare.
        {48, 80, 11, 1, 54 * 16 * 16 + 7},
        {96, 40, 7, 5, 30000},
        {20, 37, 7, 1, 20000}, // out channels past a whole tile of the products' rows: 1, 2, 3
        {40, 30, 11, 2, 20000},
        {24, 19, 7, 1, 16000},
    };
    for (const auto &c : cases) {
        const auto w = torch::randn({c.out, c.in, c.k}) / std::sqrt(double(c.in * c.k));
        const auto b = torch::randn({c.out});
        const auto x = torch::randn({c.in, c.len + c.d * (c.k - 1)});
        const auto got = run_fft(w, b, c.d, x, c.len, {}, torch::zeros({c.out, c.len}));
        EXPECT_GE(snr_db(got, reference(x, w, b, c.d)), 100.0)
            << c.in << "->" << c.out << " k" << c.k << " d" << c.d << " len " << c.len;
    }
}

TEST(FftConv, Epilogues) {
    // Over a short span (the steps as phases) and a long one (a task per
    // lane group).
    torch::NoGradGuard no_grad;
    torch::manual_seed(22);
    const int64_t in = 32, out = 16, k = 11, d = 3;
    for (int64_t len : {700, 16000}) {
        const auto w = torch::randn({out, in, k}) / std::sqrt(double(in * k));
        const auto b = torch::randn({out});
        const auto x = torch::randn({in, len + d * (k - 1)});
        const auto prior = torch::randn({out, len});
        const auto plain = reference(x, w, b, d);
        const auto none = torch::zeros({out, len});
        EXPECT_GE(snr_db(run_fft(w, b, d, x, len, {true, 0.1f, false}, none), torch::leaky_relu(plain, 0.1)), 100.0)
            << len;
        EXPECT_GE(snr_db(run_fft(w, b, d, x, len, {false, 0.f, true}, prior), prior + plain), 100.0) << len;
        EXPECT_GE(snr_db(run_fft(w, b, d, x, len, {true, 0.1f, true}, prior), prior + torch::leaky_relu(plain, 0.1)),
                  100.0)
            << len;
    }
}

TEST(FftConv, InputActivation) {
    // The leaky ReLU of the input applied as the blocks are gathered, with
    // and without an epilogue of its own.
    torch::NoGradGuard no_grad;
    torch::manual_seed(25);
    const int64_t in = 24, out = 16, k = 7, d = 3;
    for (int64_t len : {500, 20000}) {
        const auto w = torch::randn({out, in, k}) / std::sqrt(double(in * k));
        const auto b = torch::randn({out});
        const auto x = torch::randn({in, len + d * (k - 1)});
        const auto prior = torch::randn({out, len});
        const auto activated = reference(torch::leaky_relu(x, 0.1), w, b, d);
        const auto taps = w.permute({2, 0, 1}).contiguous();
        FftConv conv(taps, d, 64);
        auto dst = prior.clone();
        conv.run(x.data_ptr<float>(), x.size(1), len, b.data_ptr<float>(), {false, 0.f, true}, dst.data_ptr<float>(),
                 len, true, 0.1f);
        EXPECT_GE(snr_db(dst, prior + activated), 100.0) << len;
        conv.run(x.data_ptr<float>(), x.size(1), len, b.data_ptr<float>(), {true, 0.2f, false}, dst.data_ptr<float>(),
                 len, true, 0.1f);
        EXPECT_GE(snr_db(dst, torch::leaky_relu(activated, 0.2)), 100.0) << len;
    }
}

TEST(FftConv, PaysOnlyForLongSpans) {
    const auto taps = torch::randn({11, 256, 256});
    FftConv conv(taps, 5, 64);
    EXPECT_FALSE(conv.pays(1));
    EXPECT_FALSE(conv.pays(0));
    EXPECT_TRUE(conv.pays(4000));
}

TEST(FftConv, RejectsBadShapes) {
    EXPECT_THROW(FftConv(torch::randn({11, 4, 4}), 1, 8), std::invalid_argument);   // FFT not above k
    EXPECT_THROW(FftConv(torch::randn({3, 4, 4}), 1, 48), std::invalid_argument);   // not a power of two
    EXPECT_THROW(FftConv(torch::randn({3, 4}), 1, 64), std::invalid_argument);      // not [k, out, in]
    EXPECT_THROW(FftConv(torch::randn({3, 4, 4}), 0, 64), std::invalid_argument);   // dilation
}

// Through TapConv1d: outputs [lo, hi) of a longer sequence whose input is
// held from src_lo on, with the padding read from the margin at the
// sequence's start.
TEST(FftConv, RangesOfALongerSequence) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(23);
    const int64_t ch = 128, k = 11, d = 3, pad = 15, total = 6000;
    const auto w = torch::randn({ch, ch, k}) / std::sqrt(double(ch * k));
    const auto b = torch::randn({ch});
    const auto x = torch::randn({1, ch, total});
    const auto whole = torch::conv1d(x.to(torch::kDouble), w.to(torch::kDouble), b.to(torch::kDouble),
                                     torch::IntArrayRef{1}, torch::IntArrayRef{pad}, torch::IntArrayRef{d}, 1)[0];
    ASSERT_TRUE(FftConv(w.permute({2, 0, 1}).contiguous(), d, 64).pays(2000));
    const auto leaky = TapConv1d::conv(w, b, pad, d, {true, 0.1f, false});
    const int64_t ranges[][2] = {{0, 2000}, {1234, 4000}, {4000, total}, {0, total}};
    for (const auto &r : ranges) {
        const int64_t lo = r[0], hi = r[1];
        // The input the range reads, clipped to the sequence.
        const int64_t in_lo = std::max<int64_t>(0, lo - pad), in_hi = std::min(total, hi - pad + d * (k - 1));
        const Padded src = Padded::from(x.narrow(2, in_lo, in_hi - in_lo), pad);
        Padded dst = Padded::zeros(ch, hi - lo + 10, 0);
        dst.storage.fill_(7.f);
        leaky.run_range(src, in_lo, dst, lo - 4, lo, hi);
        const auto got = dst.storage.narrow(1, 4, hi - lo);
        EXPECT_GE(snr_db(got, torch::leaky_relu(whole.narrow(1, lo, hi - lo), 0.1)), 100.0) << lo << "-" << hi;
        // Outside the range the destination is untouched.
        EXPECT_TRUE(torch::equal(dst.storage.narrow(1, 0, 4), torch::full({ch, 4}, 7.f)));
        EXPECT_TRUE(torch::equal(dst.storage.narrow(1, hi - lo + 4, 6), torch::full({ch, 6}, 7.f)));
    }
}

TEST(FftConv, SameSamplesAtAnyThreadCount) {
    // A task per lane group, and the steps as phases with mixing tasks of a
    // few rows (the last one short).
    torch::NoGradGuard no_grad;
    torch::manual_seed(24);
    const Case cases[] = {{128, 128, 7, 3, 30000}, {256, 70, 11, 1, 3000}};
    for (const auto &c : cases) {
        const auto w = torch::randn({c.out, c.in, c.k});
        const auto b = torch::randn({c.out});
        const auto x = torch::randn({c.in, c.len + c.d * (c.k - 1)});
        const int threads = torch::get_num_threads();
        torch::set_num_threads(1);
        const auto one = run_fft(w, b, c.d, x, c.len, {}, torch::zeros({c.out, c.len}));
        torch::set_num_threads(4);
        const auto four = run_fft(w, b, c.d, x, c.len, {}, torch::zeros({c.out, c.len}));
        torch::set_num_threads(threads);
        EXPECT_TRUE(torch::equal(one, four)) << c.in << "->" << c.out << " len " << c.len;
    }
}

// The kernels' build follows SABLE_MAX_CPU_ISA, so the test runs under a cap
// exercise the narrower builds and not the widest one again.
TEST(CpuIsa, FollowsTheCap) {
    const char *cap = std::getenv("SABLE_MAX_CPU_ISA");
    if (!cap) GTEST_SKIP() << "SABLE_MAX_CPU_ISA is not set";
    if (std::string(cap) == "base") EXPECT_EQ(sable::cpu_isa(), sable::Isa::base);
    if (std::string(cap) == "avx2") EXPECT_NE(sable::cpu_isa(), sable::Isa::avx512);
}
