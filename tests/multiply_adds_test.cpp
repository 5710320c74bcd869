// The count of multiply-adds each convolution form executes, and the
// decoder's sum of them over the calls forward() makes: one product per tap
// costs exactly k in out per output; the FFT and Winograd forms cost their
// products' share of that plus transforms bounded by the algorithms' own
// arithmetic; the decoder's count is the direct one on a single window and
// grows only by the edges its chunks run again.
#include "model/fast_decoder.h"
#include "model/kernels/fft_conv.h"
#include "model/kernels/tap_conv.h"
#include "model/kernels/winograd_conv.h"
#include "support/random_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace sable;
using sable::test::random_decoder;

namespace {

torch::Tensor random_taps(int64_t k, int64_t out, int64_t in) { return torch::randn({k, out, in}); }

// One product per tap over the whole sequence: each layer's weight count
// times the length of its input (transposed) or output (every other one).
double direct_count(const DecoderParams &p, int64_t frames) {
    double macs = double(p.pre_weight.numel()) * double(frames);
    int64_t len = frames;
    for (size_t i = 0; i < p.up_weight.size(); ++i) {
        macs += double(p.up_weight[i].numel()) * double(len);
        len *= p.up_stride[i];
        for (const auto &rb : p.resblocks[i])
            for (size_t n = 0; n < rb.convs1.size(); ++n)
                macs += double(rb.convs1[n].weight.numel() + rb.convs2[n].weight.numel()) * double(len);
    }
    return macs + double(p.post_weight.numel()) * double(len);
}

} // namespace

TEST(MultiplyAdds, DirectFormCountsEveryTap) {
    // Spans too short (or channels too few) for a fast form, and the
    // direct-only copy of a convolution whose span would take the FFT form.
    torch::manual_seed(31);
    struct Case {
        int64_t in, out, k, pad, d, len;
    };
    const Case cases[] = {
        {64, 64, 11, 5, 1, 3},  // FFT-capable kernel, a few outputs
        {64, 64, 3, 1, 1, 1},   // Winograd-capable kernel, one output
        {16, 8, 3, 3, 3, 500},  // too few channels for the Winograd form to pay
        {8, 12, 7, 9, 3, 2000}, // likewise for the FFT form
        {5, 3, 1, 0, 1, 40},    // 1 x 1
    };
    for (const auto &c : cases) {
        const auto conv =
            TapConv1d::conv(torch::randn({c.out, c.in, c.k}), torch::zeros({c.out}), c.pad, c.d, {});
        ASSERT_FALSE(conv.uses_fft(c.len) || conv.uses_winograd(c.len)) << "k " << c.k << " L " << c.len;
        // Where the span starts does not matter.
        for (int64_t lo : {int64_t(0), int64_t(17)})
            EXPECT_EQ(conv.multiply_adds(lo, lo + c.len), double(c.k * c.in * c.out * c.len))
                << c.in << "->" << c.out << " k " << c.k << " L " << c.len;
    }
    const auto fft_conv = TapConv1d::conv(torch::randn({64, 64, 11}), torch::zeros({64}), 5, 1, {});
    ASSERT_TRUE(fft_conv.uses_fft(4000));
    EXPECT_LT(fft_conv.multiply_adds(0, 4000), 11.0 * 64 * 64 * 4000);
    EXPECT_EQ(fft_conv.direct_only().multiply_adds(0, 4000), 11.0 * 64 * 64 * 4000);
}

TEST(MultiplyAdds, TransposedCountsEveryTapOfEachInputItReads) {
    // Output m of a transposed convolution gathers tap j of input (m + p -
    // j) / s wherever that divides (inputs past the sequence's ends are the
    // margins' zeros, still multiplied). The form takes all k taps of every
    // input that some output reads, in one product per run of inputs: over
    // a short span (one run) that is k in out per input read, the inputs
    // collected here pair by pair. A long span's runs, of at least 64
    // inputs each, read the last ceil(k / s) - 1 inputs of the run before
    // theirs again.
    const int64_t cases[][5] = {
        // in, out, kernel, stride, padding
        {32, 16, 16, 8, 4}, {16, 8, 4, 2, 1}, // decoder stages: k / s taps per output
        {16, 8, 5, 3, 0},                     // kernel not a multiple of the stride
        {6, 4, 2, 4, 0},                      // kernel shorter than the stride
        {8, 16, 3, 1, 1},                     // stride 1
    };
    for (const auto &c : cases) {
        const int64_t k = c[2], s = c[3], p = c[4];
        const auto up = TapConv1d::transposed(torch::randn({c[0], c[1], k}), torch::zeros({c[1]}), s, p, {});
        const double per_input = double(k * c[0] * c[1]);
        for (const auto &[lo, hi] : {std::pair<int64_t, int64_t>{0, 40}, {5, 22}, {7, 8}, {3, 3 + 64 * s * 5 + 11}}) {
            std::set<int64_t> inputs;
            for (int64_t m = lo; m < hi; ++m)
                for (int64_t j = 0; j < k; ++j)
                    if ((m + p - j) % s == 0) inputs.insert((m + p - j) / s);
            const double read = double(inputs.size());
            if (hi - lo <= 40) {
                EXPECT_EQ(up.multiply_adds(lo, hi), read * per_input) << "k " << k << " s " << s << " [" << lo << ", " << hi << ")";
            } else {
                const double again = double((k + s - 1) / s - 1) * std::ceil(read / 64);
                EXPECT_GE(up.multiply_adds(lo, hi), read * per_input) << "k " << k << " s " << s;
                EXPECT_LE(up.multiply_adds(lo, hi), (read + again) * per_input) << "k " << k << " s " << s;
            }
        }
    }
}

TEST(MultiplyAdds, FftFormCostsItsProductsPlusTransforms) {
    // Lengths of whole blocks in every phase, 16 blocks to a lane group and
    // one chunk, so neither a block's tail nor a padding lane adds work.
    // Per block of N - k + 1 outputs a channel pair takes N / 2 - 1 complex
    // bins of three real products and two real bins of one: 3N / 2 - 1,
    // against k per output directly. The transforms of a block's input and
    // output channels cost at most what a complex FFT of N points does,
    // 5 N log2 N flops each; per complex bin the sums Xr + Xi take at most
    // one flop per input value for each tile of output rows, of at least 32
    // rows where the steps go as phases and of at least 3 where a task
    // carries a lane group through them; the filter spectra are 3 (N / 2 +
    // 1) rows of k taps per pair.
    torch::manual_seed(32);
    struct Case {
        int64_t in, out, k, d, n, blocks; // blocks per phase
        int64_t tile_rows;
    };
    const Case cases[] = {
        {64, 64, 11, 1, 64, 32, 32},
        {64, 64, 11, 5, 64, 16, 32},  // dilated: five phases
        {32, 48, 7, 3, 32, 16, 32},   // in != out, a smaller transform
        {128, 128, 11, 1, 128, 16, 32}, // filter spectra in groups
        {64, 64, 11, 1, 64, 256, 3},  // a task per lane group
        {48, 32, 7, 3, 64, 96, 3},
    };
    for (const auto &c : cases) {
        const FftConv conv(random_taps(c.k, c.out, c.in), c.d, c.n);
        const int64_t step = c.n - c.k + 1, len = c.d * step * c.blocks;
        const double direct = double(c.k * c.in * c.out * len);
        const double products = double(3 * c.n / 2 - 1) / double(step * c.k);
        const double row_tiles = double((c.out + c.tile_rows - 1) / c.tile_rows);
        const double transforms =
            (5.0 * double(c.n) * std::log2(double(c.n)) * double(c.in + c.out) +
             double(c.n / 2 - 1) * double(c.in) * row_tiles) /
            (2.0 * double(c.k * c.in * c.out * step));
        const double filters = 3.0 * double(c.n / 2 + 1) / double(len);
        const double ratio = conv.multiply_adds(len) / direct;
        EXPECT_GT(ratio, products) << "k " << c.k << " d " << c.d << " N " << c.n;
        EXPECT_LE(ratio, products + transforms + filters) << "k " << c.k << " d " << c.d << " N " << c.n;
    }
}

TEST(MultiplyAdds, WinogradFormCostsItsProductsPlusTransforms) {
    // Lengths of whole vectors of 16 tiles per phase in every task, so no
    // padding lane adds work. F(m, 3) takes alpha = m + 2 products per tile
    // of m outputs, against 3 per output directly. Each tile's input
    // transform is alpha points of at most alpha terms per input channel
    // (repeated for each block of at most 64 output rows a task takes),
    // its output transform m outputs of alpha terms per output channel,
    // and the filter transform at most alpha k terms per channel pair.
    torch::manual_seed(33);
    struct Case {
        int64_t in, out, d, m, len;
    };
    const Case cases[] = {
        {64, 64, 1, 4, 4 * 16 * 32},
        {64, 64, 3, 4, 12 * 16 * 8},  // dilated: three phases
        {96, 48, 1, 2, 2 * 16 * 20},  // F(2, 3), in != out
        {64, 32, 1, 6, 6 * 16 * 10},  // F(6, 3)
        {256, 256, 3, 4, 12 * 16 * 4}, // a short span: output rows split between tasks
    };
    for (const auto &c : cases) {
        const int64_t k = 3, alpha = c.m + k - 1;
        const WinogradConv conv(random_taps(k, c.out, c.in), c.d, c.m);
        const double direct = double(k * c.in * c.out * c.len);
        const double products = double(alpha) / double(c.m * k);
        const double row_blocks = double((c.out + 63) / 64);
        const double transforms = double(alpha * alpha) * row_blocks / double(c.m * k * c.out) +
                                  double(alpha) / double(k * c.in);
        const double filters = double(alpha) / double(c.len);
        const double ratio = conv.multiply_adds(c.len) / direct;
        EXPECT_GT(ratio, products) << "m " << c.m << " d " << c.d;
        EXPECT_LE(ratio, products + transforms + filters) << "m " << c.m << " d " << c.d;
    }
}

TEST(MultiplyAdds, DecoderCountsTheCallsItsChunksMake) {
    // A narrow decoder, every layer too narrow for a fast form, so each
    // executed multiply-add is one of the direct products (the upsampling's
    // inputs that two of its runs share aside).
    torch::manual_seed(34);
    const auto params = random_decoder(192, 32, 0.1);
    int64_t len = FastDecoder::kChunkFrames * 3;
    const auto pre = TapConv1d::conv(params.pre_weight, params.pre_bias, params.pre_padding, 1, {});
    ASSERT_FALSE(pre.uses_fft(len) || pre.uses_winograd(len));
    for (size_t i = 0; i < params.up_weight.size(); ++i) {
        len *= params.up_stride[i];
        for (const auto &rb : params.resblocks[i])
            for (const auto *convs : {&rb.convs1, &rb.convs2})
                for (const auto &c : *convs) {
                    const auto conv = TapConv1d::conv(c.weight, c.bias, c.padding, c.dilation, {});
                    ASSERT_FALSE(conv.uses_fft(len) || conv.uses_winograd(len)) << "stage " << i;
                }
    }
    const FastDecoder fast(params);

    // One chunk: every layer runs once over the whole sequence. Each
    // upsampling takes all taps of every input its runs read: the direct
    // count, plus up to ceil(k / s) - 1 inputs more in the margin at either
    // end and again where two runs meet (a run holds at least 64 of the
    // inputs + 1 output groups).
    for (int64_t frames : {int64_t(1), int64_t(5), FastDecoder::kChunkFrames}) {
        double again = 0;
        int64_t inputs = frames;
        for (size_t i = 0; i < params.up_weight.size(); ++i) {
            const int64_t s = params.up_stride[i], k = params.up_weight[i].size(2);
            again += double(params.up_weight[i].numel()) * double((k + s - 1) / s - 1) *
                     (std::ceil(double(inputs + 1) / 64) + 1);
            inputs *= s;
        }
        EXPECT_GE(fast.multiply_adds(frames), direct_count(params, frames)) << frames;
        EXPECT_LE(fast.multiply_adds(frames), direct_count(params, frames) + again) << frames;
    }

    // Several chunks: each stage runs a piece per chunk at most, and a piece
    // runs its layers again only within the residual blocks' reach R of its
    // new outputs, on both sides (R the largest sum of a block's paddings);
    // conv_pre runs again as far as the upsampling reads that reach.
    double per_chunk = 0;
    for (size_t i = 0; i < params.up_weight.size(); ++i) {
        int64_t reach = 0;
        double stage = double(params.up_weight[i].numel()) / double(params.up_stride[i]);
        for (const auto &rb : params.resblocks[i]) {
            int64_t block = 0;
            for (size_t n = 0; n < rb.convs1.size(); ++n) {
                block += rb.convs1[n].padding + rb.convs2[n].padding;
                stage += double(rb.convs1[n].weight.numel() + rb.convs2[n].weight.numel());
            }
            reach = std::max(reach, block);
        }
        per_chunk += 2.0 * double(reach) * stage;
        if (i == 0) {
            const int64_t s = params.up_stride[0], k = params.up_weight[0].size(2);
            const double frames_again = std::ceil(double(2 * reach + k) / double(s)) + 2;
            per_chunk += frames_again * double(params.pre_weight.numel());
        }
    }
    for (int64_t frames : {FastDecoder::kChunkFrames + 1, 3 * FastDecoder::kChunkFrames - 5}) {
        const double chunks = std::ceil(double(frames) / double(FastDecoder::kChunkFrames));
        const double direct = direct_count(params, frames), executed = fast.multiply_adds(frames);
        EXPECT_GT(executed, direct) << frames;
        EXPECT_LE(executed, direct + chunks * per_chunk) << frames;
    }
    EXPECT_THROW(fast.multiply_adds(0), std::invalid_argument);
}

TEST(MultiplyAdds, DecoderCountAtRealWidthIsBelowDirectAndThreadFree) {
    // At the real width the fast forms run, so fewer multiply-adds execute
    // than the direct products need, yet at least the cheapest form's
    // products: 2 / k of the direct ones for kernel k (the FFT form's
    // (2N - 2) / ((N - k + 1) k) for any N; the Winograd form's is more).
    // The count follows the shape and span only, never the threads.
    torch::manual_seed(35);
    const auto params = random_decoder(192, 1024, 0.0);
    const FastDecoder fast(params);
    const int threads = torch::get_num_threads();
    for (int64_t frames : {int64_t(40), int64_t(500)}) {
        torch::set_num_threads(1);
        const double one = fast.multiply_adds(frames);
        torch::set_num_threads(4);
        const double four = fast.multiply_adds(frames);
        const double direct = direct_count(params, frames);
        EXPECT_EQ(one, four) << frames;
        EXPECT_LT(one, direct) << frames;
        EXPECT_GT(one, direct * 2.0 / 11.0) << frames;
    }
    torch::set_num_threads(threads);
}
