// The test-voice generator: deterministic bytes, the archive's layout (weight
// norm pairs, shared records), and random weights that make a working model
// (finite, a few frames per token, every flow moves its input).
#include "model/sable_vits.h"
#include "random_archive.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/key_mapper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

using namespace sable;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(RandomArchive, SameSeedSameBytes) {
    sable::test::TempDir dir;
    const std::string a = dir.path + "/a", b = dir.path + "/b";
    write_random_archive(a, 5);
    write_random_archive(b, 5);
    const std::string bytes_a = slurp(a);
    EXPECT_GT(bytes_a.size(), 300u << 20); // every float of the model is in it
    EXPECT_TRUE(bytes_a == slurp(b));
    // Another seed gives other values (checked on a small module: the draws
    // follow the same path).
    WaveNet w5(4, 3, 1, 2), w5b(4, 3, 1, 2), w6(4, 3, 1, 2);
    randomize_parameters(*w5, 5);
    randomize_parameters(*w5b, 5);
    randomize_parameters(*w6, 6);
    for (size_t i = 0; i < w5->parameters().size(); ++i) {
        EXPECT_TRUE(torch::equal(w5->parameters()[i], w5b->parameters()[i]));
        EXPECT_FALSE(torch::equal(w5->parameters()[i], w6->parameters()[i]));
    }
}

TEST(RandomArchive, StoresWeightNormPairsAndSharedRecords) {
    sable::test::TempDir dir;
    const std::string path = dir.path + "/voice.sable";
    SableVITS model = random_model(3);
    write_model_archive(*model, path);
    ManifestData *manifest = manifest_load(path);
    ASSERT_NE(manifest, nullptr);
    const auto &entries = manifest->tensors;

    std::set<std::string> wn;
    for (const auto &item : model->named_modules())
        if (dynamic_cast<WNConv1dImpl *>(item.value().get()) || dynamic_cast<WNConvTranspose1dImpl *>(item.value().get()))
            wn.insert(engine_key_mapper(item.key()));
    EXPECT_EQ(wn.size(), 140u); // decoder ups and resblock convs, flow WaveNet layers
    for (const std::string &base : wn) {
        EXPECT_EQ(entries.count(base + ".weight"), 0u) << base;
        ASSERT_EQ(entries.count(base + ".weight_g"), 1u) << base;
        ASSERT_EQ(entries.count(base + ".weight_v"), 1u) << base;
        EXPECT_EQ(entries.at(base + ".weight_g").shape.size(), 3u) << base;
    }
    // Records holding more than one tensor, at distinct offsets.
    std::map<std::string, std::set<int32_t>> offsets;
    for (const auto &[name, meta] : entries) offsets[meta.storage_key].insert(meta.offset);
    size_t shared = 0;
    for (const auto &[key, set] : offsets) shared += set.size() > 1;
    EXPECT_GE(shared, 4u);

    // Loading it back gives every parameter its value, through the folds.
    SableVITS loaded;
    EXPECT_EQ(manifest_load_into_module(manifest, *loaded, engine_key_mapper), int(loaded->parameters().size()));
    manifest_free(manifest);
    const auto want = model->named_parameters();
    const auto got = loaded->named_parameters();
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(torch::allclose(got[i].value(), want[i].value(), 1e-6, 1e-7)) << want[i].key();
}

TEST(RandomArchive, MakesAWorkingVoice) {
    torch::NoGradGuard no_grad;
    const torch::Tensor x = torch::tensor({2, 3, 12, 3, 30, 3, 41, 3, 7, 3, 1}, torch::kLong).unsqueeze(0);
    const torch::Tensor x_lengths = torch::tensor({x.size(1)}, torch::kLong);
    for (uint64_t seed : {1, 2, 3}) {
        SableVITS model = random_model(seed);
        torch::manual_seed(0);
        testing::internal::CaptureStderr();
        auto [h, m_p, logs_p, x_mask] = model->enc_p->forward(x, x_lengths);
        const torch::Tensor logw = model->dp->forward(h, x_mask, 0.66f);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(torch::isfinite(h).all().item<bool>());
        EXPECT_LT(logs_p.abs().max().item<float>(), 3.0f);
        const torch::Tensor frames = torch::ceil(torch::exp(logw));
        EXPECT_GE(frames.min().item<float>(), 1.0f) << seed;
        const float per_token = frames.mean().item<float>();
        EXPECT_GT(per_token, 1.5f) << seed;
        EXPECT_LT(per_token, 8.0f) << seed;

        // Each spline flow the predictor runs bends its input.
        const torch::Tensor z = torch::randn({1, 2, x.size(1)}) * 0.66;
        const torch::Tensor g = model->dp->proj->forward(model->dp->convs->forward(model->dp->pre->forward(h), x_mask, {}));
        for (size_t f : {2, 3, 4}) {
            const torch::Tensor out = model->dp->flows->at<ConvFlowImpl>(f).forward(z, x_mask, true, g);
            EXPECT_GT((out - z).abs().mean().item<float>(), 0.05f) << seed << " flow " << f;
        }
        // Each coupling layer moves the latent.
        const torch::Tensor y_mask = torch::ones({1, 1, 9});
        const torch::Tensor lat = torch::randn({1, 192, 9});
        for (int i = 0; i < 4; ++i) {
            const torch::Tensor out = model->flow->layer(i).forward(lat, y_mask, true, {});
            EXPECT_GT((out - lat).abs().mean().item<float>(), 0.05f) << seed << " layer " << i;
        }
    }
}
