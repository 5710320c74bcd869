// Window-by-window decoding gives the whole-sequence decoder's samples, for
// windows from one frame to the whole sequence, on the module path (each
// window decoded with full context) and on the fast path (each window
// decoded over its cone of spans), and stops when asked.
#include "model/decoder_stream.h"
#include "random_archive.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace sable;

namespace {

constexpr int64_t kFrames = 36;

struct Fixture {
    Decoder plain, fast; // the same parameters; fast is prepared
    torch::Tensor z, whole;
    Fixture() {
        torch::NoGradGuard no_grad;
        randomize_parameters(*plain, 3);
        randomize_parameters(*fast, 3);
        fast->prepare();
        z = torch::randn({1, 192, kFrames}, torch::TensorOptions().dtype(torch::kFloat)) * 0.7;
        whole = plain->forward(z).reshape({-1});
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Decodes with the plan, stopping after max_windows windows.
torch::Tensor decode(Decoder &decoder, const WindowPlan &plan, int max_windows, bool *finished,
                     int *windows) {
    torch::NoGradGuard no_grad;
    std::vector<torch::Tensor> parts;
    *finished = decode_in_windows(*decoder, fixture().z, plan, [&](const torch::Tensor &s) {
        parts.push_back(s);
        return int(parts.size()) < max_windows;
    });
    *windows = int(parts.size());
    return torch::cat(parts);
}

// Windows of n frames each.
WindowPlan uniform(int n) { return {n, n, 1, n}; }

struct PlanCase {
    WindowPlan plan;
    int windows;
};

void expect_whole(Decoder &decoder, const PlanCase &c) {
    bool finished = false;
    int windows = 0;
    const torch::Tensor got = decode(decoder, c.plan, 1000, &finished, &windows);
    EXPECT_TRUE(finished);
    EXPECT_EQ(windows, c.windows) << c.plan.first_frames;
    ASSERT_EQ(got.numel(), fixture().whole.numel());
    // Same operations on the same values, only other buffer sizes and
    // tilings: the difference is float rounding, far below 80 dB (the fast
    // path against the module adds its own ~1e-6 rounding).
    EXPECT_GT(sable::test::snr_db(got, fixture().whole), 80.0) << c.plan.first_frames;
}

} // namespace

TEST(DecoderStream, WindowsGrowAndEndOnTheLargestSizesGrid) {
    const struct {
        WindowPlan plan;
        int64_t frames;
        std::vector<int64_t> sizes;
    } cases[] = {
        // 1, 4, 16, then 64 would cross 80: cut there; then whole chunks.
        {{1, 4, 4, 80}, 400, {1, 4, 16, 59, 80, 80, 80, 80}},
        {{16, 32, 2, 80}, 200, {16, 32, 32, 80, 40}},
        {{2, 5, 3, 20}, 36, {2, 5, 13, 16}},
        {{100, 1, 1, 80}, 90, {80, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, // a first window above the largest
        {{1, 4, 2, 256}, 3, {1, 2}},
    };
    for (const auto &c : cases) {
        std::vector<int64_t> sizes;
        int64_t at = 0;
        for (const auto &[begin, end] : plan_windows(c.plan, c.frames)) {
            EXPECT_EQ(begin, at);
            sizes.push_back(end - begin);
            at = end;
        }
        EXPECT_EQ(at, c.frames);
        EXPECT_EQ(sizes, c.sizes) << c.plan.first_frames << "," << c.plan.second_frames;
    }
}

TEST(DecoderStream, ContextCoversTheReceptiveField) { EXPECT_EQ(fixture().plain->context_frames(), 15); }

TEST(DecoderStream, WindowsMatchWholeSequence) {
    ASSERT_GT(fixture().whole.abs().max().item<float>(), 0.05f); // the decoder really produces signal
    const int context = fixture().plain->context_frames();
    // With windows of exactly the context (15), the first window is cut on
    // its right (decoded 0..30), the last on its left (15..36); with
    // windows of 4, middle windows are cut on both sides.
    const PlanCase cases[] = {
        {uniform(context), 3},
        {uniform(4), 9}, // window 16..20 is decoded from 1..35
    };
    for (const auto &c : cases) expect_whole(fixture().plain, c);
}

TEST(DecoderStream, ConeWindowsMatchWholeSequence) {
    const int context = fixture().plain->context_frames();
    const PlanCase cases[] = {
        {uniform(1), int(kFrames)},      // every window cut on both sides
        {uniform(context), 3},           // exactly the receptive field
        {uniform(int(kFrames)), 1},      // the whole utterance in one
        {WindowPlan{}, 5},               // the default: 1, 4, 8, 16, then the 7 left
        {{2, 5, 3, 20}, 4},              // 2, 5, 13 (cut at 20), then the 16 left
    };
    for (const auto &c : cases) expect_whole(fixture().fast, c);
}

TEST(DecoderStream, ConeReadsOnlyItsInputFrames) {
    torch::NoGradGuard no_grad;
    FastDecoder &fast = *fixture().fast->fast;
    const torch::Tensor &z = fixture().z, &whole = fixture().whole;
    const int context = fixture().plain->context_frames();
    const std::pair<int64_t, int64_t> ranges[] = {{0, 1}, {17, 18}, {35, 36}, {5, 21}, {0, kFrames}};
    for (const auto &[begin, end] : ranges) {
        const auto [lo, hi] = fast.input_frames(begin, end, kFrames);
        // The cone stays within the receptive field (so frame 17's stops
        // short of both ends).
        EXPECT_GE(lo, std::max<int64_t>(0, begin - context)) << begin;
        EXPECT_LE(hi, std::min<int64_t>(kFrames, end + context)) << begin;
        EXPECT_LE(lo, begin);
        EXPECT_GE(hi, end);
        // Given only those frames, the range's samples are the whole pass's.
        const torch::Tensor got = fast.forward_range(z.narrow(2, lo, hi - lo), lo, kFrames, begin, end);
        ASSERT_EQ(got.numel(), (end - begin) * 512);
        EXPECT_GT(sable::test::snr_db(got.reshape({-1}), whole.narrow(0, begin * 512, (end - begin) * 512)),
                  80.0)
            << begin << ".." << end;
    }
    // A window that misses frames the range reads is refused.
    EXPECT_THROW(fast.forward_range(z.narrow(2, 3, 20), 3, kFrames, 17, 18), std::invalid_argument);
    EXPECT_THROW(fast.forward_range(z, 0, kFrames, 30, 37), std::invalid_argument);
}

TEST(DecoderStream, LatentIsReadOnlyWhereFinished) {
    // A latent supplied piece by piece: frames the source has not finished
    // are NaN, so any read of them would show in the samples.
    torch::NoGradGuard no_grad;
    const torch::Tensor &z = fixture().z;
    std::vector<int64_t> asked;
    const LatentSource source = [&](int64_t hi) {
        asked.push_back(hi);
        torch::Tensor partial = z.clone();
        if (hi < kFrames) partial.narrow(2, hi, kFrames - hi).fill_(std::numeric_limits<float>::quiet_NaN());
        return partial;
    };
    std::vector<torch::Tensor> parts;
    ASSERT_TRUE(decode_in_windows(*fixture().fast, kFrames, source, WindowPlan{}, [&](const torch::Tensor &s) {
        parts.push_back(s);
        return true;
    }));
    const torch::Tensor got = torch::cat(parts);
    ASSERT_EQ(got.numel(), fixture().whole.numel());
    EXPECT_GT(sable::test::snr_db(got, fixture().whole), 80.0);
    // The first window (one frame) needs no more than its receptive field.
    ASSERT_FALSE(asked.empty());
    EXPECT_GT(asked[0], 1);
    EXPECT_LE(asked[0], 1 + fixture().plain->context_frames());
}

TEST(DecoderStream, OneFrameWindowsAndEarlyStop) {
    for (Decoder *decoder : {&fixture().plain, &fixture().fast}) {
        bool finished = true;
        int windows = 0;
        const torch::Tensor got = decode(*decoder, {1, 1, 1}, 3, &finished, &windows);
        EXPECT_FALSE(finished);
        EXPECT_EQ(windows, 3);
        ASSERT_EQ(got.numel(), 3 * 512);
        EXPECT_GT(sable::test::snr_db(got, fixture().whole.narrow(0, 0, 3 * 512)), 80.0);
    }
}

TEST(DecoderStream, CarriedStagesRunAheadAndWantOrder) {
    torch::NoGradGuard no_grad;
    FastDecoder &fast = *fixture().fast->fast;
    const torch::Tensor &z = fixture().z, &whole = fixture().whole;
    FastDecoder::WindowState state(kFrames);
    const auto decode_window = [&](int64_t begin, int64_t end, const torch::Tensor &latent) {
        const auto [lo, hi] = fast.window_input_frames(state, begin, end);
        const torch::Tensor got =
            fast.decode_window(state, lo < hi ? latent.narrow(2, lo, hi - lo) : torch::Tensor(), lo, begin, end);
        EXPECT_GT(sable::test::snr_db(got.reshape({-1}), whole.narrow(0, begin * 512, (end - begin) * 512)), 80.0)
            << begin;
        return hi - lo;
    };
    // The first window runs stage 0 (8 samples per frame) only as far as it
    // reads, within its receptive field; the next one runs it as far as one
    // piece may reach (320 frames), which on this short sequence is its end.
    const int64_t context = fixture().plain->context_frames();
    EXPECT_GT(decode_window(0, 1, z), 0);
    EXPECT_LE(state.stages.at(0).done, 8 * (1 + context));
    EXPECT_GT(decode_window(1, 3, z), 0);
    EXPECT_EQ(state.stages.at(0).done, 8 * kFrames);
    // A window inside what is carried reads no latent at all: an undefined
    // tensor stands in for it.
    EXPECT_EQ(decode_window(2, 3, torch::Tensor()), 0);
    // A window further on drops, at the stages it runs (the last one runs in
    // every window), what it no longer reads; going back before what is
    // carried is refused.
    EXPECT_EQ(decode_window(20, 24, torch::Tensor()), 0);
    EXPECT_GT(state.stages.back().lo, 0);
    EXPECT_THROW(fast.decode_window(state, z, 0, 0, 1), std::invalid_argument);
}

TEST(DecoderStream, WindowsOfChangingLengthsKeepTheirCarriedBuffers) {
    // Windows that grow, shrink and grow again: each stage moves what it
    // still reads to the front of its one buffer, which takes new rows only
    // when a window needs longer ones. The samples stay the whole pass's.
    torch::NoGradGuard no_grad;
    FastDecoder &fast = *fixture().fast->fast;
    const torch::Tensor &z = fixture().z, &whole = fixture().whole;
    FastDecoder::WindowState state(kFrames);
    const std::pair<int64_t, int64_t> windows[] = {{0, 2}, {2, 14}, {14, 15}, {15, 17}, {17, 29}, {29, 36}};
    const float *first_long = nullptr;
    for (const auto &[begin, end] : windows) {
        const auto [lo, hi] = fast.window_input_frames(state, begin, end);
        const torch::Tensor got =
            fast.decode_window(state, lo < hi ? z.narrow(2, lo, hi - lo) : torch::Tensor(), lo, begin, end);
        EXPECT_GT(sable::test::snr_db(got.reshape({-1}), whole.narrow(0, begin * 512, (end - begin) * 512)), 80.0)
            << begin;
        // The stage below the last one runs in every window.
        const float *buffer = state.stages.at(state.stages.size() - 2).out.storage.data_ptr<float>();
        // After the first 12-frame window, the shorter ones work in its buffer.
        if (begin == 2) first_long = buffer;
        else if (first_long && end - begin < 12) EXPECT_EQ(buffer, first_long) << begin;
    }
    EXPECT_NE(first_long, nullptr);
}
