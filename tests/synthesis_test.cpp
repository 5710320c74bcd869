// The synthesis pipeline and its sink: the durations come once, before any
// samples, and account for every sample; whole and streamed decoding give
// the same utterance; a sink can stop it; bad input is refused.
#include "model/synthesis.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/key_mapper.h"

#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <sstream>

using namespace sable;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The test voice, loaded and prepared as the engine runs it.
SableVITSImpl &model() {
    static SableVITS m = [] {
        SableVITS loaded;
        loaded->eval();
        ManifestData *manifest = manifest_load(std::string(SABLE_BINARY_DIR) + "/test-voice.sable");
        if (!manifest) throw std::runtime_error("test voice did not open");
        manifest_load_into_module(manifest, *loaded, engine_key_mapper);
        manifest_free(manifest);
        loaded->prepare();
        return loaded;
    }();
    return *m;
}

// Records every call in order; stops after `stop_after` sample calls.
struct Recorder : SampleSink {
    std::vector<std::string> calls; // "durations" or "samples"
    std::vector<int64_t> durations;
    std::vector<float> samples;
    int stop_after = 1 << 30;
    int sample_calls = 0;

    bool stop_at_durations = false;

    bool on_durations(const std::vector<int64_t> &frames) override {
        calls.push_back("durations");
        durations = frames;
        return !stop_at_durations;
    }
    bool on_samples(const float *p, int64_t count) override {
        calls.push_back("samples");
        samples.insert(samples.end(), p, p + count);
        return ++sample_calls < stop_after;
    }
};

torch::Tensor ids(std::vector<int64_t> v) { return torch::tensor(v, torch::kLong).unsqueeze(0); }

// Runs one synthesis, returning the recorder, the result and the log.
struct Outcome {
    Recorder sink;
    bool finished = false;
    std::string log;
};
Outcome run(const torch::Tensor &x, const Decoding &decoding, float length_scale = 1.0f, int stop_after = 1 << 30) {
    Outcome r;
    r.sink.stop_after = stop_after;
    CaptureStderr();
    try {
        r.finished = synthesize(model(), x, {0.66f, 0.66f, length_scale, 11}, decoding, r.sink);
    } catch (...) {
        GetCapturedStderr();
        throw;
    }
    r.log = GetCapturedStderr();
    return r;
}

// The "w_ceil per token" diagnostic's values (those of the first 23 tokens).
std::vector<int64_t> logged_durations(const std::string &log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(R"(\[sable\] w_ceil per token:([ \d]*)\n)"))) return {};
    std::istringstream in(m[1].str());
    std::vector<int64_t> v;
    for (int64_t d; in >> d;) v.push_back(d);
    return v;
}

const std::vector<int64_t> kSentence = {2, 3, 20, 3, 41, 3, 12, 3, 1};

} // namespace

TEST(Synthesis, DurationsComeFirstAndAccountForEverySample) {
    struct Case {
        const char *name;
        Decoding decoding;
        float length_scale;
    };
    const Case cases[] = {
        {"whole", Decoding::whole(), 1.0f},
        {"streamed", Decoding::stream(WindowPlan{}), 1.0f},
        {"streamed, later-sentence windows, slower", Decoding::stream(WindowPlan{16, 32, 2, 256}), 1.5f},
    };
    for (const Case &c : cases) {
        const Outcome r = run(ids(kSentence), c.decoding, c.length_scale);
        EXPECT_TRUE(r.finished) << c.name;
        ASSERT_GE(r.sink.calls.size(), 2u) << c.name;
        EXPECT_EQ(r.sink.calls[0], "durations") << c.name;
        EXPECT_EQ(std::count(r.sink.calls.begin(), r.sink.calls.end(), "durations"), 1) << c.name;
        ASSERT_EQ(r.sink.durations.size(), kSentence.size()) << c.name;
        const int64_t frames = std::accumulate(r.sink.durations.begin(), r.sink.durations.end(), int64_t(0));
        EXPECT_GT(frames, int64_t(kSentence.size())) << c.name; // several frames per token
        EXPECT_EQ(int64_t(r.sink.samples.size()), frames * kSamplesPerFrame) << c.name;
        // The same counts the diagnostics print.
        EXPECT_EQ(logged_durations(r.log), r.sink.durations) << c.name;
    }
}

TEST(Synthesis, StreamedEqualsWhole) {
    const Outcome whole = run(ids(kSentence), Decoding::whole());
    const Outcome streamed = run(ids(kSentence), Decoding::stream(WindowPlan{}));
    EXPECT_EQ(streamed.sink.durations, whole.sink.durations);
    ASSERT_EQ(streamed.sink.samples.size(), whole.sink.samples.size());
    const torch::Tensor a = torch::tensor(whole.sink.samples), b = torch::tensor(streamed.sink.samples);
    // Only float rounding differs between the two cuts of the work.
    EXPECT_LT(sable::test::max_abs_diff(a, b), 1e-4);
    EXPECT_GT(a.std().item<double>(), 1e-3); // not silence
    // Streaming reports the prior only; the whole utterance reports its flow
    // and decoder too.
    EXPECT_EQ(streamed.log.find("[sable] decoder output stats"), std::string::npos);
    EXPECT_NE(whole.log.find("[sable] decoder output stats"), std::string::npos);
    EXPECT_NE(whole.log.find("[sable] flow[0] mean_abs_change="), std::string::npos);
}

TEST(Synthesis, ZeroDurationsGiveOneSilentFrame) {
    for (const Decoding &d : {Decoding::whole(), Decoding::stream(WindowPlan{})}) {
        const Outcome r = run(ids({2, 3, 30, 3, 1}), d, 0.0f);
        EXPECT_EQ(r.sink.durations, (std::vector<int64_t>{0, 0, 0, 0, 0}));
        EXPECT_EQ(r.sink.samples.size(), size_t(kSamplesPerFrame));
    }
}

TEST(Synthesis, SinkStopsTheStream) {
    const Outcome r = run(ids(kSentence), Decoding::stream(WindowPlan{}), 1.0f, 2);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.sink.sample_calls, 2);
    // Stopping on the only window of a whole utterance is still a stop.
    const Outcome w = run(ids(kSentence), Decoding::whole(), 1.0f, 1);
    EXPECT_FALSE(w.finished);
    EXPECT_EQ(w.sink.sample_calls, 1);
    // Stopping at the durations decodes nothing.
    for (const Decoding &d : {Decoding::whole(), Decoding::stream(WindowPlan{})}) {
        Recorder sink;
        sink.stop_at_durations = true;
        CaptureStderr();
        const bool finished = synthesize(model(), ids(kSentence), {}, d, sink);
        GetCapturedStderr();
        EXPECT_FALSE(finished);
        EXPECT_EQ(sink.calls, std::vector<std::string>{"durations"});
    }
}

TEST(Synthesis, RefusesInputItCannotTake) {
    const torch::Tensor bad[] = {
        torch::tensor({2, 3, 1}, torch::kLong).view({1, 1, 3}),       // not [1, T]
        torch::tensor({2, 3, 1, 2, 3, 1}, torch::kLong).view({2, 3}), // two rows
        torch::empty({1, 0}, torch::kLong),                           // no ids
    };
    for (const torch::Tensor &x : bad) {
        Recorder sink;
        EXPECT_THROW(synthesize(model(), x, {}, Decoding::whole(), sink), std::invalid_argument) << x.sizes();
        EXPECT_TRUE(sink.calls.empty());
    }
    // Durations that cannot be synthesised end the request before any call.
    Recorder sink;
    EXPECT_THROW(synthesize(model(), ids(kSentence), {0.66f, 0.66f, INFINITY, 0}, Decoding::whole(), sink),
                 std::runtime_error);
    EXPECT_TRUE(sink.calls.empty());
}
