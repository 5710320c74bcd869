// Streaming synthesis: the streamed samples are the whole-utterance
// waveform of the same archive, text and seed, sentence after sentence with
// a pause between; a long first sentence starts with a short piece; the
// callback can stop it; misuse is refused.
#include "engine/text_pieces.h"
#include "engine/text_split.h"
#include "model/sable_vits.h"
#include "model/synthesis.h"
#include "sable.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/key_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Collected {
    std::vector<std::vector<float>> chunks;
    int stop_after = 1 << 30;
};

int collect(const float *samples, int count, void *user_data) {
    auto &c = *static_cast<Collected *>(user_data);
    c.chunks.emplace_back(samples, samples + count);
    return int(c.chunks.size()) >= c.stop_after;
}

// The samples before and after the first pause (a chunk of 12000 zeros), or
// false when there is none.
bool split_at_pause(const Collected &got, std::vector<float> &before, std::vector<float> &after, size_t &pause) {
    pause = 0;
    while (pause < got.chunks.size() && got.chunks[pause].size() != 12000) ++pause;
    if (pause == got.chunks.size()) return false;
    if (!std::all_of(got.chunks[pause].begin(), got.chunks[pause].end(), [](float v) { return v == 0; })) return false;
    for (size_t i = 0; i < got.chunks.size(); ++i)
        if (i != pause) {
            std::vector<float> &to = i < pause ? before : after;
            to.insert(to.end(), got.chunks[i].begin(), got.chunks[i].end());
        }
    return true;
}

std::vector<int> seeds_in(const std::string &log) {
    std::vector<int> seeds;
    std::regex line(R"(\[sable\] Random seed: (\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        seeds.push_back(std::stoi((*it)[1]));
    return seeds;
}

class Streaming : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        path_ = std::string(SABLE_BINARY_DIR) + "/test-voice.sable";
        CaptureStderr();
        ASSERT_EQ(sable_load(path_.c_str(), nullptr), 0);
        GetCapturedStderr();
    }
    static void TearDownTestSuite() {
        sable_unload();
    }

    // A model of our own loaded from the same archive.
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

    // The ids of text, [1, N].
    static torch::Tensor ids_of(const std::string &text) {
        char *phonemes = phonemize_text(text.c_str());
        int count = 0;
        int *ids = tokenize_phonemes(phonemes, &count);
        torch::Tensor x = torch::empty({1, count}, torch::kLong);
        for (int i = 0; i < count; ++i) x[0][i] = ids[i];
        std::free(ids);
        std::free(phonemes);
        return x;
    }

    static torch::Tensor lengths_of(const torch::Tensor &x) { return torch::full({1}, x.size(1), torch::kLong); }

    // The whole-utterance waveform of text for the given seed.
    static torch::Tensor whole_utterance(const std::string &text, int seed) {
        const torch::Tensor x = ids_of(text);
        return model().inference_with_seed(x, lengths_of(x), 0.66f, 0.66f, 1.0f, seed).reshape({-1});
    }

    // The latent frame count of text for the given seed: the durations only.
    static int64_t frames_of(const std::string &text, int seed) {
        torch::NoGradGuard no_grad;
        const torch::Tensor x = ids_of(text);
        return sable::draw_prior(model(), x, lengths_of(x), {0.66f, 0.66f, 1.0f, seed}).y_mask.sum().item<int64_t>();
    }

    static std::string path_;
};
std::string Streaming::path_;

} // namespace

TEST_F(Streaming, SentencesMatchWholeUtterances) {
    const std::string first = "Streaming starts early.", second = "Then it goes on!";
    Collected got;
    CaptureStderr();
    ASSERT_EQ(sable_tts_stream((first + " " + second).c_str(), 1.0f, collect, &got), 0);
    const std::vector<int> seeds = seeds_in(GetCapturedStderr());
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[1], seeds[0] + 1); // one synthesis per sentence, numbered like sable_tts calls

    // Chunks: the first sentence's windows, the pause, the second's windows.
    ASSERT_GE(got.chunks.size(), 3u);
    EXPECT_EQ(got.chunks[0].size(), 512u); // the first window is one frame
    std::vector<float> a, b;
    size_t pause = 0;
    ASSERT_TRUE(split_at_pause(got, a, b, pause));
    ASSERT_LT(pause + 1, got.chunks.size());
    // A later sentence starts with a 16-frame window: the player holds the pause meanwhile.
    EXPECT_EQ(got.chunks[pause + 1].size(), std::min<size_t>(16 * 512, b.size()));
    const torch::Tensor want_a = whole_utterance(first, seeds[0]), want_b = whole_utterance(second, seeds[1]);
    ASSERT_EQ(int64_t(a.size()), want_a.numel());
    ASSERT_EQ(int64_t(b.size()), want_b.numel());
    // Windowed decoding reorders nothing but buffer sizes: float rounding only.
    EXPECT_GT(sable::test::snr_db(torch::from_blob(a.data(), {int64_t(a.size())}), want_a), 80.0);
    EXPECT_GT(sable::test::snr_db(torch::from_blob(b.data(), {int64_t(b.size())}), want_b), 80.0);
}

TEST_F(Streaming, LongFirstSentenceStartsWithAShortPiece) {
    // A first clause of at most 256 ids, then a few more words: the first
    // piece is the clause alone, the rest a second synthesis after the pause.
    const std::string head = "A screen reader that reads a very long sentence aloud should not have to "
                             "wait for every word of it before the first sound comes out,",
                      tail = "so it starts early.";
    ASSERT_LE(ids_of(head).size(1), 256);
    ASSERT_GT(ids_of(head + " " + tail).size(1), 256);
    Collected got;
    CaptureStderr();
    ASSERT_EQ(sable_tts_stream((head + " " + tail).c_str(), 1.0f, collect, &got), 0);
    const std::vector<int> seeds = seeds_in(GetCapturedStderr());
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[1], seeds[0] + 1);

    std::vector<float> a, b;
    size_t pause = 0;
    ASSERT_TRUE(split_at_pause(got, a, b, pause));
    EXPECT_EQ(int64_t(a.size()), frames_of(head, seeds[0]) * 512);
    const torch::Tensor want_b = whole_utterance(tail, seeds[1]);
    ASSERT_EQ(int64_t(b.size()), want_b.numel());
    EXPECT_GT(sable::test::snr_db(torch::from_blob(b.data(), {int64_t(b.size())}), want_b), 80.0);
}

// The front end's lines of a stream, piece by piece, are those of one
// phonemize_text and one tokenize_phonemes call on the piece's text: each
// piece is phonemized once, and splitting prints nothing.
TEST_F(Streaming, EachPieceIsPhonemizedOnce) {
    const std::string text = "A screen reader that reads a very long sentence aloud should not have to "
                             "wait for every word of it before the first sound comes out, so it starts "
                             "early. Then Zorblax goes on!";
    std::vector<std::string> pieces;
    for (const std::string &sentence : sable::split_sentences(text)) {
        std::vector<sable::TextPiece> cut;
        ASSERT_TRUE(sable::sentence_pieces(sentence, pieces.empty() ? 256 : 0, 4096, cut));
        for (const auto &piece : cut) pieces.push_back(piece.text);
    }
    ASSERT_EQ(pieces.size(), 3u);

    std::string want;
    for (const std::string &piece : pieces) {
        CaptureStderr();
        char *phonemes = phonemize_text(piece.c_str());
        int count = 0;
        std::free(tokenize_phonemes(phonemes, &count));
        std::free(phonemes);
        want += GetCapturedStderr();
    }
    Collected got;
    CaptureStderr();
    ASSERT_EQ(sable_tts_stream(text.c_str(), 1.0f, collect, &got), 0);
    const std::string log = GetCapturedStderr();
    std::string front_end;
    size_t results = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[phonemize] ", 0) != 0 && line.rfind("[tokenize] ", 0) != 0) continue;
        front_end += line + "\n";
        if (line.rfind("[phonemize] \"", 0) == 0) ++results;
    }
    EXPECT_EQ(results, pieces.size());
    EXPECT_EQ(front_end, want);
    EXPECT_EQ(seeds_in(log).size(), pieces.size());
}

TEST_F(Streaming, CallbackStopsIt) {
    Collected got;
    got.stop_after = 2;
    EXPECT_EQ(sable_tts_stream("One sentence here. And another one there.", 1.0f, collect, &got), 0);
    EXPECT_EQ(got.chunks.size(), 2u);
}

TEST_F(Streaming, RefusesMisuse) {
    Collected got;
    CaptureStderr();
    EXPECT_EQ(sable_tts_stream(nullptr, 1.0f, collect, &got), -1);
    EXPECT_EQ(sable_tts_stream("text", 1.0f, nullptr, &got), -1);
    EXPECT_EQ(GetCapturedStderr(), "[sable] ERROR: Not loaded\n[sable] ERROR: Not loaded\n");
    EXPECT_EQ(sable_tts_stream("  \n ", 1.0f, collect, &got), 0);
    EXPECT_TRUE(got.chunks.empty());
}
