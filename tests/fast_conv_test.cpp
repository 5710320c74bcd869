// The decoder's fast convolution paths against the plain libtorch operations
// they replace: per-tap convolutions and polyphase transposed convolutions
// with their fused epilogues, the mono output convolution, and the whole
// decoder pass against the same pass written with plain libtorch calls.
#include "model/decoder.h"
#include "model/fast_decoder.h"
#include "random_archive.h"
#include "support/random_decoder.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace sable;
using sable::test::max_abs_diff;
using sable::test::plain_decoder;
using sable::test::random_decoder;

namespace {

// Largest error relative to the reference's largest magnitude. float32 sums
// of up to ~12000 products in a different order stay below 1e-5 of the
// magnitude; 2e-5 leaves room for the order only, while a wrong tap, shift,
// channel or epilogue shows up at order 1e-1 or more.
constexpr double kRelTol = 2e-5;

double rel_err(const torch::Tensor &got, const torch::Tensor &want) {
    return max_abs_diff(got, want) / std::max(1e-30, want.abs().max().item<double>());
}

struct ConvCase {
    int64_t cin, cout, k, pad, dil, len;
};

} // namespace

namespace {

// Runs a prepared convolution on x [1, C, L] in a buffer whose margin is
// filled with a sentinel beyond what the operation may read, so a read past
// the padding shows up as a wrong value rather than as a zero.
torch::Tensor run_padded(const TapConv1d &conv, const torch::Tensor &x, const torch::Tensor *acc) {
    const int64_t margin = conv.needed_margin() + 3;
    Padded src = Padded::from(x, margin);
    src.storage.narrow(1, 0, 3).fill_(1e3);
    src.storage.narrow(1, src.stride() - 3, 3).fill_(1e3);
    Padded dst = acc ? Padded::from(*acc, 2) : Padded::zeros(conv.out_channels(), conv.out_length(x.size(2)), 2);
    dst.storage.narrow(1, 0, 2).fill_(-7);
    conv.run(src, dst);
    // The destination's margins are never written.
    EXPECT_TRUE(torch::equal(dst.storage.narrow(1, 0, 2), torch::full({dst.channels(), 2}, -7.f)));
    return dst.interior();
}

} // namespace

TEST(FastConv, ConvMatchesConv1d) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(3);
    const ConvCase cases[] = {
        {8, 8, 3, 1, 1, 37},      // small
        {16, 24, 7, 9, 3, 50},    // in != out, dilated
        {64, 64, 11, 25, 5, 300}, // last decoder stage, widest dilation
        {64, 64, 11, 25, 5, 1},   // T = 1: every tap but the centre reads padding
        {32, 16, 5, 0, 1, 9},     // no padding: output shorter than input
        {5, 3, 1, 0, 1, 4},       // 1x1, odd channel counts
        {300, 260, 3, 1, 1, 70},  // more output channels than one tile holds
        {192, 1024, 7, 3, 1, 6},  // conv_pre's shape
    };
    for (const auto &c : cases) {
        auto w = torch::randn({c.cout, c.cin, c.k}) / std::sqrt(double(c.cin * c.k));
        auto b = torch::randn({c.cout});
        auto x = torch::randn({1, c.cin, c.len});
        auto want = torch::conv1d(x, w, b, {1}, {c.pad}, {c.dil}, 1);
        auto conv = TapConv1d::conv(w, b, c.pad, c.dil, {});
        ASSERT_EQ(conv.out_length(c.len), want.size(2));
        EXPECT_LT(rel_err(run_padded(conv, x, nullptr), want), kRelTol)
            << c.cin << "->" << c.cout << " k" << c.k << " d" << c.dil << " L" << c.len;
    }
}

TEST(FastConv, ConvEpilogues) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(4);
    auto w = torch::randn({16, 16, 3}) / 7;
    auto b = torch::randn({16});
    auto x = torch::randn({1, 16, 40});
    auto plain = torch::conv1d(x, w, b, {1}, {3}, {3}, 1);

    auto leaky = TapConv1d::conv(w, b, 3, 3, {true, 0.1f, false});
    EXPECT_LT(rel_err(run_padded(leaky, x, nullptr), torch::leaky_relu(plain, 0.1)), kRelTol);

    // The residual add: the destination holds the running sum beforehand.
    auto residual = torch::randn({1, 16, 40});
    auto acc = TapConv1d::conv(w, b, 3, 3, {false, 0.f, true});
    EXPECT_LT(rel_err(run_padded(acc, x, &residual), residual + plain), kRelTol);

    // No bias at all.
    auto nobias = TapConv1d::conv(w, {}, 3, 3, {});
    EXPECT_LT(rel_err(run_padded(nobias, x, nullptr), torch::conv1d(x, w, {}, {1}, {3}, {3}, 1)), kRelTol);
}

TEST(FastConv, TransposedMatchesConvTranspose1d) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(5);
    const int64_t cases[][5] = {
        // cin, cout, kernel, stride, padding: the four upsampling stages,
        {32, 16, 16, 8, 4}, {16, 8, 16, 8, 4}, {16, 8, 8, 4, 2}, {16, 8, 4, 2, 1},
        {8, 16, 3, 1, 1},  // stride 1
        {16, 8, 5, 3, 0},  // kernel not a multiple of the stride, no padding
        {6, 4, 2, 4, 0},   // kernel shorter than the stride: gaps hold the bias
        {300, 260, 4, 2, 1}, // more output channels than one tile holds
        {16, 8, 12, 4, 2},   // three taps per phase
        {16, 8, 32, 16, 8},  // more phases than the vector interleave takes
    };
    // 300 inputs: several runs of inputs per channel block, and their seams.
    for (const auto &c : cases)
        for (int64_t len : {1, 2, 23, 300}) {
            auto w = torch::randn({c[0], c[1], c[2]}) / std::sqrt(double(c[0]));
            auto b = torch::randn({c[1]});
            auto x = torch::randn({1, c[0], len});
            auto want = torch::conv_transpose1d(x, w, b, {c[3]}, {c[4]}, {0}, 1, {1});
            auto up = TapConv1d::transposed(w, b, c[3], c[4], {});
            ASSERT_EQ(up.out_length(len), want.size(2));
            EXPECT_LT(rel_err(run_padded(up, x, nullptr), want), kRelTol)
                << c[0] << "->" << c[1] << " k" << c[2] << " s" << c[3] << " L" << len;
        }
}

TEST(FastConv, TransposedRangesAndEpilogues) {
    // run_range of a transposed convolution over spans that start anywhere
    // on the stride's grid, from a source holding only the inputs the span
    // reads, with bias, leaky ReLU and the residual add: the span gets
    // prior + leaky(conv_transpose1d), every other destination value stays.
    torch::NoGradGuard no_grad;
    torch::manual_seed(14);
    const int64_t cases[][5] = {
        // cin, cout, kernel, stride, padding: the decoder's strides,
        {24, 20, 16, 8, 4}, {24, 20, 8, 4, 2}, {24, 20, 4, 2, 1},
        {12, 10, 5, 3, 0}, // and one whose kernel is not a multiple of it
    };
    const int64_t len = 400;
    for (const auto &c : cases) {
        const auto w = torch::randn({c[0], c[1], c[2]}) / std::sqrt(double(c[0]));
        const auto b = torch::randn({c[1]});
        const auto x = torch::randn({1, c[0], len});
        const ConvEpilogue fin{true, 0.2f, true};
        const auto up = TapConv1d::transposed(w, b, c[3], c[4], fin);
        const auto full = torch::leaky_relu(torch::conv_transpose1d(x, w, b, {c[3]}, {c[4]}, {0}, 1, {1}), 0.2);
        const int64_t out_len = full.size(2);
        for (const auto &[lo, hi] : {std::pair<int64_t, int64_t>{0, out_len}, {1, 100}, {37, std::min<int64_t>(1500, out_len)}, {out_len - 13, out_len}}) {
            const auto [in_lo, in_hi] = up.input_span(lo, hi);
            const int64_t src_lo = std::max<int64_t>(0, in_lo), src_hi = std::min(len, in_hi);
            const Padded src = Padded::from(x.narrow(2, src_lo, src_hi - src_lo), up.needed_margin());
            const int64_t dst_lo = std::max<int64_t>(0, lo - 5), dst_len = std::min(out_len, hi + 5) - dst_lo;
            const auto prior = torch::randn({1, c[1], dst_len});
            Padded dst = Padded::from(prior, 0);
            up.run_range(src, src_lo, dst, dst_lo, lo, hi);
            auto want = prior.clone();
            want.narrow(2, lo - dst_lo, hi - lo) += full.narrow(2, lo, hi - lo);
            const auto got = dst.interior();
            EXPECT_LT(rel_err(got, want), kRelTol) << "k" << c[2] << " s" << c[3] << " [" << lo << ", " << hi << ")";
            EXPECT_TRUE(torch::equal(got.narrow(2, 0, lo - dst_lo), prior.narrow(2, 0, lo - dst_lo)));
            EXPECT_TRUE(torch::equal(got.narrow(2, hi - dst_lo, dst_len - (hi - dst_lo)),
                                     prior.narrow(2, hi - dst_lo, dst_len - (hi - dst_lo))));
        }
    }
}

TEST(FastConv, TransposedSameValuesAtAnyThreadCount) {
    // Many tiles over channels and inputs; each output is still summed by
    // one thread in one order, whichever thread takes its tile.
    torch::NoGradGuard no_grad;
    torch::manual_seed(15);
    const auto up = TapConv1d::transposed(torch::randn({64, 48, 16}), torch::randn({48}), 8, 4, {});
    const Padded src = Padded::from(torch::randn({1, 64, 700}), up.needed_margin());
    const int threads = torch::get_num_threads();
    std::vector<torch::Tensor> outs;
    for (int t : {1, 3, 4}) {
        torch::set_num_threads(t);
        Padded dst = Padded::zeros(48, up.out_length(700), 0);
        up.run(src, dst);
        outs.push_back(dst.storage.clone());
    }
    torch::set_num_threads(threads);
    EXPECT_TRUE(torch::equal(outs[0], outs[1]));
    EXPECT_TRUE(torch::equal(outs[0], outs[2]));
}

TEST(FastConv, RejectsMismatchedBuffers) {
    auto conv = TapConv1d::conv(torch::randn({8, 16, 3}), torch::zeros({8}), 1, 1, {});
    Padded dst = Padded::zeros(8, 10, 1);
    EXPECT_THROW(conv.run(Padded::zeros(12, 10, 1), dst), std::invalid_argument); // channels
    EXPECT_THROW(conv.run(Padded::zeros(16, 11, 1), dst), std::invalid_argument); // length
    EXPECT_THROW(conv.run(Padded::zeros(16, 10, 0), dst), std::invalid_argument); // margin
    EXPECT_NO_THROW(conv.run(Padded::zeros(16, 10, 1), dst));
}

TEST(FastConv, InputActivationInEveryForm) {
    // run_range_on_leaky equals the leaky ReLU pass followed by run_range,
    // in the form each span takes: FFT or Winograd on a long span, one
    // product per tap on a short one and for a kernel without a fast form.
    torch::NoGradGuard no_grad;
    torch::manual_seed(12);
    const int64_t ch = 64, len = 20000;
    for (int64_t k : {3, 5, 11}) {
        for (int64_t d : {1, 3}) {
            const int64_t pad = d * (k - 1) / 2;
            auto w = torch::randn({ch, ch, k}) / std::sqrt(double(ch * k));
            auto b = torch::randn({ch});
            auto conv = TapConv1d::conv(w, b, pad, d, {false, 0.f, true});
            const Padded src = Padded::from(torch::randn({1, ch, len}), pad);
            Padded activated = Padded::zeros(ch, len, pad);
            leaky_relu_into(src, activated, 0.1f);
            for (int64_t span : {len, int64_t(37), int64_t(1)}) {
                const bool fast = conv.uses_fft(span) || conv.uses_winograd(span);
                if (k == 5 || span == 1) ASSERT_FALSE(fast) << "k " << k << " d " << d << " span " << span;
                if (k != 5 && d == 1 && span == len) ASSERT_TRUE(fast) << "k " << k;
                const auto prior = torch::randn({1, ch, len});
                Padded fused = Padded::from(prior, 0), separate = Padded::from(prior, 0);
                const int64_t lo = (len - span) / 2;
                conv.run_range_on_leaky(src, 0, fused, 0, lo, lo + span, 0.1f);
                conv.run_range(activated, 0, separate, 0, lo, lo + span);
                EXPECT_LT(rel_err(fused.interior(), separate.interior()), kRelTol)
                    << "k " << k << " d " << d << " span " << span;
            }
        }
    }
    auto up = TapConv1d::transposed(torch::randn({ch, ch, 4}), torch::randn({ch}), 2, 1, {});
    const Padded src = Padded::zeros(ch, 10, 4);
    Padded dst = Padded::zeros(ch, 20, 0);
    EXPECT_THROW(up.run_range_on_leaky(src, 0, dst, 0, 0, 20, 0.1f), std::invalid_argument);
}

TEST(FastConv, ElementwisePassesKeepMarginsZero) {
    Padded a = Padded::from(torch::randn({1, 3, 5}), 2), b = Padded::from(torch::randn({1, 3, 5}), 2);
    Padded d = Padded::zeros(3, 5, 2);
    mean_leaky_relu_into(a, &b, nullptr, 0, 3.f, 0.1f, d, 0, 0, 5);
    EXPECT_TRUE(torch::allclose(d.interior(), torch::leaky_relu((a.interior() + b.interior()) / 3.0, 0.1)));
    add_into(a, d);
    leaky_relu_into(d, d, 0.01f);
    EXPECT_EQ(d.storage.narrow(1, 0, 2).abs().sum().item<float>(), 0.f);
    EXPECT_EQ(d.storage.narrow(1, 7, 2).abs().sum().item<float>(), 0.f);
}

TEST(FastConv, MeanOfBlocksWritesOnlyItsRange) {
    // The sources hold positions from 10 on; the destination, of another
    // length and margin, from dst_lo on. Only [lo, hi) of it changes, to
    // the mean of the sources given.
    torch::NoGradGuard no_grad;
    torch::manual_seed(13);
    const int64_t ch = 5, len = 70000, src_lo = 10;
    std::vector<Padded> src;
    for (int s = 0; s < 3; ++s) src.push_back(Padded::from(torch::randn({1, ch, len}), 3));
    struct Case {
        int sources;
        int64_t dst_lo, dst_len, dst_margin, lo, hi;
    };
    for (const Case &c : {Case{1, 10, len, 3, 10, 10 + len}, Case{2, 0, 100, 1, 40, 95},
                          Case{3, 20, 60000, 2, 100, 60020}, Case{3, 500, 9, 0, 501, 502},
                          Case{2, 30, 50, 4, 30, 30}}) {
        Padded dst = Padded::from(torch::full({1, ch, c.dst_len}, 7.f), c.dst_margin);
        const torch::Tensor before = dst.storage.clone();
        mean_leaky_relu_into(src[0], c.sources > 1 ? &src[1] : nullptr, c.sources > 2 ? &src[2] : nullptr, src_lo,
                             3.f, 0.1f, dst, c.dst_lo, c.lo, c.hi);
        torch::Tensor want = before.clone();
        const int64_t n = c.hi - c.lo;
        if (n > 0) {
            torch::Tensor total = src[0].storage.narrow(1, 3 + c.lo - src_lo, n).clone();
            for (int s = 1; s < c.sources; ++s) total += src[size_t(s)].storage.narrow(1, 3 + c.lo - src_lo, n);
            want.narrow(1, c.dst_margin + c.lo - c.dst_lo, n).copy_(torch::leaky_relu(total / 3.0, 0.1));
        }
        EXPECT_TRUE(torch::allclose(dst.storage, want, 1e-6, 1e-6))
            << c.sources << " sources, range " << c.lo << ".." << c.hi;
    }
    Padded dst = Padded::zeros(ch, 100, 1);
    EXPECT_THROW(mean_leaky_relu_into(src[0], nullptr, nullptr, src_lo, 3.f, 0.1f, dst, 0, 5, 101),
                 std::invalid_argument);
    EXPECT_THROW(mean_leaky_relu_into(src[0], nullptr, nullptr, src_lo, 3.f, 0.1f, dst, 0, 5, 50),
                 std::invalid_argument); // before the sources' first position
    Padded narrow = Padded::zeros(ch, len - 1, 3);
    EXPECT_THROW(mean_leaky_relu_into(src[0], &narrow, nullptr, src_lo, 3.f, 0.1f, dst, 0, 20, 30),
                 std::invalid_argument);
}

TEST(FastConv, MonoTanhMatchesConvPost) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(6);
    for (int64_t len : {1, 3, 2500}) {
        auto w = torch::randn({1, 64, 7}) / 10;
        auto u = torch::leaky_relu(torch::randn({1, 64, len}), 0.01);
        auto want = torch::tanh(torch::conv1d(u, w, {}, {1}, {3}, {1}, 1));
        auto got = conv_to_mono_tanh(Padded::from(u, 3), w);
        ASSERT_EQ(got.sizes(), want.sizes());
        EXPECT_LT(max_abs_diff(got, want), 1e-5) << len; // tanh output is O(1)
    }
}

TEST(FastDecoder, MatchesPlainPass) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(7);
    // Reduced width (128 -> 8 channels) at several lengths, then the real
    // width (1024 -> 64) at T = 2.
    const int64_t cases[][2] = {{128, 1}, {128, 3}, {1024, 2}};
    for (const auto &c : cases) {
        auto params = random_decoder(192, c[0], 0.1);
        FastDecoder fast(params);
        auto x = torch::randn({1, 192, c[1]});
        auto want = plain_decoder(params, x);
        auto got = fast.forward(x);
        ASSERT_EQ(got.sizes(), (std::vector<int64_t>{1, 1, 512 * c[1]}));
        // Sixteen convolutions deep the float32 reorderings compound; the
        // waveform is O(1), so an absolute bound reads directly.
        EXPECT_LT(max_abs_diff(got, want), 5e-5) << c[0] << " T=" << c[1];
        // A second call reuses the buffers and must give the same samples.
        EXPECT_TRUE(torch::equal(fast.forward(x), got));
    }
}

TEST(FastDecoder, LongSequenceDecodedInChunksMatchesPlainPass) {
    // Past one chunk the whole pass runs chunk after chunk with every stage
    // carried across the cuts; a cut that dropped, repeated or misplaced a
    // sample at any stage would show in the chunks after it. Reduced width,
    // so the plain pass stays cheap; lengths one frame past a whole chunk and
    // a few frames short of three.
    torch::NoGradGuard no_grad;
    torch::manual_seed(10);
    auto params = random_decoder(192, 128, 0.1);
    FastDecoder fast(params);
    for (int64_t frames : {FastDecoder::kChunkFrames + 1, 3 * FastDecoder::kChunkFrames - 5}) {
        auto x = torch::randn({1, 192, frames});
        auto want = plain_decoder(params, x);
        auto got = fast.forward(x);
        ASSERT_EQ(got.sizes(), want.sizes()) << frames;
        EXPECT_GT(sable::test::snr_db(got, want), 100.0) << frames;
        EXPECT_LT(max_abs_diff(got, want), 5e-5) << frames;
    }
}

TEST(FastDecoder, MatchesPlainPassWithFftLayers) {
    // At the real width and about a hundred frames the long-kernel layers
    // of every stage run through the FFT form (over fewer, the first
    // stage's are cheaper direct: its filter transform outweighs them).
    torch::NoGradGuard no_grad;
    torch::manual_seed(10);
    auto params = random_decoder(192, 1024, 0.1);
    constexpr int64_t kFrames = 96;
    ASSERT_TRUE(TapConv1d::conv(params.resblocks[0][2].convs1[0].weight, params.resblocks[0][2].convs1[0].bias,
                                5, 1, {})
                    .uses_fft(8 * kFrames));
    FastDecoder fast(params);
    auto x = torch::randn({1, 192, kFrames});
    auto want = plain_decoder(params, x);
    auto got = fast.forward(x);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_GE(sable::test::snr_db(got, want), 100.0);
}

TEST(FastDecoder, MatchesPlainPassWithWinogradLayers) {
    // At the real width and a few dozen frames the kernel-3 layers run
    // through the Winograd form, dense and dilated, on the chunks' spans.
    torch::NoGradGuard no_grad;
    torch::manual_seed(11);
    auto params = random_decoder(192, 1024, 0.1);
    const int64_t frames = 48;
    for (int64_t d : {1, 3}) {
        const auto &layer = params.resblocks[1][0].convs1[d == 1 ? 0 : 1];
        ASSERT_TRUE(TapConv1d::conv(layer.weight, layer.bias, d, d, {}).uses_winograd(64 * frames)) << "d " << d;
    }
    FastDecoder fast(params);
    auto x = torch::randn({1, 192, frames});
    auto want = plain_decoder(params, x);
    auto got = fast.forward(x);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_GE(sable::test::snr_db(got, want), 100.0);
}

TEST(FastDecoder, BatchRowsAreIndependent) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(8);
    auto params = random_decoder(16, 128, 0.1);
    FastDecoder fast(params);
    auto x = torch::randn({2, 16, 2});
    auto both = fast.forward(x);
    ASSERT_EQ(both.sizes(), (std::vector<int64_t>{2, 1, 1024}));
    EXPECT_TRUE(torch::equal(both[1], fast.forward(x.narrow(0, 1, 1))[0]));
    EXPECT_LT(max_abs_diff(both, plain_decoder(params, x)), 5e-5);
}

TEST(FastDecoder, PreparedModuleKeepsAutogradPath) {
    Decoder dec;
    randomize_parameters(*dec, 5);
    dec->prepare();
    auto x = torch::randn({1, 192, 1});
    // With gradients on, the module computes through libtorch so that the
    // result stays differentiable; with them off it takes the fast path.
    auto with_grad = dec->forward(x);
    EXPECT_TRUE(with_grad.requires_grad());
    {
        torch::NoGradGuard no_grad;
        auto fast = dec->forward(x);
        EXPECT_FALSE(fast.requires_grad());
        EXPECT_LT(max_abs_diff(fast, with_grad.detach()), 5e-5);
        // The fast path really ran: dropping it changes the rounding.
        dec->fast.reset();
        EXPECT_GT(max_abs_diff(dec->forward(x), fast), 0.0);
    }
}

TEST(FastDecoder, PrepareKeepsParametersAndSharesTheirMemory) {
    torch::NoGradGuard no_grad;
    Decoder dec;
    randomize_parameters(*dec, 6);
    std::vector<torch::Tensor> before;
    for (const auto &p : dec->parameters()) before.push_back(p.clone());
    dec->prepare();
    auto after = dec->parameters();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(torch::equal(after[i], before[i])) << i;
    // Changing a parameter in place changes what the fast path computes:
    // the two share one copy of the weights.
    auto x = torch::randn({1, 192, 1});
    auto fast_before = dec->forward(x);
    dec->resblocks->at<ResBlockImpl>(0).convs2->at<WNConv1dImpl>(0).weight.mul_(2.f);
    auto fast_after = dec->forward(x);
    EXPECT_GT(max_abs_diff(fast_after, fast_before), 1e-4);
    auto fast = dec->fast;
    dec->fast.reset();
    EXPECT_LT(max_abs_diff(dec->forward(x), fast_after), 5e-5);
    dec->fast = fast;
}

TEST(FastDecoder, SameSamplesAtAnyThreadCount) {
    // Tiles shrink as threads are added, but every output sample is still
    // summed in the same order by one thread: the host's thread setting
    // must not change the waveform.
    torch::NoGradGuard no_grad;
    torch::manual_seed(9);
    auto params = random_decoder(192, 128, 0.1);
    FastDecoder fast(params);
    auto x = torch::randn({1, 192, 6});
    const int threads = torch::get_num_threads();
    torch::set_num_threads(1);
    auto one = fast.forward(x);
    torch::set_num_threads(4);
    auto four = fast.forward(x);
    torch::set_num_threads(threads);
    EXPECT_TRUE(torch::equal(one, four));
}

TEST(FastDecoder, ObservedStepsLeaveTheSamplesAlone) {
    // Timing the steps for a benchmark runs each step once, as without an
    // observer, and names every stage's upsampling, convolutions and mean
    // once per piece.
    torch::NoGradGuard no_grad;
    torch::manual_seed(14);
    auto params = random_decoder(192, 128, 0.1);
    FastDecoder fast(params);
    auto x = torch::randn({1, 192, FastDecoder::kChunkFrames + 9});
    const auto plain = fast.forward(x);
    std::map<std::pair<int, std::string>, int> seen;
    fast.observe_steps([&](int stage, const char *step, double seconds) {
        EXPECT_GE(seconds, 0.0);
        ++seen[{stage, step}];
    });
    const auto observed = fast.forward(x);
    fast.observe_steps(nullptr);
    EXPECT_TRUE(torch::equal(plain, observed));
    const auto count = [&](int stage, const char *step) { return seen[std::make_pair(stage, std::string(step))]; };
    EXPECT_EQ(count(-1, "conv_post"), 2); // one per chunk
    EXPECT_GE(count(-1, "conv_pre"), 1);
    for (int stage = 0; stage < 4; ++stage) {
        const int pieces = count(stage, "upsampling");
        EXPECT_GE(pieces, 1) << stage;
        EXPECT_EQ(count(stage, "mean"), pieces) << stage;
        // Three blocks of three iterations, two convolutions each; the
        // first two blocks run on copies of the upsampled x, made at once.
        EXPECT_EQ(count(stage, "copy"), pieces) << stage;
        const int convs = count(stage, "conv fft") + count(stage, "conv winograd") + count(stage, "conv direct");
        EXPECT_EQ(convs, 18 * pieces) << stage;
    }
    for (const auto &[key, count] : seen) EXPECT_LT(key.first, 4) << key.second;
}
