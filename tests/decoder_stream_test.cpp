// Window-by-window decoding gives the whole-sequence decoder's samples, for
// windows from one frame to the whole sequence, and stops when asked.
#include "model/decoder_stream.h"
#include "random_archive.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

using namespace sable;

namespace {

struct Fixture {
    Decoder decoder;
    torch::Tensor z, whole;
    Fixture() {
        torch::NoGradGuard no_grad;
        randomize_parameters(*decoder, 3);
        z = torch::randn({1, 192, 36}, torch::TensorOptions().dtype(torch::kFloat)) * 0.7;
        whole = decoder->forward(z).reshape({-1});
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Decodes with the plan, stopping after max_windows windows.
torch::Tensor decode(const WindowPlan &plan, int max_windows, bool *finished, int *windows) {
    torch::NoGradGuard no_grad;
    std::vector<torch::Tensor> parts;
    *finished = decode_in_windows(*fixture().decoder, fixture().z, plan, [&](const torch::Tensor &s) {
        parts.push_back(s);
        return int(parts.size()) < max_windows;
    });
    *windows = int(parts.size());
    return torch::cat(parts);
}

} // namespace

TEST(DecoderStream, ContextCoversTheReceptiveField) { EXPECT_EQ(decoder_context_frames(), 15); }

TEST(DecoderStream, WindowsMatchWholeSequence) {
    const torch::Tensor &whole = fixture().whole;
    ASSERT_GT(whole.abs().max().item<float>(), 0.05f); // the decoder really produces signal
    const int context = decoder_context_frames();
    // T = 36 frames. With windows of exactly the context (15), the first
    // window is cut on its right (decoded 0..30), the last on its left
    // (15..36); with a growth capped at 8, middle windows are cut on both.
    struct Case {
        WindowPlan plan;
        int windows;
    } cases[] = {
        {{context, 1, context}, 3},
        {{4, 1, 4}, 9}, // window 16..20 is decoded from 1..35
    };
    for (const auto &c : cases) {
        bool finished = false;
        int windows = 0;
        const torch::Tensor got = decode(c.plan, 1000, &finished, &windows);
        EXPECT_TRUE(finished);
        EXPECT_EQ(windows, c.windows);
        ASSERT_EQ(got.numel(), whole.numel());
        // Same operations on the same values, only other buffer sizes: the
        // difference is float rounding, far below 80 dB.
        EXPECT_GT(sable::test::snr_db(got, whole), 80.0) << c.plan.first_frames;
    }
}

TEST(DecoderStream, OneFrameWindowsAndEarlyStop) {
    bool finished = true;
    int windows = 0;
    const torch::Tensor got = decode({1, 1, 1}, 3, &finished, &windows);
    EXPECT_FALSE(finished);
    EXPECT_EQ(windows, 3);
    ASSERT_EQ(got.numel(), 3 * 512);
    EXPECT_GT(sable::test::snr_db(got, fixture().whole.narrow(0, 0, 3 * 512)), 80.0);
}
