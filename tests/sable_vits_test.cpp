// The assembled model and its inference pass: end-to-end parity with the
// Python reference on an archive of the test-voice generator, the alignment,
// output lengths, seeding across calls and processes, gradient mode, the
// diagnostic lines and the dumps.
#include "model/kernels/parallel.h"
#include "model/sable_vits.h"
#include "model/synthesis.h"
#include "random_archive.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/key_mapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace sable;
using sable::test::TensorMap;
namespace fs = std::filesystem;

namespace {

// One archive and one model loaded from it, shared by every test of the binary.
struct Voice {
    sable::test::TempDir dir;
    std::string path = dir.path + "/voice.sable";
    SableVITS model = nullptr;
    Voice() {
        // A helper process reuses its parent's archive.
        if (const char *given = std::getenv("SABLE_SEED_HELPER_ARCHIVE")) path = given;
        else write_random_archive(path, 1);
        model = SableVITS();
        model->eval();
        ManifestData *manifest = manifest_load(path);
        if (!manifest) throw std::runtime_error("archive did not open");
        const int loaded = manifest_load_into_module(manifest, *model, engine_key_mapper);
        manifest_free(manifest);
        if (loaded != int(model->parameters().size())) throw std::runtime_error("archive did not fill the model");
    }
};

Voice &voice() {
    static Voice v;
    return v;
}

torch::Tensor ids(std::vector<int64_t> v) { return torch::tensor(v, torch::kLong).unsqueeze(0); }
torch::Tensor lengths_of(const torch::Tensor &x) { return torch::tensor({x.size(1)}, torch::kLong); }

// Runs inference_with_seed and returns the waveform and everything written
// to stderr meanwhile.
std::pair<torch::Tensor, std::string> run_seeded(const torch::Tensor &x, float length_scale, int seed,
                                                 float noise_scale = 0.66f, float noise_scale_w = 0.66f) {
    testing::internal::CaptureStderr();
    torch::Tensor y;
    try {
        y = voice().model->inference_with_seed(x, lengths_of(x), noise_scale, noise_scale_w, length_scale, seed);
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return {y, testing::internal::GetCapturedStderr()};
}

std::vector<std::string> sable_lines(const std::string &log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[sable] ", 0) == 0) lines.push_back(line);
    return lines;
}

int t_dec_of(const std::string &log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(R"(\[sable\] T_dec=(\d+))"))) return -1;
    return std::stoi(m[1]);
}

// The alignment as a token-by-token walk over the frame counts.
torch::Tensor alignment_by_loop(const torch::Tensor &w_ceil, int t_y) {
    const int64_t batch = w_ceil.size(0), t_x = w_ceil.size(2);
    torch::Tensor attn = torch::zeros({batch, t_x, t_y});
    auto a = attn.accessor<float, 3>();
    auto w = w_ceil.accessor<float, 3>();
    for (int64_t b = 0; b < batch; ++b) {
        int pos = 0;
        for (int64_t i = 0; i < t_x; ++i) {
            const int d = int(std::roundf(w[b][0][i]));
            const int dur = std::max(d, 0);
            if (d > 0 && pos < t_y)
                for (int t = pos; t < pos + dur && t < t_y; ++t) a[b][i][t] = 1.0f;
            pos += dur;
        }
    }
    return attn;
}

std::vector<char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(Alignment, EqualsTokenByTokenWalk) {
    struct Case { std::vector<std::vector<float>> rows; int t_y; };
    const Case cases[] = {
        {{{2, 1, 3}}, 6},
        {{{0, 0, 0, 0}}, 1},          // every duration rounds to 0: one empty frame
        {{{1, 0, 2, 0, 1}}, 4},       // zero-length tokens in between
        {{{3, 4, 5}}, 7},             // cut off before the last token ends
        {{{-2, 3, -1, 2}}, 5},        // negative counts give nothing and do not move on
        {{{1}}, 1},
        {{{2, 2, 0}, {1, 1, 1}}, 4},  // rows of different totals
    };
    for (const Case &c : cases) {
        std::vector<torch::Tensor> rows;
        for (const auto &r : c.rows) rows.push_back(torch::tensor(r).view({1, 1, -1}));
        const torch::Tensor w_ceil = torch::cat(rows, 0);
        const torch::Tensor got = alignment_path(w_ceil, c.t_y);
        ASSERT_EQ(got.sizes(), (std::vector<int64_t>{w_ceil.size(0), w_ceil.size(2), c.t_y}));
        EXPECT_TRUE(torch::equal(got, alignment_by_loop(w_ceil, c.t_y))) << w_ceil;
    }
}

TEST(SableVITS, ParametersFollowTheLayout) {
    const std::string command = std::string("cd '") + SABLE_SOURCE_DIR +
                                "/python' && /usr/bin/python3 -m sable_ref.param_layout 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> want;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) want.emplace_back(buf);
    ASSERT_EQ(pclose(pipe), 0);

    SableVITS model;
    std::set<std::string> wn;
    for (const auto &item : model->named_modules())
        if (dynamic_cast<WNConv1dImpl *>(item.value().get()) || dynamic_cast<WNConvTranspose1dImpl *>(item.value().get()))
            wn.insert(item.key() + ".weight");
    std::vector<std::string> got;
    for (const auto &p : model->named_parameters()) {
        std::string shape;
        for (int64_t s : p.value().sizes()) shape += (shape.empty() ? "" : "x") + std::to_string(s);
        got.push_back(p.key() + " " + (shape.empty() ? "scalar" : shape) + " " + (wn.count(p.key()) ? "wn" : "") + "\n");
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "parameter " << i;
}

namespace {

// Forty symbols between blanks, framed like a tokenized sentence.
std::vector<int64_t> long_ids() {
    std::vector<int64_t> v{2};
    for (int i = 0; i < 40; ++i) v.insert(v.end(), {3, int64_t(5 + (i * 7) % 43)});
    v.insert(v.end(), {3, 1});
    return v;
}

struct ReferenceCase { std::vector<int64_t> ids; int seed; float noise_scale, noise_scale_w, length_scale; };
const ReferenceCase kReferenceCases[] = {
    {{2, 3, 20, 3, 1}, 0, 0.66f, 0.66f, 1.0f},
    {{2, 3, 41, 3, 12, 3, 33, 3, 7, 3, 1}, 3, 0.66f, 0.66f, 1.0f},
    {{2, 3, 17, 3, 25, 3, 1}, 1, 0.66f, 0.66f, 0.5f},
    {{2, 3, 6, 3, 44, 3, 1}, 5, 0.3f, 0.9f, 1.1f},
    {{2, 3, 9, 3, 1}, 2, 0.66f, 0.66f, 0.0f}, // every duration 0: a single empty frame
    {long_ids(), 4, 0.66f, 0.66f, 1.0f},      // a sentence's length: the decoder runs in several chunks
};

// The Python reference's waveform for each case, computed once.
const TensorMap &reference_outputs() {
    static const TensorMap out = [] {
        TensorMap in;
        const std::string archive = voice().path;
        in["cfg.archive"] = torch::tensor(std::vector<int64_t>(archive.begin(), archive.end()), torch::kLong);
        for (size_t n = 0; n < std::size(kReferenceCases); ++n) {
            const ReferenceCase &c = kReferenceCases[n];
            const std::string p = "in." + std::to_string(n) + ".";
            in[p + "x"] = ids(c.ids);
            in[p + "x_lengths"] = lengths_of(in[p + "x"]);
            in[p + "seed"] = torch::tensor({int64_t(c.seed)}, torch::kLong);
            in[p + "scales"] = torch::tensor({c.noise_scale, c.noise_scale_w, c.length_scale});
        }
        return sable::test::run_reference("model.infer", in);
    }();
    return out;
}

// Holds each case's waveform against the reference's.
void expect_reference(const std::vector<torch::Tensor> &got, const char *what) {
    const TensorMap &out = reference_outputs();
    double worst_diff = 0, worst_snr = INFINITY;
    for (size_t n = 0; n < std::size(kReferenceCases); ++n) {
        const torch::Tensor &want = out.at(std::to_string(n) + ".y");
        ASSERT_EQ(got[n].sizes(), want.sizes()) << what << " case " << n;
        const double diff = sable::test::max_abs_diff(got[n], want), snr = sable::test::snr_db(got[n], want);
        worst_diff = std::max(worst_diff, diff);
        worst_snr = std::min(worst_snr, snr);
        // The same float32 operations run on both sides; only the summation
        // order inside the kernels may differ, which leaves the waveform
        // within float32 rounding: at least 100 dB.
        EXPECT_GT(snr, 100.0) << what << " case " << n;
        EXPECT_LT(diff, 1e-4) << what << " case " << n;
        EXPECT_GT(want.std().item<double>(), 1e-3) << what << " case " << n << ": silent reference";
    }
    EXPECT_EQ(got[4].size(1), 512);
    EXPECT_GT(got[5].size(1), 512 * 2 * FastDecoder::kChunkFrames);
    std::printf("%s parity: worst abs diff %.3g, worst SNR %.1f dB\n", what, worst_diff, worst_snr);
}

} // namespace

TEST(SableVITS, MatchesReferenceEndToEnd) {
    std::vector<torch::Tensor> got;
    for (const ReferenceCase &c : kReferenceCases)
        got.push_back(run_seeded(ids(c.ids), c.length_scale, c.seed, c.noise_scale, c.noise_scale_w).first);
    expect_reference(got, "module path");
}

// The model as the engine runs it: loaded, prepared (fast decoder, fast
// flow and the time-major encoder and duration paths), through the
// synthesis pipeline, whole and streamed in windows from one frame up.
TEST(SableVITS, PreparedPipelineMatchesReference) {
    SableVITS prepared;
    prepared->eval();
    testing::internal::CaptureStderr();
    ManifestData *manifest = manifest_load(voice().path);
    const int loaded = manifest ? manifest_load_into_module(manifest, *prepared, engine_key_mapper) : 0;
    manifest_free(manifest);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded, int(prepared->parameters().size()));
    prepared->prepare();

    struct Collect : SampleSink {
        std::vector<float> samples;
        bool on_samples(const float *p, int64_t count) override {
            samples.insert(samples.end(), p, p + count);
            return true;
        }
    };
    const Decoding decodings[] = {Decoding::whole(), Decoding::stream(WindowPlan{}),
                                  Decoding::stream(WindowPlan{16, 32, 2, 256})};
    const char *names[] = {"prepared whole", "prepared streamed", "prepared streamed, later-sentence windows"};
    for (size_t d = 0; d < std::size(decodings); ++d) {
        std::vector<torch::Tensor> got;
        for (const ReferenceCase &c : kReferenceCases) {
            Collect sink;
            testing::internal::CaptureStderr();
            const bool finished = synthesize(*prepared, ids(c.ids),
                                             {c.noise_scale, c.noise_scale_w, c.length_scale, c.seed}, decodings[d], sink);
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(finished);
            got.push_back(torch::tensor(sink.samples).unsqueeze(0));
        }
        expect_reference(got, names[d]);
    }
}

TEST(SableVITS, FiveHundredTwelveSamplesPerFrame) {
    const auto [y, log] = run_seeded(ids({2, 3, 14, 3, 27, 3, 1}), 1.0f, 4);
    const int frames = t_dec_of(log);
    ASSERT_GT(frames, 7); // a few frames per token, every token at least one
    EXPECT_EQ(y.sizes(), (std::vector<int64_t>{1, 512 * int64_t(frames)}));
    EXPECT_LE(y.abs().max().item<float>(), 1.0f);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(w_ceil sum=(\d+))")));
    EXPECT_EQ(std::stoi(m[1]), frames);
}

TEST(SableVITS, ZeroDurationsGiveOneFrame) {
    const auto [y, log] = run_seeded(ids({2, 3, 30, 3, 1}), 0.0f, 0);
    EXPECT_EQ(y.sizes(), (std::vector<int64_t>{1, 512}));
    EXPECT_EQ(t_dec_of(log), 1);
    EXPECT_NE(log.find("[sable] w_ceil per token: 0 0 0 0 0\n"), std::string::npos);
    // The prior is all zeros; the latent is pure scaled noise.
    EXPECT_NE(log.find("[sable] logs_p (expanded) stats: min=0.000 max=0.000 mean=0.000"), std::string::npos);
    EXPECT_NE(log.find("[sable] exp(logs_p) stats: min=1.000 max=1.000"), std::string::npos);
}

TEST(SableVITS, DiagnosticLinesInOrder) {
    // 25 tokens: more than the 23 durations and 10 encoder values printed.
    std::vector<int64_t> v{2};
    for (int i = 0; i < 11; ++i) v.insert(v.end(), {3, 10 + i});
    v.insert(v.end(), {3, 1});
    ASSERT_EQ(v.size(), 25u);
    const auto [y, log] = run_seeded(ids(v), 1.0f, 7);
    const std::string num = R"(-?\d+\.\d{3})", six = R"( -?\d+\.\d{6})";
    auto repeat = [](const std::string &s, int n) { std::string r; for (int i = 0; i < n; ++i) r += s; return r; };
    const std::vector<std::string> patterns = {
        R"(\[sable\] Random seed: 7)",
        "\\[sable\\] enc_out stats: min=" + num + " max=" + num + " mean=" + num + " std=" + num,
        R"(\[sable\] enc_out\[0,0,:10\]:)" + repeat(six, 10),
        R"(\[sable\] enc_out\[0,:5,0\]:)" + repeat(six, 5),
        R"(\[sable\] m_p\[0,:5,0\]:)" + repeat(six, 5),
        R"(\[sable\] logs_p\[0,:5,0\]:)" + repeat(six, 5),
        "\\[sable\\] m_p stats: min=" + num + " max=" + num,
        "\\[sable\\] logw stats: min=" + num + " max=" + num + " mean=" + num,
        "\\[sable\\] w stats: min=" + num + " max=" + num + R"( sum=\d+\.\d)",
        R"(\[sable\] w_ceil sum=\d+)",
        R"(\[sable\] T_dec=\d+)",
        R"(\[sable\] w_ceil per token:)" + repeat(R"( \d+)", 23),
        "\\[sable\\] logs_p \\(expanded\\) stats: min=" + num + " max=" + num + " mean=" + num,
        "\\[sable\\] exp\\(logs_p\\) stats: min=" + num + " max=" + num,
        "\\[sable\\] z_p stats: min=" + num + " max=" + num + " hasnan=0",
        "\\[sable\\] flow\\[3\\] mean_abs_change=\\d+\\.\\d{6} z range=\\[" + num + ", " + num + "\\]",
        "\\[sable\\] flow\\[2\\] mean_abs_change=\\d+\\.\\d{6} z range=\\[" + num + ", " + num + "\\]",
        "\\[sable\\] flow\\[1\\] mean_abs_change=\\d+\\.\\d{6} z range=\\[" + num + ", " + num + "\\]",
        "\\[sable\\] flow\\[0\\] mean_abs_change=\\d+\\.\\d{6} z range=\\[" + num + ", " + num + "\\]",
        "\\[sable\\] z \\(after flow\\) stats: min=" + num + " max=" + num + " hasnan=0",
        "\\[sable\\] decoder output stats: min=" + num + " max=" + num + " hasnan=0",
    };
    const auto lines = sable_lines(log);
    ASSERT_EQ(lines.size(), patterns.size()) << log;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
    // Every flow layer moves the latent.
    for (const auto &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(mean_abs_change=(\d+\.\d+))")))
            EXPECT_GT(std::stod(m[1]), 1e-3) << line;
    }
}

TEST(SableVITS, RestoresGradientMode) {
    ASSERT_TRUE(torch::GradMode::is_enabled());
    run_seeded(ids({2, 3, 5, 3, 1}), 1.0f, 0);
    EXPECT_TRUE(torch::GradMode::is_enabled());
    // A token id outside the vocabulary fails in the embedding lookup.
    EXPECT_ANY_THROW(run_seeded(ids({2, 3, 49, 3, 1}), 1.0f, 0));
    EXPECT_TRUE(torch::GradMode::is_enabled());
    // Durations that cannot size a tensor end the request with an error.
    EXPECT_THROW(run_seeded(ids({2, 3, 5, 3, 1}), INFINITY, 0), std::runtime_error);
    EXPECT_THROW(run_seeded(ids({2, 3, 5, 3, 1}), NAN, 0), std::runtime_error);
    EXPECT_TRUE(torch::GradMode::is_enabled());
    {
        torch::NoGradGuard off;
        run_seeded(ids({2, 3, 5, 3, 1}), 1.0f, 0);
        EXPECT_FALSE(torch::GradMode::is_enabled());
    }
}

TEST(SableVITS, RestoresTheHostsThreadCount) {
    // The small stages run on fewer threads than a large pool; the caller's
    // setting must be back afterwards, on success and on failure alike.
    const int threads = torch::get_num_threads();
    torch::set_num_threads(6);
    run_seeded(ids({2, 3, 5, 3, 1}), 1.0f, 0);
    EXPECT_EQ(torch::get_num_threads(), 6);
    EXPECT_ANY_THROW(run_seeded(ids({2, 3, 49, 3, 1}), 1.0f, 0));
    EXPECT_EQ(torch::get_num_threads(), 6);
    torch::set_num_threads(threads);
}

TEST(SableVITS, SameSamplesAfterTheTeamShrank) {
    // A busy machine shrinks the kernels' team, and what the rule learnt
    // carries over to later calls. The libtorch layers of the unprepared
    // model split some sums by their thread count, so the rule must leave
    // that count alone: the samples are those of a calm machine.
    const torch::Tensor x = ids({2, 3, 22, 3, 8, 3, 1});
    const torch::Tensor calm = run_seeded(x, 1.0f, 0).first;
    {
        TeamScope scope;
        note_arrivals(torch::get_num_threads() - 1);
    }
    const torch::Tensor busy = run_seeded(x, 1.0f, 0).first;
    {
        TeamScope scope;
        for (int i = 0; i < 4 * torch::get_num_threads() * kCalmRegions; ++i) note_arrivals(0);
    }
    EXPECT_TRUE(torch::equal(calm, busy));
}

// Run in a child process by CallCounterReseedsPerProcess: two inference calls
// on a fresh counter, both waveforms saved.
TEST(SeedHelper, TwoCalls) {
    const char *out = std::getenv("SABLE_SEED_HELPER_OUT");
    if (!out) GTEST_SKIP() << "only runs as a helper process";
    const torch::Tensor x = ids({2, 3, 22, 3, 8, 3, 1});
    TensorMap result;
    result["call0"] = voice().model->inference(x, lengths_of(x), 0.66f, 0.66f, 1.0f);
    result["call1"] = voice().model->inference(x, lengths_of(x), 0.66f, 0.66f, 1.0f);
    sable::test::write_tensor_file(out, result);
}

TEST(SableVITS, CallCounterReseedsPerProcess) {
    sable::test::TempDir dir;
    std::vector<TensorMap> runs;
    for (int run = 0; run < 2; ++run) {
        const std::string out = dir.path + "/run" + std::to_string(run) + ".stf";
        const std::string command = "SABLE_SEED_HELPER_OUT='" + out + "' SABLE_SEED_HELPER_ARCHIVE='" +
                                    voice().path + "' '" + fs::read_symlink("/proc/self/exe").string() +
                                    "' --gtest_filter=SeedHelper.TwoCalls > '" + dir.path + "/log' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << file_bytes(dir.path + "/log").data();
        runs.push_back(sable::test::read_tensor_file(out));
    }
    // Fresh processes repeat the sequence; within one the calls differ.
    EXPECT_TRUE(torch::equal(runs[0]["call0"], runs[1]["call0"]));
    EXPECT_TRUE(torch::equal(runs[0]["call1"], runs[1]["call1"]));
    EXPECT_FALSE(runs[0]["call0"].sizes() == runs[0]["call1"].sizes() &&
                 torch::equal(runs[0]["call0"], runs[0]["call1"]));
    // The k-th call of a process is the pass with seed k.
    const torch::Tensor x = ids({2, 3, 22, 3, 8, 3, 1});
    EXPECT_TRUE(torch::equal(run_seeded(x, 1.0f, 0).first, runs[0]["call0"]));
    EXPECT_TRUE(torch::equal(run_seeded(x, 1.0f, 1).first, runs[0]["call1"]));
}

TEST(SableVITS, DumpsOnlyWhenTheDirectoryExists) {
    sable::test::TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    struct Restore { fs::path p; ~Restore() { fs::current_path(p); } } restore{previous};

    const torch::Tensor x = ids({2, 3, 18, 3, 1});
    const int64_t t_x = x.size(1);
    const char *files[] = {"C:/tmp/sdp_enc_out.bin", "C:/tmp/sdp_wceil.bin", "C:/tmp/sdp_attn.bin",
                           "C:/tmp/sable_z_input.bin"};
    {
        const auto [y, log] = run_seeded(x, 1.0f, 0);
        EXPECT_EQ(log.find("Saved z input"), std::string::npos);
        for (const char *f : files) EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_FALSE(fs::exists("C:"));
    }
    fs::create_directories("C:/tmp");
    const auto [y, log] = run_seeded(x, 1.0f, 0);
    const int64_t t_y = t_dec_of(log);
    ASSERT_GT(t_y, 0);
    EXPECT_NE(log.find("[sable] Saved z input: [1, 192, " + std::to_string(t_y) + "] to sable_z_input.bin\n"),
              std::string::npos);
    const int64_t sizes[] = {12 + 4 * 192 * t_x, 4 * t_x, 12 + 4 * t_x * t_y, 12 + 4 * 192 * t_y};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(int64_t(fs::file_size(files[i])), sizes[i]) << files[i];

    // The attention dump: header, then the alignment of the dumped durations.
    const auto wceil_bytes = file_bytes(files[1]);
    const torch::Tensor w_ceil = torch::from_blob((void *)wceil_bytes.data(), {1, 1, t_x}).clone();
    EXPECT_EQ(w_ceil.sum().item<float>(), float(t_y));
    const auto attn_bytes = file_bytes(files[2]);
    const int32_t *header = reinterpret_cast<const int32_t *>(attn_bytes.data());
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[1], t_x);
    EXPECT_EQ(header[2], t_y);
    const torch::Tensor attn = torch::from_blob((void *)(attn_bytes.data() + 12), {1, t_x, t_y}).clone();
    EXPECT_TRUE(torch::equal(attn, alignment_by_loop(w_ceil, int(t_y))));
}
