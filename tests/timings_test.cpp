// Timings of words and tokens: every token's samples are the frames the
// model gave it (its own w_ceil, read back from its dump) times 512, the
// words tile each piece's audio in order, pieces sit where the stream puts
// them (pauses included), streamed and whole records agree, odd texts and
// misuse give sound records or clean errors; and the frames of every token,
// whole and streamed, are those the Python golden reference computes for
// the same archive, ids and seed.
#include "engine/engine_internal.h"
#include "engine/timings.h"
#include "frontend/word_tokens.h"
#include "model/sable_vits.h"
#include "random_archive.h"
#include "sable.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/key_mapper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr int64_t kPause = 12000;

// While alive, the working directory is a fresh one holding "C:/tmp", so
// the model writes its dumps there.
struct DumpDir {
    sable::test::TempDir dir;
    std::string saved = std::filesystem::current_path();
    DumpDir() {
        std::filesystem::create_directories(dir.path + "/C:/tmp");
        std::filesystem::current_path(dir.path);
    }
    ~DumpDir() { std::filesystem::current_path(saved); }

    // The last utterance's whole frame counts per token (w_ceil).
    static std::vector<int64_t> token_frames() {
        std::ifstream f("C:/tmp/sdp_wceil.bin", std::ios::binary);
        std::vector<int64_t> out;
        float v;
        while (f.read(reinterpret_cast<char *>(&v), sizeof v)) out.push_back(int64_t(v));
        return out;
    }
};

struct TimingsDeleter {
    void operator()(sable_timings *t) const { sable_timings_free(t); }
};
using Timings = std::unique_ptr<sable_timings, TimingsDeleter>;

// Checks that the record places its tokens back to back from `start`,
// each for frames[i] * 512 samples, and that its words tile the tokens.
void expect_placed(const sable_timings &t, const std::vector<int64_t> &frames, int64_t start,
                   const std::string &label) {
    EXPECT_EQ(t.sample_rate, 48000) << label;
    ASSERT_EQ(size_t(t.token_count), frames.size()) << label;
    int64_t at = start;
    for (int i = 0; i < t.token_count; ++i) {
        EXPECT_EQ(t.tokens[i].start_sample, at) << label << " token " << i;
        EXPECT_EQ(t.tokens[i].sample_count, frames[size_t(i)] * 512) << label << " token " << i;
        at += t.tokens[i].sample_count;
    }
    for (int i = 0; i < t.word_count; ++i) {
        const sable_word_timing &w = t.words[i];
        ASSERT_TRUE(w.first_token >= 0 && w.first_token <= w.last_token && w.last_token < t.token_count)
            << label << " word " << i;
        EXPECT_EQ(w.first_token, i ? t.words[i - 1].last_token + 1 : 0) << label << " word " << i;
        EXPECT_EQ(w.start_sample, t.tokens[w.first_token].start_sample) << label << " word " << i;
        EXPECT_EQ(w.end_sample, t.tokens[w.last_token].start_sample + t.tokens[w.last_token].sample_count)
            << label << " word " << i;
        EXPECT_EQ(w.start_sample, i ? t.words[i - 1].end_sample : start) << label << " word " << i;
    }
    if (t.word_count) EXPECT_EQ(t.words[t.word_count - 1].last_token, t.token_count - 1) << label;
}

std::vector<std::string> word_texts(const sable_timings &t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.word_count; ++i) out.push_back(t.words[i].text);
    return out;
}

// A stream's chunks and the records its pieces reported, each with the
// model's frame counts read right when it came (the piece's durations have
// just been dumped), and how many samples had arrived by then.
struct StreamLog {
    std::vector<float> samples;
    struct Piece {
        Timings record;
        std::vector<int64_t> frames;
        int64_t samples_before;
    };
    std::vector<Piece> pieces;
    bool stop_at_timings = false;
};

int on_samples(const float *samples, int count, void *user_data) {
    auto &log = *static_cast<StreamLog *>(user_data);
    log.samples.insert(log.samples.end(), samples, samples + count);
    return 0;
}

int on_timings(const sable_timings *t, void *user_data) {
    auto &log = *static_cast<StreamLog *>(user_data);
    // A copy of the record, as a host that keeps it would make.
    sable_timings *copy = nullptr;
    {
        sable::TokenizedText text;
        for (int i = 0; i < t->token_count; ++i) text.ids.push_back(t->tokens[i].id);
        for (int i = 0; i < t->word_count; ++i)
            text.words.push_back({t->words[i].text, t->words[i].phonemes, t->words[i].first_token,
                                  t->words[i].last_token});
        std::vector<int64_t> frames;
        for (int i = 0; i < t->token_count; ++i) frames.push_back(t->tokens[i].sample_count / 512);
        copy = sable::pack_timings(text, frames, t->token_count ? t->tokens[0].start_sample : 0);
    }
    log.pieces.push_back({Timings(copy), DumpDir::token_frames(), int64_t(log.samples.size())});
    return log.stop_at_timings ? 1 : 0;
}

class TimingsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        path_ = std::string(SABLE_BINARY_DIR) + "/test-voice.sable";
        CaptureStderr();
        ASSERT_EQ(sable_load(path_.c_str(), nullptr), 0);
        GetCapturedStderr();
    }
    static void TearDownTestSuite() { sable_unload(); }

    // A model of our own from the same archive, to run a given seed.
    static sable::SableVITSImpl &model() {
        static sable::SableVITS m = [] {
            sable::SableVITS loaded;
            loaded->eval();
            ManifestData *manifest = manifest_load(path_);
            manifest_load_into_module(manifest, *loaded, sable::engine_key_mapper);
            manifest_free(manifest);
            return loaded;
        }();
        return *m;
    }

    static std::string path_;
};
std::string TimingsTest::path_;

std::vector<int> seeds_in(const std::string &log) {
    std::vector<int> seeds;
    const std::regex line(R"(\[sable\] Random seed: (\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        seeds.push_back(std::stoi((*it)[1]));
    return seeds;
}

} // namespace

TEST_F(TimingsTest, TokensGetTheModelsFramesAndWordsTileTheAudio) {
    struct Case {
        const char *text;
        std::vector<std::string> words;
        float speed;
    };
    const Case cases[] = {
        {"Hello, world!", {"Hello", ",", "world", "!"}, 1.0f},
        {"Say 42 twice @ noon.", {"Say", "twice", "noon", "."}, 1.0f}, // digits and symbols are dropped
        {"Quick", {"Quick"}, 2.0f},
        {"?!", {"?", "!"}, 1.0f},
        {"", {}, 1.0f},
    };
    const DumpDir dumps;
    for (const Case &c : cases) {
        int n = -1;
        sable_timings *raw = nullptr;
        CaptureStderr();
        float *samples = sable_tts_timed(c.text, &n, c.speed, &raw);
        const std::string log = GetCapturedStderr();
        const Timings t(raw);
        ASSERT_NE(samples, nullptr) << c.text << "\n" << log;
        std::free(samples);
        ASSERT_NE(t, nullptr) << c.text;
        const std::vector<int64_t> frames = DumpDir::token_frames();
        ASSERT_FALSE(frames.empty()) << c.text;
        expect_placed(*t, frames, 0, c.text);
        // The tokens cover the samples returned.
        const sable_token_timing &last = t->tokens[t->token_count - 1];
        EXPECT_EQ(last.start_sample + last.sample_count, n) << c.text;
        EXPECT_EQ(word_texts(*t), c.words) << c.text;
        // The record's ids are the model's input, as the front end makes it.
        sable::TokenizedText front;
        CaptureStderr();
        ASSERT_EQ(sable::tokenize_text(c.text, front), sable::FrontEndStatus::ok);
        GetCapturedStderr();
        ASSERT_EQ(size_t(t->token_count), front.ids.size());
        for (int i = 0; i < t->token_count; ++i) EXPECT_EQ(t->tokens[i].id, front.ids[size_t(i)]) << c.text;
        for (int i = 0; i < t->word_count; ++i) EXPECT_EQ(t->words[i].phonemes, front.words[size_t(i)].phonemes);

        // For up to 23 tokens the diagnostics list the same frame counts.
        if (t->token_count <= 23) {
            std::string listed = "[sable] w_ceil per token:";
            for (int64_t f : frames) listed += " " + std::to_string(f);
            EXPECT_NE(log.find(listed + "\n"), std::string::npos) << c.text;
        }
    }
}

TEST_F(TimingsTest, TimedSamplesAreTheUntimedOnes) {
    // Same archive, text and call position: the k-th synthesis gives the
    // same samples whether timed or not, so the two calls are compared with
    // the test model run at each call's seed.
    const char *text = "Timings change no sample.";
    sable::TokenizedText front;
    CaptureStderr();
    ASSERT_EQ(sable::tokenize_text(text, front), sable::FrontEndStatus::ok);
    int n = 0;
    sable_timings *raw = nullptr;
    float *samples = sable_tts_timed(text, &n, 1.0f, &raw);
    const std::vector<int> seeds = seeds_in(GetCapturedStderr());
    const Timings t(raw);
    ASSERT_NE(samples, nullptr);
    ASSERT_EQ(seeds.size(), 1u);
    torch::Tensor x = torch::tensor(std::vector<int64_t>(front.ids.begin(), front.ids.end())).unsqueeze(0);
    std::vector<int64_t> frames;
    CaptureStderr();
    torch::Tensor want = model().inference_with_seed(x, torch::full({1}, x.size(1), torch::kLong), 0.66f, 0.66f,
                                                     1.0f, seeds[0], &frames);
    GetCapturedStderr();
    want = want.reshape({-1}).contiguous();
    sable::normalize_peak(want.data_ptr<float>(), int(want.numel()));
    ASSERT_EQ(want.numel(), n);
    EXPECT_GT(sable::test::snr_db(torch::from_blob(samples, {n}), want), 100.0);
    std::free(samples);
    expect_placed(*t, frames, 0, text);
}

TEST_F(TimingsTest, StreamedPiecesSitAfterThePausesAndAgreeWithWholeSynthesis) {
    const std::string first = "Streaming starts early.", second = "Then, it goes on!";
    StreamLog log;
    const DumpDir dumps;
    CaptureStderr();
    ASSERT_EQ(sable_tts_stream_timed((first + " " + second).c_str(), 1.0f, on_samples, on_timings, &log), 0);
    const std::vector<int> seeds = seeds_in(GetCapturedStderr());
    ASSERT_EQ(log.pieces.size(), 2u);
    ASSERT_EQ(seeds.size(), 2u);

    // Each piece's record came before its samples, starts where they start
    // and gives its tokens the frames the model just computed for it.
    const int64_t second_start = log.pieces[1].samples_before;
    EXPECT_EQ(log.pieces[0].samples_before, 0);
    const sable_timings &a = *log.pieces[0].record, &b = *log.pieces[1].record;
    expect_placed(a, log.pieces[0].frames, 0, first);
    expect_placed(b, log.pieces[1].frames, second_start, second);
    const int64_t first_end = a.words[a.word_count - 1].end_sample;
    EXPECT_EQ(second_start, first_end + kPause); // the pause comes before the second piece's samples
    EXPECT_EQ(b.words[b.word_count - 1].end_sample, int64_t(log.samples.size()));
    EXPECT_EQ(word_texts(b), (std::vector<std::string>{"Then", ",", "it", "goes", "on", "!"}));

    // Whole synthesis of each sentence at the seed its piece had gives the
    // same record, moved to the piece's place.
    const std::string texts[] = {first, second};
    for (int p = 0; p < 2; ++p) {
        sable::TokenizedText front;
        CaptureStderr();
        ASSERT_EQ(sable::tokenize_text(texts[p].c_str(), front), sable::FrontEndStatus::ok);
        torch::Tensor x = torch::tensor(std::vector<int64_t>(front.ids.begin(), front.ids.end())).unsqueeze(0);
        std::vector<int64_t> frames;
        const torch::Tensor wave = model().inference_with_seed(x, torch::full({1}, x.size(1), torch::kLong), 0.66f,
                                                               0.66f, 1.0f, seeds[size_t(p)], &frames);
        GetCapturedStderr();
        const sable_timings &streamed = *log.pieces[size_t(p)].record;
        const int64_t offset = p ? second_start : 0;
        const Timings whole(sable::pack_timings(front, frames, offset));
        ASSERT_EQ(whole->token_count, streamed.token_count);
        ASSERT_EQ(whole->word_count, streamed.word_count);
        for (int i = 0; i < whole->token_count; ++i) {
            EXPECT_EQ(whole->tokens[i].id, streamed.tokens[i].id);
            EXPECT_EQ(whole->tokens[i].start_sample, streamed.tokens[i].start_sample);
            EXPECT_EQ(whole->tokens[i].sample_count, streamed.tokens[i].sample_count);
        }
        for (int i = 0; i < whole->word_count; ++i) {
            EXPECT_STREQ(whole->words[i].text, streamed.words[i].text);
            EXPECT_STREQ(whole->words[i].phonemes, streamed.words[i].phonemes);
            EXPECT_EQ(whole->words[i].start_sample, streamed.words[i].start_sample);
            EXPECT_EQ(whole->words[i].end_sample, streamed.words[i].end_sample);
        }
        EXPECT_EQ(whole->tokens[whole->token_count - 1].start_sample +
                      whole->tokens[whole->token_count - 1].sample_count - offset,
                  wave.numel());
    }
}

TEST_F(TimingsTest, StreamCutAtTheIdLimitAndStoppedByTheTimingsCallback) {
    // One piece with no space to cut at: the tokenizer keeps 4096 ids, the
    // words past them have no record, and stopping at the timings decodes
    // nothing.
    std::string text;
    for (int i = 0; i < 700; ++i) text += "hello,";
    StreamLog log;
    log.stop_at_timings = true;
    const DumpDir dumps;
    CaptureStderr();
    ASSERT_EQ(sable_tts_stream_timed(text.c_str(), 1.0f, on_samples, on_timings, &log), 0);
    GetCapturedStderr();
    ASSERT_EQ(log.pieces.size(), 1u);
    EXPECT_TRUE(log.samples.empty());
    const sable_timings &t = *log.pieces[0].record;
    EXPECT_EQ(t.token_count, 4096);
    EXPECT_LT(t.word_count, 1400);
    EXPECT_GT(t.word_count, 0);
    expect_placed(t, log.pieces[0].frames, 0, "cut");
    for (int i = 0; i < t.word_count; ++i)
        EXPECT_STREQ(t.words[i].text, i % 2 ? "," : "hello") << i;
}

TEST_F(TimingsTest, MisuseIsRefused) {
    int n = 7;
    sable_timings *t = reinterpret_cast<sable_timings *>(&n);
    CaptureStderr();
    EXPECT_EQ(sable_tts_timed("text", &n, 1.0f, nullptr), nullptr);
    EXPECT_EQ(sable_tts_timed(nullptr, &n, 1.0f, &t), nullptr);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(sable_tts_stream_timed("text", 1.0f, nullptr, on_timings, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "[sable] ERROR: Not loaded\n[sable] ERROR: Not loaded\n[sable] ERROR: Not loaded\n");
    sable_timings_free(nullptr);
    // Without a timings callback the stream is sable_tts_stream's.
    StreamLog log;
    CaptureStderr();
    EXPECT_EQ(sable_tts_stream_timed("Short.", 1.0f, on_samples, nullptr, &log), 0);
    GetCapturedStderr();
    EXPECT_TRUE(log.pieces.empty());
    EXPECT_FALSE(log.samples.empty());
}

namespace {

// One synthesis whose token frames the reference recomputes: the ids it
// spoke, its seed and length scale, and the record it gave.
struct ReferenceCase {
    std::string label;
    std::vector<int64_t> ids;
    int seed;
    float length_scale;
    Timings record;
};

std::vector<int64_t> token_ids(const sable_timings &t) {
    std::vector<int64_t> ids;
    for (int i = 0; i < t.token_count; ++i) ids.push_back(t.tokens[i].id);
    return ids;
}

// Whole syntheses of a table of texts and speeds, then one stream of two
// sentences (a record per piece), on the loaded archive.
std::vector<ReferenceCase> timed_cases() {
    std::vector<ReferenceCase> cases;
    const struct {
        const char *text;
        float speed;
    } whole[] = {
        {"Hello, world!", 1.0f},
        {"The quick brown fox jumps over the lazy dog; then it sleeps.", 1.0f},
        {"Quick", 2.0f},
        {"Wait: what now?", 0.7f},
        {"?!", 1.0f},
    };
    for (const auto &w : whole) {
        int n = 0;
        sable_timings *raw = nullptr;
        CaptureStderr();
        float *samples = sable_tts_timed(w.text, &n, w.speed, &raw);
        const std::vector<int> seeds = seeds_in(GetCapturedStderr());
        std::free(samples);
        Timings record(raw);
        EXPECT_TRUE(record && seeds.size() == 1) << w.text;
        if (!record || seeds.size() != 1) continue;
        cases.push_back({w.text, token_ids(*record), seeds[0], sable::length_scale_for_speed(w.speed),
                         std::move(record)});
    }
    StreamLog log;
    CaptureStderr();
    EXPECT_EQ(sable_tts_stream_timed("Streaming starts early. Then, it goes on!", 1.0f, on_samples, on_timings, &log),
              0);
    const std::vector<int> seeds = seeds_in(GetCapturedStderr());
    EXPECT_EQ(seeds.size(), log.pieces.size());
    for (size_t p = 0; p < log.pieces.size() && p < seeds.size(); ++p) {
        const sable_timings &t = *log.pieces[p].record;
        cases.push_back({"streamed piece " + std::to_string(p), token_ids(t), seeds[p], 1.0f,
                         std::move(log.pieces[p].record)});
    }
    return cases;
}

} // namespace

// The hidden model inside the engine could agree with its own dumps and
// still place tokens wrongly; the reference is a separate implementation of
// the model run on the same archive, ids and seed.
TEST(TimingsAgainstReference, TokenFramesAreTheReferenceModels) {
    sable::test::TempDir dir;
    const std::string other = dir.path + "/seed-7.sable";
    sable::write_random_archive(other, 7);
    for (const std::string &archive : {std::string(SABLE_BINARY_DIR) + "/test-voice.sable", other}) {
        CaptureStderr();
        const int loaded = sable_load(archive.c_str(), nullptr);
        GetCapturedStderr();
        ASSERT_EQ(loaded, 0) << archive;
        std::vector<ReferenceCase> cases = timed_cases();
        sable_unload();
        ASSERT_EQ(cases.size(), 7u) << archive;

        sable::test::TensorMap in;
        in["cfg.archive"] = torch::tensor(std::vector<int64_t>(archive.begin(), archive.end()), torch::kLong);
        for (size_t c = 0; c < cases.size(); ++c) {
            const std::string p = "in." + std::to_string(c) + ".";
            in[p + "x"] = torch::tensor(cases[c].ids, torch::kLong).unsqueeze(0);
            in[p + "x_lengths"] = torch::tensor({int64_t(cases[c].ids.size())}, torch::kLong);
            in[p + "seed"] = torch::tensor({int64_t(cases[c].seed)}, torch::kLong);
            in[p + "scales"] = torch::tensor({0.66f, 0.66f, cases[c].length_scale});
        }
        const sable::test::TensorMap out = sable::test::run_reference("model.durations", in);

        for (size_t c = 0; c < cases.size(); ++c) {
            const ReferenceCase &k = cases[c];
            const std::string label = archive + ", " + k.label;
            const torch::Tensor w_ceil = out.at(std::to_string(c) + ".w_ceil").reshape({-1});
            const sable_timings &t = *k.record;
            ASSERT_EQ(w_ceil.numel(), t.token_count) << label;
            std::vector<int64_t> frames;
            for (int i = 0; i < t.token_count; ++i) frames.push_back(int64_t(w_ceil[i].item<float>()));
            expect_placed(t, frames, t.tokens[0].start_sample, label);
        }
    }
}
