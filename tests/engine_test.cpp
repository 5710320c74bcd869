// The exported engine: load / synthesise / unload, its error results and
// messages, the length-scale and peak rules, and the load-time report.
#include "engine/engine_internal.h"
#include "engine/text_pieces.h"
#include "random_archive.h"
#include "sable.h"
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/archive_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The seed-1 test voice the build writes.
std::string random_archive_path() { return std::string(SABLE_BINARY_DIR) + "/test-voice.sable"; }

// Matches only at the start of a line. The loop finds the prefix after a newline, and the final
// rfind adds the first line, which has no newline before it. For the log "a\na" and prefix "a" the
// loop counts one and the last term adds the other, giving 2. Stepping pos by one past each hit is
// what makes the loop end.
int count_lines(const std::string &log, const std::string &prefix) {
    int n = 0;
    size_t pos = 0;
    while ((pos = log.find("\n" + prefix, pos)) != std::string::npos) ++n, ++pos;
    return n + (log.rfind(prefix, 0) == 0 ? 1 : 0);
}

// Runs body with the working directory switched to a fresh temporary one.
template <typename F> void in_temp_dir(F body) {
    sable::test::TempDir dir;
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it has to be put back. A fatal gtest
    // assertion in body returns from body alone, so the restore below still runs, and it runs
    // before dir is destroyed.
    std::filesystem::current_path(dir.path);
    body(dir.path);
    std::filesystem::current_path(previous);
}

} // namespace

// The scale is the reciprocal of the speed, so speed 2.0 gives 0.5. Zero, negative and NaN speeds
// have no usable reciprocal and get the fixed scale 1.1 instead.
TEST(LengthScale, FollowsSpeed) {
    EXPECT_FLOAT_EQ(sable::length_scale_for_speed(2.0f), 0.5f);
    EXPECT_FLOAT_EQ(sable::length_scale_for_speed(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(sable::length_scale_for_speed(0.5f), 2.0f);
    for (float speed : {0.0f, -1.0f, -0.0f, NAN, -INFINITY})
        EXPECT_FLOAT_EQ(sable::length_scale_for_speed(speed), 1.1f) << speed;
}

TEST(NormalizePeak, ScalesToPointNineFive) {
    // The peak is the largest magnitude, here 1.9 from a negative sample, so the gain is 0.95 /
    // 1.9 = 0.5 and 0.5 becomes 0.25. Samples change in place and the gain is returned.
    std::vector<float> loud = {0.5f, -1.9f, 1.0f};
    EXPECT_FLOAT_EQ(sable::normalize_peak(loud.data(), 3), 0.5f);
    EXPECT_FLOAT_EQ(loud[1], -0.95f);
    EXPECT_FLOAT_EQ(loud[0], 0.25f);

    // Quiet audio is raised as well as loud audio lowered: 0.95 / 0.02 is a gain of 47.5.
    std::vector<float> quiet = {0.001f, -0.02f};
    EXPECT_FLOAT_EQ(sable::normalize_peak(quiet.data(), 2), 0.95f / 0.02f);
    EXPECT_FLOAT_EQ(quiet[1], -0.95f);
}

TEST(NormalizePeak, LeavesTinyPeaksAndNaN) {
    // A peak of 0.01 is too small to amplify, while the 0.02 of the test above is not. The
    // comparisons are exact because gain 1 must leave the samples untouched.
    std::vector<float> tiny = {0.01f, -0.005f};
    EXPECT_EQ(sable::normalize_peak(tiny.data(), 2), 1.0f);
    EXPECT_EQ(tiny[0], 0.01f);

    // NaN samples take no part in the peak search, even in first place: the peak is 0.5 and the
    // gain 0.95 / 0.5 = 1.9. They stay NaN in the buffer while the finite sample is scaled.
    std::vector<float> with_nan = {NAN, 0.5f, NAN};
    EXPECT_FLOAT_EQ(sable::normalize_peak(with_nan.data(), 3), 1.9f);
    EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[2]));
    EXPECT_FLOAT_EQ(with_nan[1], 0.95f);

    // Silence has peak 0, which must not become a divisor, and an empty buffer may come with a
    // null pointer. Both report gain 1.
    std::vector<float> silent = {0.0f, 0.0f};
    EXPECT_EQ(sable::normalize_peak(silent.data(), 2), 1.0f);
    EXPECT_EQ(sable::normalize_peak(nullptr, 0), 1.0f);
}

TEST(Engine, RefusesBeforeLoad) {
    // An arbitrary value that the engine would not produce by itself, so the check below shows
    // that a refused call leaves the caller's count alone.
    int count = 77;
    CaptureStderr();
    EXPECT_EQ(sable_tts("hello", &count, 1.0f), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "[sable] ERROR: Not loaded\n");
    EXPECT_EQ(count, 77);
    EXPECT_EQ(sable_tts_to_file("hello", "/tmp/never.wav", 1.0f), -1);
    sable_unload(); // not loaded: nothing happens
    EXPECT_EQ(sable_tts("hello", &count, 1.0f), nullptr);
}

TEST(Engine, FailedLoadsReportTheirCause) {
    CaptureStderr();
    EXPECT_EQ(sable_load("/nonexistent/voice.sable", nullptr), -1);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[sable] Loading weights from /nonexistent/voice.sable...\n"), std::string::npos);
    EXPECT_NE(log.find("[sable] ERROR: Failed to load manifest\n"), std::string::npos);

    sable::test::TempDir dir;
    const std::string path = dir.path + "/unrelated.sable";
    // A readable archive whose only key matches nothing in the model. It gets past the manifest
    // step that stopped the first load and fails for having loaded no parameters.
    sable::ArchiveWriter writer;
    writer.add("something.else", torch::ones({3}));
    writer.write(path);
    CaptureStderr();
    EXPECT_EQ(sable_load(path.c_str(), nullptr), -1);
    log = GetCapturedStderr();
    EXPECT_NE(log.find("[sable] ERROR: No parameters loaded \u2014 check keys\n"), std::string::npos);
    EXPECT_EQ(log.find("Ready."), std::string::npos);

    // A failed load must leave the engine unloaded, so synthesis is refused as before and count
    // keeps its value.
    int count = 5;
    EXPECT_EQ(sable_tts("hello", &count, 1.0f), nullptr);
    EXPECT_EQ(count, 5);
}

TEST(Engine, LoadReportAndSelfTest) {
    // Three entries the model has (with matching shapes): the load succeeds
    // with three key lines; everything else keeps its initial values.
    sable::test::TempDir dir;
    const std::string path = dir.path + "/three.sable";
    sable::ArchiveWriter writer;
    // The value and length are picked for the sum checked further down: 96 entries of 0.5 give an
    // abs_sum of 48.
    writer.add("flow.flows.0.post.bias", torch::full({96}, 0.5f));
    writer.add("flow.flows.3.post.bias", torch::full({96}, -0.25f));
    writer.add("text_encoder.proj.bias", torch::zeros({384}));
    writer.write(path);

    in_temp_dir([&](const std::string &cwd) {
        // On a POSIX system "C:" is an ordinary directory name and the path is relative, so the
        // load-time test finds its input under the current directory. That is why this test runs
        // inside in_temp_dir.
        std::filesystem::create_directories(cwd + "/C:/tmp");
        std::vector<float> latent(1920);
        // The pattern makes the expected print computable. Channel c starts at index c * 10, so
        // indices 0, 10, 20, 30 and 40 have remainders 0, 10, 3, 13 and 6 modulo 17, giving -0.8,
        // 0.2, -0.5, 0.5 and -0.2.
        for (size_t i = 0; i < latent.size(); ++i) latent[i] = float(i % 17) * 0.1f - 0.8f;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before sable_load reads it.
        std::ofstream(cwd + "/C:/tmp/flow_test_zp.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(latent.data()), std::streamsize(latent.size() * 4));

        CaptureStderr();
        ASSERT_EQ(sable_load(path.c_str(), nullptr), 0);
        const std::string log = GetCapturedStderr();
        // Unloading before the checks lets the second load below succeed, since a load is refused
        // while a voice is present.
        sable_unload();

        EXPECT_NE(log.find("[sable] Manifest: 3 tensors\n"), std::string::npos);
        EXPECT_EQ(count_lines(log, "[sable]   key: "), 3);
        EXPECT_NE(log.find("[sable] Loaded 3 parameters\n"), std::string::npos);
        EXPECT_NE(log.find("[test] Read 1920 floats from flow_test_zp.bin\n"), std::string::npos);
        // z_p[0, c, 0] is value c * 10 of the file.
        EXPECT_NE(log.find("[test] z_p[0,:5,0]: -0.800000 0.200000 -0.500000 0.500000 -0.200000\n"),
                  std::string::npos);
        for (const char *label : {"[test] After flip, x[0,:5,0]:", "[test] x0[0,:5,0]:", "[test] x1[0,:5,0]:",
                                  "[test] pre output h[0,:5,0]:", "[test] pre output stats: min=",
                                  "[test] WN output stats: min=", "[test] WN output[0,:5,0]:",
                                  "[test] post output m stats: min=", "[test] m[0,:5,0]:",
                                  "[test] result[0,:5,0]:", "[test] full forward result[0,:5,0]:"})
            EXPECT_EQ(count_lines(log, label), 1) << label;

        // The step-by-step replay and the whole layer agree.
        std::smatch replay, full;
        // The match results hold iterators into log, so log must stay alive and unchanged while
        // they are used. The captured text runs to the end of the line.
        ASSERT_TRUE(std::regex_search(log, replay, std::regex(R"(\[test\] result\[0,:5,0\]:([^\n]*))")));
        ASSERT_TRUE(std::regex_search(log, full, std::regex(R"(\[test\] full forward result\[0,:5,0\]:([^\n]*))")));
        // This compares printed digits, so the two computations have to agree to the precision of
        // the log.
        EXPECT_EQ(replay[1], full[1]);

        // Every plain weight is listed; the flow sums cover the four layers'
        // post convolutions, weight then bias, in layer order.
        EXPECT_GT(count_lines(log, "[sable]   PLAIN_WEIGHT: "), 100);
        // A count of zero would also come from an empty listing; the check above for more than 100
        // lines rules that out.
        EXPECT_EQ(count_lines(log, "[sable]   PLAIN_WEIGHT: enc_p.encoder.norm_layers_1.0.gamma"), 0);
        std::regex flow_line(R"(\[sable\] flow\.(\S+): abs_sum=)");
        std::vector<std::string> names;
        // Collecting the names in log order and comparing whole vectors catches a missing,
        // repeated or reordered line, where separate searches would miss the order. The expected
        // list has 4 layers times 2 names, 8 entries.
        for (auto it = std::sregex_iterator(log.begin(), log.end(), flow_line); it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1]);
        std::vector<std::string> want;
        for (int i = 0; i < 4; ++i)
            for (const char *p : {"weight", "bias"}) want.push_back("flows." + std::to_string(i) + ".post." + p);
        EXPECT_EQ(names, want);
        EXPECT_NE(log.find("[sable] flow.flows.0.post.bias: abs_sum=48.000000\n"), std::string::npos);
        EXPECT_NE(log.find("[sable] Ready.\n"), std::string::npos);

        // A short file leaves the rest of the latent at zero.
        std::ofstream(cwd + "/C:/tmp/flow_test_zp.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(latent.data()), 12);
        // The file now holds 12 bytes, which is 3 floats. Only the first of them lands on a
        // printed position; the next one printed is index 10, past the end of the data, and so is
        // zero.
        CaptureStderr();
        ASSERT_EQ(sable_load(path.c_str(), nullptr), 0);
        const std::string short_log = GetCapturedStderr();
        sable_unload();
        EXPECT_NE(short_log.find("[test] Read 3 floats from flow_test_zp.bin\n"), std::string::npos);
        EXPECT_NE(short_log.find("[test] z_p[0,:5,0]: -0.800000 0.000000 0.000000 0.000000 0.000000\n"),
                  std::string::npos);
    });
}

// Loads the random voice once for the whole suite and keeps the load's log for LoadReport. The
// engine is shared by the tests, so a test that unloads it must load it again before it ends.
class LoadedEngine : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        CaptureStderr();
        const int result = sable_load(random_archive_path().c_str(), nullptr);
        // Capturing ends here, before the assertion, so that a failed load can print its log.
        load_log_ = new std::string(GetCapturedStderr());
        ASSERT_EQ(result, 0) << *load_log_;
    }
    static void TearDownTestSuite() {
        sable_unload();
        delete load_log_;
    }
    static std::string *load_log_;
};
std::string *LoadedEngine::load_log_ = nullptr;

TEST_F(LoadedEngine, LoadReport) {
    const std::string &log = *load_log_;
    // The three-entry archive gave three key lines; this full voice gives five, so the listing is
    // a sample of the keys and not a count of them.
    EXPECT_EQ(count_lines(log, "[sable]   key: "), 5);
    // Without the input file in the working directory, the load-time test prints this one line and
    // the load still succeeds.
    EXPECT_NE(log.find("[test] Cannot open flow_test_zp.bin\n"), std::string::npos);
    EXPECT_EQ(count_lines(log, "[test] "), 1);
    std::smatch total;
    ASSERT_TRUE(std::regex_search(log, total, std::regex(R"(\[sable\] Model has (\d+) parameter tensors total)")));
    std::smatch loaded;
    ASSERT_TRUE(std::regex_search(log, loaded, std::regex(R"(\[sable\] Loaded (\d+) parameters)")));
    // Every parameter comes from the archive, directly or by folding.
    EXPECT_EQ(loaded[1], total[1]);
}

TEST_F(LoadedEngine, SynthesisesPeakNormalisedFrames) {
    int count = 0;
    CaptureStderr();
    float *samples = sable_tts("Hello, world!", &count, 1.0f);
    const std::string log = GetCapturedStderr();
    ASSERT_NE(samples, nullptr) << log;
    EXPECT_GE(count, 512);
    // The decoder makes 512 samples per frame, so a valid length is a whole multiple of 512.
    EXPECT_EQ(count % 512, 0);
    float peak = 0;
    for (int i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    EXPECT_NEAR(peak, 0.95f, 1e-6);
    // The caller owns the samples and releases them with free.
    std::free(samples);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[sable\] \d+ samples \(\d+\.\d\ds @ 48kHz, gain=\d+\.\dx\)\n)")))
        << log;
}

TEST_F(LoadedEngine, EmptyTextStillSpeaks) {
    // Starting at -1 shows that the call wrote the count itself. Even empty text yields at least
    // one frame.
    int count = -1;
    float *samples = sable_tts("", &count, 1.0f);
    ASSERT_NE(samples, nullptr);
    EXPECT_GE(count, 512);
    EXPECT_EQ(count % 512, 0);
    std::free(samples);
}

TEST_F(LoadedEngine, SpeedChangesLength) {
    const char *text = "The quick brown fox jumps over the lazy dog.";
    int slow = 0, fast = 0;
    float *a = sable_tts(text, &slow, 0.5f);
    float *b = sable_tts(text, &fast, 2.0f);
    ASSERT_TRUE(a && b);
    // Length scales 2.0 and 0.5: four times the frames, give or take the
    // rounding up of each token's duration and the per-call noise.
    EXPECT_GT(slow, 2 * fast);
    std::free(a);
    std::free(b);
    // These speeds fall back to the fixed length scale, so the call speaks instead of failing.
    for (float speed : {0.0f, -1.0f, NAN}) {
        int n = 0;
        float *s = sable_tts("Hi.", &n, speed);
        ASSERT_NE(s, nullptr) << speed;
        EXPECT_EQ(n % 512, 0);
        std::free(s);
    }
}

TEST_F(LoadedEngine, NullArgumentsAndSecondLoad) {
    int count = 9;
    CaptureStderr();
    // A null text or null count is refused with the same message as an unloaded engine, although a
    // voice is loaded here.
    EXPECT_EQ(sable_tts(nullptr, &count, 1.0f), nullptr);
    EXPECT_EQ(sable_tts("hi", nullptr, 1.0f), nullptr);
    // A second load is refused and leaves the first voice in place; the synthesis at the end of
    // the test confirms it.
    EXPECT_EQ(sable_load(random_archive_path().c_str(), nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "[sable] ERROR: Not loaded\n[sable] ERROR: Not loaded\n[sable] Already loaded\n");
    EXPECT_EQ(count, 9);
    float *s = sable_tts("still loaded", &count, 1.0f);
    EXPECT_NE(s, nullptr);
    std::free(s);
}

TEST_F(LoadedEngine, WritesWavFiles) {
    sable::test::TempDir dir;
    const std::string path = dir.path + "/out.wav";
    CaptureStderr();
    ASSERT_EQ(sable_tts_to_file("A file.", path.c_str(), 1.0f), 0);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[sable] Wrote " + path + "\n"), std::string::npos);
    AudioBuffer wav;
    ASSERT_EQ(audio_read_wav(path.c_str(), &wav), 0);
    EXPECT_EQ(wav.sample_rate, 48000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.count % 512, 0);
    audio_free(&wav);

    CaptureStderr();
    // The parent directory does not exist, so synthesis succeeds and the failure comes from
    // writing the file.
    EXPECT_EQ(sable_tts_to_file("No file.", (dir.path + "/missing/dir/out.wav").c_str(), 1.0f), -1);
    EXPECT_NE(GetCapturedStderr().find("[sable] ERROR: Write WAV failed\n"), std::string::npos);
}

// A piece the split has phonemized is spoken without phonemizing it again:
// its front-end lines are those of phonemizing and tokenizing its text, once,
// and it gives whole frames at the engine's peak, with timings for its words.
TEST_F(LoadedEngine, SpeaksPhonemizedPieces) {
    std::vector<sable::TextPiece> pieces;
    ASSERT_TRUE(sable::text_pieces("One cat. Two dogs and Zorblax!", 4096, pieces));
    ASSERT_EQ(pieces.size(), 2u);
    // Words as the phonemizer splits them, each mark a word of its own.
    const std::vector<std::string> words[] = {{"One", "cat", "."}, {"Two", "dogs", "and", "Zorblax", "!"}};
    for (size_t p = 0; p < pieces.size(); ++p) {
        const sable::TextPiece &piece = pieces[p];
        // The reference log and ids come from running the public front end on the piece's own
        // text, before the piece is spoken.
        CaptureStderr();
        char *phonemes = phonemize_text(piece.text.c_str());
        int id_count = 0;
        int *ids = tokenize_phonemes(phonemes, &id_count);
        std::free(phonemes);
        const std::string want = GetCapturedStderr();
        ASSERT_NE(ids, nullptr);
        const std::vector<int> want_ids(ids, ids + id_count);
        std::free(ids);

        int count = 0;
        sable_timings *timings = nullptr;
        CaptureStderr();
        float *samples = sable::tts_piece(piece, &count, 1.0f, &timings);
        const std::string log = GetCapturedStderr();
        ASSERT_NE(samples, nullptr) << log;
        std::string front_end;
        // Keeps only the front-end lines and puts back the newline that getline strips. If
        // tts_piece phonemized the text again, those lines would appear twice and the comparison
        // would fail.
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[phonemize] ", 0) == 0 || line.rfind("[tokenize] ", 0) == 0) front_end += line + "\n";
        EXPECT_EQ(front_end, want) << piece.text;
        EXPECT_EQ(count % 512, 0);
        float peak = 0;
        for (int i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
        EXPECT_NEAR(peak, 0.95f, 1e-6);
        ASSERT_NE(timings, nullptr);
        std::vector<int> got_ids;
        for (int i = 0; i < timings->token_count; ++i) got_ids.push_back(timings->tokens[i].id);
        EXPECT_EQ(got_ids, want_ids) << piece.text;
        std::vector<std::string> got_words;
        for (int i = 0; i < timings->word_count; ++i) got_words.push_back(timings->words[i].text);
        EXPECT_EQ(got_words, words[p]);
        // Timings and samples are separate allocations, each with its own release call.
        sable_timings_free(timings);
        std::free(samples);
    }
    CaptureStderr();
    // A null count is refused as in sable_tts, and the exact match on the log shows that no other
    // work was reported.
    EXPECT_EQ(sable::tts_piece(pieces[0], nullptr, 1.0f, nullptr), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "[sable] ERROR: Not loaded\n");
}

TEST_F(LoadedEngine, UnloadAndReload) {
    sable_unload();
    int count = 3;
    EXPECT_EQ(sable_tts("gone", &count, 1.0f), nullptr);
    EXPECT_EQ(count, 3);
    // Loading again proves that unloading left nothing behind that blocks it, and restores the
    // voice the suite shares.
    ASSERT_EQ(sable_load(random_archive_path().c_str(), nullptr), 0);
    float *s = sable_tts("back", &count, 1.0f);
    EXPECT_NE(s, nullptr);
    std::free(s);
}

namespace {

// Caps this process's address space at what it maps now plus headroom until
// destroyed, so that a large allocation fails the way it does on a machine
// without the memory.
class AddressSpaceCap {
  public:
    // The first field of statm is the mapped size in pages. With 1000 pages of 4096 bytes and 128
    // MiB of headroom the cap is 4096000 + 134217728 = 138313728 bytes. Only the soft limit is
    // lowered; keeping the hard limit lets the destructor raise it again without privileges.
    explicit AddressSpaceCap(rlim_t headroom) {
        getrlimit(RLIMIT_AS, &saved_);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlimit cap{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + headroom, saved_.rlim_max};
        setrlimit(RLIMIT_AS, &cap);
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }

  private:
    rlimit saved_{};
};

// GCC defines a macro for the address sanitizer, while Clang answers through __has_feature. The
// inner test is nested because a compiler without __has_feature could not parse it in the same
// condition.
bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// The [sable] ERROR lines of a log.
std::vector<std::string> error_lines(const std::string &log) {
    // A message broken over several lines would show only its first line here, so the caller also
    // searches the whole log for backtrace text.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[sable] ERROR: ", 0) == 0) lines.push_back(line);
    return lines;
}

} // namespace

// libtorch's own errors carry a backtrace of many lines in what(); the
// engine's messages keep to one line. A hostile archive whose durations run
// to tens of thousands of frames per token (still well within the sample
// count) makes the prior too large for the memory at hand, and libtorch's
// allocator throws.
TEST(Engine, LibtorchErrorsAreOneLine) {
    // gtest runs the tests of a suite together, so by default this one runs with the other Engine
    // tests, before LoadedEngine loads its voice. It needs an unloaded engine to start from and
    // must leave one behind.
    if (under_sanitizer()) GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
    sable::test::TempDir dir;
    const std::string path = dir.path + "/long.sable";
    {
        sable::SableVITS model = sable::random_model(1);
        // Filling a parameter in place while gradients are recorded would make libtorch throw.
        torch::NoGradGuard no_grad;
        auto &affine = *model->dp->flows[0]->as<sable::ElementwiseAffineImpl>();
        affine.translation.fill_(-11.0f); // tens of thousands of frames per token
        affine.log_scale.fill_(0.0f);
        sable::write_model_archive(*model, path);
    }
    CaptureStderr();
    // The streamed operand is evaluated only when the assertion fails. On success the capture is
    // still open, and the next line closes it.
    ASSERT_EQ(sable_load(path.c_str(), nullptr), 0) << GetCapturedStderr();
    GetCapturedStderr();
    int count = 7;
    float *samples = nullptr;
    CaptureStderr();
    {
        // The prior of that many frames needs hundreds of megabytes.
        const AddressSpaceCap cap(128u << 20);
        samples = sable_tts("Hello there, my friend.", &count, 1.0f);
    }
    const std::string log = GetCapturedStderr();
    sable_unload();
    EXPECT_EQ(samples, nullptr);
    // A synthesis that fails midway sets count to 0, unlike the refusals tested above, which leave
    // it as it was.
    EXPECT_EQ(count, 0);
    std::free(samples);
    const std::vector<std::string> errors = error_lines(log);
    ASSERT_EQ(errors.size(), 1u) << log;
    EXPECT_EQ(errors[0].rfind("[sable] ERROR: Inference: ", 0), 0u) << errors[0];
    // The allocator's message, and nothing of a backtrace.
    EXPECT_NE(errors[0].find("DefaultCPUAllocator"), std::string::npos) << errors[0];
    EXPECT_EQ(log.find("Exception raised from"), std::string::npos) << log;
    EXPECT_EQ(log.find("frame #"), std::string::npos) << log;
}
