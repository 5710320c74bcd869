// The command-line tool as a user runs it: exit statuses and one-line
// errors, WAV and raw output, streaming into a WAV whose sizes are filled in,
// and several sentences joined into one file.
#include "sable.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    int status;
    std::string out, err;
};

ToolRun run(const std::string &args, const std::string &stdin_text = "") {
    sable::test::TempDir dir;
    const std::string in = dir.path + "/in", out = dir.path + "/out", err = dir.path + "/err";
    std::ofstream(in) << stdin_text;
    const std::string command = std::string(SABLE_BINARY_DIR) + "/tools/sable-say " + args + " < '" + in +
                                "' > '" + out + "' 2> '" + err + "'";
    const int raw = std::system(command.c_str());
    auto slurp = [](const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

std::string voice() { return std::string(SABLE_BINARY_DIR) + "/test-voice.sable"; }

} // namespace

TEST(SableSay, ErrorsAreOneLineAndFail) {
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--bogus", "sable-say: unknown option --bogus (see --help)\n"},
        {"--speed -2 hi", "sable-say: --speed needs a positive number\n"},
        {"--threads 0 hi", "sable-say: --threads needs a positive integer\n"},
        {"--model", "sable-say: option --model needs a value\n"},
        {"--raw --stream hi", "sable-say: --raw, --float and --stream exclude each other\n"},
        {"-f /nonexistent/text.txt", "sable-say: cannot read /nonexistent/text.txt\n"},
    };
    for (const auto &c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.message) << c.args;
    }
    const ToolRun no_model = run("hello");
    EXPECT_EQ(no_model.status, 1);
    EXPECT_NE(no_model.err.find("no weights archive"), std::string::npos);

    // A broken archive: the tool's line, then the library's own error lines.
    const ToolRun bad = run("-m /nonexistent/voice.sable hello");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("sable-say: cannot load /nonexistent/voice.sable\n", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("[sable] ERROR: Failed to load manifest"), std::string::npos);

    EXPECT_EQ(run("--help").status, 0);
    const ToolRun version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("sable-say ") + sable_version() + "\n");
}

TEST(SableSay, PrintsPhonemesAndIds) {
    const ToolRun r = run("--phonemes", "Hello, world!");
    ASSERT_EQ(r.status, 0) << r.err;
    // CMUdict's pronunciation, then the ids with the framing.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "h\u0259l\u02c8o\u028a , w\u02c8\u025ald !");
    EXPECT_EQ(r.out.rfind("\n2 3 9 3 29 3 13 3 16 3 36 3 42 3 44 3 42 3 22 3 30 3 13 3 6 3 42 3 43 3 1\n"),
              r.out.find('\n'));
}

TEST(SableSay, WritesOneFileForSeveralSentences) {
    sable::test::TempDir dir;
    const std::string wav = dir.path + "/out.wav";
    const ToolRun r = run("-m '" + voice() + "' -o '" + wav + "' 'One. Two! Three?'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("sable-say: sentence 3 of 3\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("real-time factor"), std::string::npos);
    EXPECT_EQ(r.err.find("[sable]"), std::string::npos); // the library's lines stay hidden
    AudioBuffer b;
    ASSERT_EQ(audio_read_wav(wav.c_str(), &b), 0);
    EXPECT_EQ(b.sample_rate, 48000);
    EXPECT_EQ(b.channels, 1);
    // Three pieces of whole frames and two quarter-second pauses.
    EXPECT_EQ((b.count - 2 * 12000) % 512, 0);
    EXPECT_GE(b.count, 3 * 512 + 2 * 12000);
    audio_free(&b);
}

// Each piece is phonemized once, by the split: a verbose run prints one
// phonemizer result per piece, for the piece's own text, each followed by
// the tokenizer's line and the synthesis of that piece.
TEST(SableSay, VerboseRunPhonemizesEachPieceOnce) {
    sable::test::TempDir dir;
    const ToolRun r = run("-v -m '" + voice() + "' -o '" + dir.path + "/out.wav' 'One cat. Two dogs! Zorblax?'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> pieces, order;
    const std::regex result(R"re(^\[phonemize\] "(.*)" -> ".*" \(gruut=\d+, espeak=\d+\)$)re");
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, result)) pieces.push_back(m[1]), order.push_back("phonemize");
        else if (line.rfind("[tokenize] ", 0) == 0) order.push_back("tokenize");
        else if (line.rfind("[sable] Random seed: ", 0) == 0) order.push_back("seed");
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"One cat.", "Two dogs!", "Zorblax?"}));
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), {"phonemize", "tokenize", "seed"});
    EXPECT_EQ(order, want);
}

TEST(SableSay, StreamsIntoAWavAndRawToStdout) {
    sable::test::TempDir dir;
    const std::string wav = dir.path + "/stream.wav";
    const ToolRun to_file = run("-m '" + voice() + "' --stream -o '" + wav + "' 'Streamed words.'");
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_NE(to_file.err.find("first audio after"), std::string::npos);
    AudioBuffer b;
    ASSERT_EQ(audio_read_wav(wav.c_str(), &b), 0); // the header's sizes were filled in
    EXPECT_EQ(b.count % 512, 0);
    EXPECT_GT(b.count, 0);
    std::ifstream f(wav, std::ios::binary | std::ios::ate);
    EXPECT_EQ(int64_t(f.tellg()), 44 + 2 * int64_t(b.count));
    audio_free(&b);

    const ToolRun raw = run("-m '" + voice() + "' --stream 'Streamed words.'");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_GT(raw.out.size(), 0u);
    EXPECT_EQ(raw.out.size() % 1024, 0u); // 16-bit samples, 512 per frame
}

TEST(SableSay, NormalisesByDefaultAndPrintsTheNormalisedText) {
    // --normalized needs no model: the words are printed and the tool exits.
    const ToolRun printed = run("--normalized 'It costs $3.50, Dr. Smith said.'");
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, "It costs three dollars and fifty cents, Doctor Smith said.\n");
    const ToolRun from_stdin = run("--normalized", "Room 101 at 7 p.m.\n");
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, "Room one hundred one at seven p m.\n\n");

    // --phonemes reads the normalised text; --no-normalize leaves the digit
    // to the phonemizer, which skips it.
    const ToolRun normalised = run("--phonemes '3 cats'");
    const ToolRun as_given = run("--no-normalize --phonemes '3 cats'");
    ASSERT_EQ(normalised.status, 0) << normalised.err;
    ASSERT_EQ(as_given.status, 0) << as_given.err;
    const std::string three = "\u03b8\u0279\u02c8i"; // "three" in the lexicon
    EXPECT_EQ(normalised.out.rfind(three + " k", 0), 0u) << normalised.out;
    EXPECT_EQ(as_given.out.find(three), std::string::npos) << as_given.out;

    // Streaming speaks the normalised text too, and --no-normalize keeps
    // the text as given there as well: the phonemizer's line quotes it.
    for (const bool normalize : {true, false}) {
        const ToolRun streamed = run(std::string(normalize ? "" : "--no-normalize ") + "-v -m '" + voice() +
                                     "' --stream '3 cats.'");
        ASSERT_EQ(streamed.status, 0) << streamed.err;
        const std::string quoted = normalize ? "[phonemize] \"three cats.\"" : "[phonemize] \"3 cats.\"";
        EXPECT_NE(streamed.err.find(quoted), std::string::npos) << streamed.err;
    }
}
