// Weights a hostile or broken archive can carry: durations so long that the
// waveform's sample count would not fit the engine's int count must end the
// request with an error before anything is allocated for them.
#include "model/sable_vits.h"
#include "random_archive.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(HostileWeights, HugeDurationsEndTheRequest) {
    sable::SableVITS model;
    sable::randomize_parameters(*model, 1);
    model->eval();
    // The duration flow's last reverse step is the affine one: shifting it
    // gives log-durations near 17, millions of frames per token -- far past
    // the int32 sample count (4,194,303 frames), yet below 2^31 frames.
    for (auto &item : model->named_parameters()) {
        torch::NoGradGuard no_grad;
        if (item.key() == "dp.flows.0.translation") item.value().fill_(-17.0f);
        if (item.key() == "dp.flows.0.log_scale") item.value().fill_(0.0f);
    }
    const torch::Tensor x = torch::tensor({{2, 3, 9, 3, 31, 3, 1}}, torch::kLong);
    const torch::Tensor lengths = torch::tensor({7}, torch::kLong);
    try {
        model->inference_with_seed(x, lengths, 0.66f, 0.66f, 1.0f, 0);
        FAIL() << "inference went ahead";
    } catch (const std::runtime_error &e) {
        const std::string message = e.what();
        const std::string prefix = "durations out of range (total frames ";
        ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
        // The total lies where only the sample-count bound stops it.
        const double frames = std::stod(message.substr(prefix.size()));
        EXPECT_GT(frames, 4194303.0);
        EXPECT_LT(frames, 2147483648.0);
    }
}
