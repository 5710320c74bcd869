// The stochastic duration predictor: parameter layout, seeded sampling
// against the Python reference, its diagnostics and dump files.
#include "model/duration_predictor.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace sable;
using sable::test::TensorMap;
namespace fs = std::filesystem;

namespace {

// Builds a [1, 1, T] mask with ones on the first valid frames and zeros after them: mask_of(23,
// 20) leaves frames 20 to 22 masked out. valid may not exceed T, since narrow throws on a range
// past the end.
torch::Tensor mask_of(int64_t T, int64_t valid) {
    torch::Tensor m = torch::zeros({1, 1, T});
    m.narrow(2, 0, valid).fill_(1);
    return m;
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// Trained-looking weights everywhere: norms off identity, flow projections
// that give clearly uneven splines with knot slopes mostly within 0.1 to 3,
// and a non-trivial affine flow. Other convolutions keep libtorch's scaled
// initialisation.
void randomize(torch::nn::Module &m) {
    // The parameters require gradients, and autograd refuses in-place writes to such leaves unless
    // it is switched off.
    torch::NoGradGuard no_grad;
    for (auto &p : m.named_parameters()) {
        const std::string &k = p.key();
        torch::Tensor v = p.value();
        // Names are matched by substring and the first match wins. "flows." is therefore also
        // found in "post_flows.", so both flow lists get these weights, while the top-level proj
        // and post_proj keep their initial values.
        if (contains(k, "gamma")) v.copy_(1 + 0.2 * torch::randn_like(v));
        else if (contains(k, "beta")) v.copy_(0.2 * torch::randn_like(v));
        else if (contains(k, "flows.") && contains(k, ".proj.weight")) v.normal_(0, 0.03);
        else if (contains(k, "flows.") && contains(k, ".proj.bias")) {
            // The projection has 29 outputs. The first 20 biases are spread widely and the last 9
            // narrowly; together the two ranges must cover the whole vector.
            v.narrow(0, 0, 20).normal_(0, 8);
            v.narrow(0, 20, 9).normal_(0, 1);
        } else if (contains(k, "translation")) v.normal_(0, 0.5);
        else if (contains(k, "log_scale")) v.normal_(0, 0.3);
    }
}

// Runs the test body inside a fresh working directory, optionally holding
// "C:/tmp", and returns to the previous one afterwards.
struct WorkingDir {
    // Members are built in declaration order, so dir exists before the body enters it, and
    // previous is read while the old directory is still current.
    explicit WorkingDir(bool with_dump_dir) : previous(fs::current_path()) {
        fs::current_path(dir.path);
        // On a POSIX system "C:/tmp" is a relative path, so it is created under the fresh
        // directory and the dump files land there.
        if (with_dump_dir) fs::create_directories("C:/tmp");
    }
    // The destructor body runs before the members are destroyed, so the process has already left
    // dir when dir goes away.
    ~WorkingDir() { fs::current_path(previous); }
    sable::test::TempDir dir;
    fs::path previous;
};

// Reads a headerless file of float32 values into the shape of like. A missing or wrongly sized
// file fails the test and yields NaNs instead of a partial copy. EXPECT is used because the ASSERT
// macros return void and cannot stand in a function that returns a value.
torch::Tensor read_floats(const std::string &path, const torch::Tensor &like) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), size_t(like.numel()) * 4) << path;
    if (bytes.size() != size_t(like.numel()) * 4) return torch::full_like(like, NAN);
    torch::Tensor t = torch::empty_like(like);
    std::memcpy(t.data_ptr<float>(), bytes.data(), bytes.size());
    return t;
}

// Keeps only the lines that start with "[sdp] ", in printed order, so other output on stderr
// cannot shift the indices the tests use.
std::vector<std::string> sdp_lines(const std::string &captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[sdp] ", 0) == 0) lines.push_back(line);
    return lines;
}

} // namespace

TEST(StochasticDurationPredictor, ParameterLayoutMatchesReference) {
    StochasticDurationPredictor sdp;
    auto params = sdp->named_parameters();
    // The model-wide parameter list, cross-checked there against the eager
    // reference module.
    auto ref = sable::test::run_reference("duration_predictor.layout", {});
    ASSERT_EQ(params.size(), ref.size());
    // With equal counts and unique names, finding each name in the reference shows that the two
    // sets are the same.
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string &name = params[i].key();
        ASSERT_TRUE(ref.count(name)) << name;
        const auto row = ref[name];
        // A reference row holds the parameter's position followed by its shape, so a weight of
        // shape {192, 192, 1} has a row of four integers.
        EXPECT_EQ(row[0].item<int64_t>(), int64_t(i)) << name;
        const std::vector<int64_t> shape(row.data_ptr<int64_t>() + 1,
                                         row.data_ptr<int64_t>() + row.size(0));
        EXPECT_EQ(params[i].value().sizes(), shape) << name;
    }
    // Fixed points of the archive's naming, independent of both sides.
    const std::pair<const char *, std::vector<int64_t>> anchors[] = {
        {"pre.weight", {192, 192, 1}},
        {"convs.convs_sep.2.weight", {192, 1, 3}},
        {"flows.0.translation", {2, 1}},
        {"flows.3.convs.norms_2.1.beta", {192}},
        {"post_pre.weight", {192, 1, 1}},
        {"post_flows.4.proj.weight", {29, 192, 1}},
    };
    auto named = sdp->named_parameters(true);
    for (const auto &a : anchors) {
        ASSERT_TRUE(named.contains(a.first)) << a.first;
        EXPECT_EQ(named[a.first].sizes(), a.second) << a.first;
    }
    // Top-level registration order.
    std::vector<std::string> children;
    // named_children gives direct children only. Their order matters because it fixes the order of
    // the parameter list compared above.
    for (const auto &c : sdp->named_children()) children.push_back(c.key());
    EXPECT_EQ(children, (std::vector<std::string>{"pre", "convs", "proj", "flows", "post_pre",
                                                  "post_convs", "post_proj", "post_flows"}));
}

// Each case runs the reference and the C++ module on the same weights, input and seed, then
// compares the result, the dump files and the printed lines.
TEST(StochasticDurationPredictorParity, SeededSamplingDiagnosticsAndDumps) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(31);
    StochasticDurationPredictor sdp;
    randomize(*sdp);
    sdp->prepare();
    struct Case {
        int64_t seed, T, valid;
        float noise_scale; // 3.0 drives some noise beyond the ±5 spline bound
    };
    // The cases cover a padded input (20 of 23 frames valid), a full one with strong noise, and
    // the shortest possible, a single frame.
    const Case cases[] = {{7, 23, 20, 0.66f}, {8, 9, 9, 3.0f}, {9, 1, 1, 0.66f}};
    for (const Case &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        auto x = torch::randn({1, 192, c.T});
        auto mask = mask_of(c.T, c.valid);
        TensorMap in{{"in.x", x}, {"in.x_mask", mask}, {"in.seed", torch::tensor({c.seed})},
                     {"in.noise_scale", torch::tensor({c.noise_scale})}};
        sable::test::add_parameters(in, *sdp, "param.");
        auto ref = sable::test::run_reference("duration_predictor.run", in);

        // Entered after the reference has run and left at the end of each iteration, so no case
        // can read the dumps of the one before.
        WorkingDir cwd(true);
        // Seeded right before forward, because drawing x has already advanced the global
        // generator.
        torch::manual_seed(uint64_t(c.seed));
        testing::internal::CaptureStderr();
        auto logw = sdp->forward(x, mask, c.noise_scale);
        const auto lines = sdp_lines(testing::internal::GetCapturedStderr());

        // Three chained spline inversions on values of a few units: the
        // convolutions' summation order leaves differences of a few float
        // roundings, magnified modestly by the inverses.
        constexpr double kTol = 5e-5;
        ASSERT_EQ(logw.sizes(), (std::vector<int64_t>{1, 1, c.T}));
        EXPECT_LT(sable::test::max_abs_diff(logw, ref["logw"]), kTol);
        if (c.valid < c.T) EXPECT_EQ(logw.narrow(2, c.valid, c.T - c.valid).abs().max().item<float>(), 0.0f);

        // The noise comes from the same generator stream on both sides.
        EXPECT_TRUE(torch::equal(read_floats("C:/tmp/sdp_noise.bin", ref["noise"]), ref["noise"]));
        // Two channels of 4-byte floats take 8 bytes per frame, and the 192 channels of h take
        // 768: for T = 23 that is 184 and 17664 bytes.
        EXPECT_EQ(fs::file_size("C:/tmp/sdp_noise.bin"), uintmax_t(8 * c.T));
        EXPECT_EQ(fs::file_size("C:/tmp/sdp_h.bin"), uintmax_t(768 * c.T));
        EXPECT_LT(sable::test::max_abs_diff(read_floats("C:/tmp/sdp_h.bin", ref["h"]), ref["h"]), 1e-5);
        for (int s = 0; s < 4; ++s) {
            const std::string name = "C:/tmp/sdp_step" + std::to_string(s) + ".bin";
            const auto &want = ref["step" + std::to_string(s)];
            EXPECT_EQ(fs::file_size(name), uintmax_t(8 * c.T)) << name;
            EXPECT_LT(sable::test::max_abs_diff(read_floats(name, want), want), kTol) << name;
        }

        // One line for h, one for the noise, one for the saved files and four for the steps. This
        // must stop the test on failure, as lines is indexed up to 6 below.
        ASSERT_EQ(lines.size(), 7u);
        float hmin, hmax, hmean;
        ASSERT_EQ(std::sscanf(lines[0].c_str(), "[sdp] h stats: min=%f max=%f mean=%f", &hmin, &hmax, &hmean), 3)
            << lines[0];
        // Printed with three decimals.
        EXPECT_NEAR(hmin, ref["h"].min().item<float>(), 6e-4);
        // Rounding to three decimals can move a value by 5e-4; the remaining 1e-4 is room for
        // float differences.
        EXPECT_NEAR(hmax, ref["h"].max().item<float>(), 6e-4);
        EXPECT_NEAR(hmean, ref["h"].mean().item<float>(), 6e-4);
        char want[128];
        // The noise is bit-identical on both sides, so its line can be compared as exact text,
        // unlike the h statistics.
        std::snprintf(want, sizeof want, "[sdp] noise init: min=%.3f max=%.3f",
                      ref["noise"].min().item<float>(), ref["noise"].max().item<float>());
        EXPECT_EQ(lines[1], want);
        std::snprintf(want, sizeof want, "[sdp] Saved noise [1,2,%ld] h [1,192,%ld]", long(c.T), long(c.T));
        EXPECT_EQ(lines[2], want);
        // Steps are numbered in order, flows by their list index.
        const int flow_of_step[] = {4, 3, 2, 0};
        // Sampling walks the flow list backwards and skips flows[1], so step 3 must report flow 0.
        for (int s = 0; s < 4; ++s) {
            int step = -1, flow = -1;
            float z0, z1;
            ASSERT_EQ(std::sscanf(lines[3 + s].c_str(), "[sdp] step%d flow[%d]: [0,:,0]= %f %f", &step, &flow,
                                  &z0, &z1), 4)
                << lines[3 + s];
            EXPECT_EQ(step, s);
            EXPECT_EQ(flow, flow_of_step[s]);
            const auto &z = ref["step" + std::to_string(s)];
            // The extra 5e-7 is half a unit in the sixth decimal, the rounding of the printed
            // value.
            EXPECT_NEAR(z0, z[0][0][0].item<float>(), kTol + 5e-7);
            EXPECT_NEAR(z1, z[0][1][0].item<float>(), kTol + 5e-7);
        }
    }
}

TEST(StochasticDurationPredictor, SameSeedSameResultAndZeroNoiseIgnoresSeed) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(32);
    StochasticDurationPredictor sdp;
    randomize(*sdp);
    sdp->prepare();
    auto x = torch::randn({1, 192, 15});
    auto mask = mask_of(15, 12);
    WorkingDir cwd(false); // no dump directory: nothing is written
    // Reseeds before each call, so a result depends only on the seed and scale passed in, not on
    // earlier runs.
    auto run = [&](uint64_t seed, float scale) {
        torch::manual_seed(seed);
        testing::internal::CaptureStderr();
        auto y = sdp->forward(x, mask, scale);
        testing::internal::GetCapturedStderr();
        return y;
    };
    const auto a = run(5, 0.66f);
    EXPECT_TRUE(torch::equal(a, run(5, 0.66f)));
    EXPECT_FALSE(torch::equal(a, run(6, 0.66f)));
    const auto quiet = run(5, 0.0f);
    EXPECT_TRUE(torch::equal(quiet, run(6, 0.0f)));
    EXPECT_EQ(quiet.narrow(2, 12, 3).abs().max().item<float>(), 0.0f);
    // A dump would show up here, since its relative path resolves inside this directory.
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

// flows[1] and the posterior branch are loaded but never run.
TEST(StochasticDurationPredictor, UnusedModulesDoNotAffectResult) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(33);
    StochasticDurationPredictor sdp;
    randomize(*sdp);
    sdp->prepare();
    auto x = torch::randn({1, 192, 10});
    auto mask = mask_of(10, 8);
    WorkingDir cwd(false);
    testing::internal::CaptureStderr();
    // Both runs start from the same seed, so the overwritten weights are the only difference
    // between them.
    torch::manual_seed(1);
    const auto before = sdp->forward(x, mask, 0.66f);
    int changed = 0;
    for (auto &p : sdp->named_parameters()) {
        const std::string &k = p.key();
        // Both prefixes are anchored at the start of the name, so "flows.1." does not pick up
        // other flows, and the posterior's own flows come in through "post_".
        if (k.rfind("flows.1.", 0) == 0 || k.rfind("post_", 0) == 0) {
            p.value().normal_(0, 3);
            ++changed;
        }
    }
    torch::manual_seed(1);
    const auto after = sdp->forward(x, mask, 0.66f);
    testing::internal::GetCapturedStderr();
    // Guards against a renaming that would leave nothing overwritten and let the test pass
    // emptily. The 28 are those of flows.1; the 114 of post_flows are four flows of 28 plus an
    // affine one of 2.
    EXPECT_EQ(changed, 28 + 2 + 24 + 2 + 114);
    EXPECT_TRUE(torch::equal(before, after));
}

TEST(StochasticDurationPredictor, RowPathMatchesPlainPathAtAnyThreadCount) {
    torch::NoGradGuard no_grad;
    torch::manual_seed(34);
    StochasticDurationPredictor sdp;
    randomize(*sdp);
    sdp->prepare();
    auto x = torch::randn({2, 192, 90});
    // The two batch rows have different valid lengths, 90 and 57, so the paths must also agree on
    // a batch with padding in one row only.
    auto mask = torch::cat({mask_of(90, 90), mask_of(90, 57)});
    WorkingDir cwd(false);
    auto run = [&](int threads, bool plain) {
        // The thread count is process-wide, so it is put back after the run for the tests that
        // follow.
        const int saved = torch::get_num_threads();
        torch::set_num_threads(threads);
        torch::manual_seed(3);
        testing::internal::CaptureStderr();
        auto y = plain ? sdp->forward_plain(x, mask, 0.66f) : sdp->forward(x, mask, 0.66f);
        const auto lines = sdp_lines(testing::internal::GetCapturedStderr());
        torch::set_num_threads(saved);
        return std::make_pair(y, lines);
    };
    const auto [one, lines] = run(1, false);
    const auto [four, lines4] = run(4, false);
    // Exact equality, not a tolerance: how the work is divided among threads must not change a
    // single bit.
    EXPECT_TRUE(torch::equal(one, four));
    EXPECT_EQ(lines, lines4);
    const auto [plain, plain_lines] = run(4, true);
    // Three spline inversions of sums taken in another order: measured
    // differences stay below 6e-6; the bound as against the reference.
    EXPECT_LT(sable::test::max_abs_diff(one, plain), 5e-5);
    // Only the number of lines is compared, since the plain path's small rounding differences may
    // change printed digits.
    EXPECT_EQ(lines.size(), plain_lines.size());
}
