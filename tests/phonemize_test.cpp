#include "frontend/phonemize.h"
#include "sable.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Result of one phonemize call: the string (or null) and the stderr lines.
struct Result {
    bool ok = false;
    std::string out;
    std::string log;
};

Result phonemize(const char *text) {
    Result r;
    testing::internal::CaptureStderr();
    char *out = phonemize_text(text);
    r.log = testing::internal::GetCapturedStderr();
    r.ok = out != nullptr;
    if (out) r.out = out;
    std::free(out);
    return r;
}

std::string log_line(const std::string &text, const std::string &out, int gruut, int espeak) {
    return "[phonemize] \"" + text + "\" -> \"" + out + "\" (gruut=" + std::to_string(gruut) +
           ", espeak=" + std::to_string(espeak) + ")\n";
}

class Phonemize : public testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::internal::CaptureStderr();
        ASSERT_EQ(phonemize_init(nullptr), 0);
        testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite() { phonemize_cleanup(); }
};

TEST_F(Phonemize, LexiconWordsAndPunctuation) {
    struct Case {
        const char *text;
        const char *out;
        int gruut;
    };
    const Case cases[] = {
        {"", "", 0},
        {"Hello, world!", "h\u0259l\u02c8o\u028a , w\u02c8\u025ald !", 2},
        {"Hello, world! It's 3 o'clock.",
         "h\u0259l\u02c8o\u028a , w\u02c8\u025ald ! \u02c8\u026ats \u0259kl\u02c8\u0251k .", 4},
        {"HELLO hello", "h\u0259l\u02c8o\u028a h\u0259l\u02c8o\u028a", 2},
        {"don't", "d\u02c8o\u028ant", 1},
        {"it's", "\u02c8\u026ats", 1},
        {"I have 3 cats", "\u02c8a\u026a h\u02c8\u00e6v k\u02c8\u00e6ts", 3},
        {"Wait...now", "w\u02c8e\u026at . . . n\u02c8a\u028a", 2},
        {",.!?:;", ", . ! ? : ;", 0},
        {"  cat  ,  cat  ", "k\u02c8\u00e6t , k\u02c8\u00e6t", 2},
        // Tabs, newlines and carriage returns separate words like spaces.
        {"cat\tcat\ncat\r\ncat", "k\u02c8\u00e6t k\u02c8\u00e6t k\u02c8\u00e6t k\u02c8\u00e6t", 4},
        // Digits, quotes, brackets and other marks end words and vanish.
        {"(cat)\"cat\"[cat]7cat#", "k\u02c8\u00e6t k\u02c8\u00e6t k\u02c8\u00e6t k\u02c8\u00e6t", 4},
        // Non-ASCII bytes are skipped too: "cat\u00e9s" is "cat" and "s".
        {"cat\u00e9s", "k\u02c8\u00e6t \u02c8\u025bs", 2},
        {"123 456", "", 0},
    };
    for (const Case &c : cases) {
        const Result r = phonemize(c.text);
        ASSERT_TRUE(r.ok) << c.text;
        EXPECT_EQ(r.out, c.out) << c.text;
        // No warning for dropped digits or marks: the log line is all.
        EXPECT_EQ(r.log, log_line(c.text, c.out, c.gruut, 0));
    }
}

TEST_F(Phonemize, MissingWordsGoToEspeak) {
    // Hyphenated and apostrophe-quoted words stay whole and miss the lexicon.
    for (const char *word : {"well-known", "'quoted'", "Zzyzxq"}) {
        const std::string text = std::string("cat ") + word + "!";
        const Result r = phonemize(text.c_str());
        ASSERT_TRUE(r.ok);
        const std::string head = "k\u02c8\u00e6t ", tail = " !";
        ASSERT_GT(r.out.size(), head.size() + tail.size()) << word;
        EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
        const std::string middle = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
        EXPECT_EQ(middle.find(' '), std::string::npos) << "one piece for " << word << ": " << middle;
        EXPECT_EQ(r.log, log_line(text, r.out, 1, 1));
    }
}

// A fallback that records the words it is asked for and answers from a script.
std::vector<std::string> g_asked;
const char *g_answer = "X";
const char *recording_fallback(const char *word) {
    g_asked.push_back(word);
    return g_answer;
}
void *plain_reallocate(void *block, size_t size) { return std::realloc(block, size); }

Result phonemize_recorded(const std::string &text, const char *answer = "X") {
    g_asked.clear();
    g_answer = answer;
    const sable::PhonemizeHooks hooks{plain_reallocate, std::free, recording_fallback};
    Result r;
    testing::internal::CaptureStderr();
    char *out = sable::phonemize_text_with(text.c_str(), hooks);
    r.log = testing::internal::GetCapturedStderr();
    r.ok = out != nullptr;
    if (out) r.out = out;
    std::free(out);
    return r;
}

TEST_F(Phonemize, WordsReachTheFallbackAsWritten) {
    const Result r = phonemize_recorded("Cat well-Known, 'quoted' o'clock x--y");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(g_asked, std::vector<std::string>({"well-Known", "'quoted'", "x--y"}));
    EXPECT_EQ(r.out, "k\u02c8\u00e6t X , X \u0259kl\u02c8\u0251k X");
}

TEST_F(Phonemize, LongWordsSplitAt254Bytes) {
    // Hyphens are word bytes the lexicon never holds, so every piece of these
    // runs reaches the fallback, which answers "X".
    const std::string h254(254, '-');
    struct Case {
        std::string text;
        std::vector<std::string> asked;
        std::string out;
    };
    const Case cases[] = {
        {h254, {h254}, "X"},
        {h254 + "-", {h254, "-"}, "X X"},
        {std::string(300, '-'), {h254, std::string(46, '-')}, "X X"},
        // A possessive right after the cut stays with the word, as "'s".
        {h254 + "'s", {h254 + "'s"}, "X"},
        {h254 + "'S --", {h254 + "'s", "--"}, "X X"},
        {h254 + "'s.", {h254 + "'s"}, "X ."},
        // Anything else after the cut starts the next word.
        {h254 + "'st", {h254, "'st"}, "X X"},
        {h254 + "'s-", {h254, "'s-"}, "X X"},
        {h254 + "'x", {h254, "'x"}, "X X"},
        // Below the cut the apostrophe is part of the word; "s" is a lexicon word.
        {std::string(253, '-') + "'s", {std::string(253, '-') + "'"}, "X \u02c8\u025bs"},
    };
    for (const Case &c : cases) {
        const Result r = phonemize_recorded(c.text);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(g_asked, c.asked) << c.text.substr(250);
        EXPECT_EQ(r.out, c.out) << c.text.substr(250);
    }
}

TEST_F(Phonemize, WordsWithoutPronunciationAreDroppedWithAWarning) {
    for (const char *answer : {static_cast<const char *>(nullptr), ""}) {
        const Result r = phonemize_recorded("cat Qqzx, cat", answer);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.out, "k\u02c8\u00e6t , k\u02c8\u00e6t");
        EXPECT_EQ(r.log, "[phonemize] WARNING: no pronunciation for 'Qqzx'\n" +
                             log_line("cat Qqzx, cat", r.out, 2, 0));
    }
    const Result r = phonemize_recorded("Qqzx cat Qqzx", "q");
    EXPECT_EQ(r.out, "q k\u02c8\u00e6t q");
    EXPECT_EQ(r.log, log_line("Qqzx cat Qqzx", r.out, 1, 2));
}

// An allocator that records the sizes asked for, counts live blocks and can
// be told to fail.
struct Ledger {
    std::vector<size_t> sizes;
    int live = 0;
    size_t fail_above = SIZE_MAX;
} g_ledger;
void *ledger_reallocate(void *block, size_t size) {
    g_ledger.sizes.push_back(size);
    if (size > g_ledger.fail_above) return nullptr;
    void *p = std::realloc(block, size);
    if (p && !block) ++g_ledger.live;
    return p;
}
void ledger_release(void *block) {
    if (block) --g_ledger.live;
    std::free(block);
}

char *phonemize_ledger(const std::string &text, size_t fail_above) {
    g_ledger = Ledger{};
    g_ledger.fail_above = fail_above;
    const sable::PhonemizeHooks hooks{ledger_reallocate, ledger_release, recording_fallback};
    testing::internal::CaptureStderr();
    char *out = sable::phonemize_text_with(text.c_str(), hooks);
    testing::internal::GetCapturedStderr();
    return out;
}

TEST_F(Phonemize, OutputGrowsByDoubling) {
    std::string text, expected;
    for (int i = 0; i < 3000; ++i) {
        text += "cat ";
        expected += i ? " k\u02c8\u00e6t" : "k\u02c8\u00e6t";
    }
    char *out = phonemize_ledger(text, SIZE_MAX);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, expected);
    // 3000 pieces of 5 bytes and 2999 spaces: 17999 bytes need 32768.
    EXPECT_EQ(g_ledger.sizes, std::vector<size_t>({4096, 8192, 16384, 32768}));
    ledger_release(out);
    EXPECT_EQ(g_ledger.live, 0);
}

TEST_F(Phonemize, FailedAllocationReturnsNullAndLeaksNothing) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "cat ";
    // Growth fails: what was built is released.
    EXPECT_EQ(phonemize_ledger(text, 4096), nullptr);
    EXPECT_EQ(g_ledger.sizes, std::vector<size_t>({4096, 8192}));
    EXPECT_EQ(g_ledger.live, 0);
    // Punctuation needs room too.
    EXPECT_EQ(phonemize_ledger(std::string(3000, '.'), 4096), nullptr);
    EXPECT_EQ(g_ledger.live, 0);
    // The first block fails.
    EXPECT_EQ(phonemize_ledger("cat", 0), nullptr);
    EXPECT_EQ(g_ledger.live, 0);
}

TEST(PhonemizeLifecycle, InitOnceTextOnlyWhileInitialised) {
    phonemize_cleanup();
    EXPECT_EQ(sable::g_initialized, 0);
    EXPECT_FALSE(phonemize("cat").ok) << "text before init";

    testing::internal::CaptureStderr();
    EXPECT_EQ(phonemize_init(nullptr), 0);
    EXPECT_EQ(phonemize_init(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[phonemize] Initialized (gruut lexicon: 124K words, espeak-ng fallback)\n");
    EXPECT_EQ(sable::g_initialized, 1);
    EXPECT_EQ(phonemize(nullptr).ok, false);
    EXPECT_EQ(phonemize("cat").out, "k\u02c8\u00e6t");

    phonemize_cleanup();
    phonemize_cleanup();
    EXPECT_EQ(sable::g_initialized, 0);
    EXPECT_FALSE(phonemize("cat").ok) << "text after cleanup";

    // A later init starts espeak-ng again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(phonemize_init(nullptr), 0);
    testing::internal::GetCapturedStderr();
    const Result r = phonemize("Zzyzxq");
    EXPECT_TRUE(r.ok && !r.out.empty()) << r.log;
    phonemize_cleanup();
}

TEST(PhonemizeLifecycle, RepeatedInitAndCleanupKeepWorking) {
    // Three load/unload cycles, as a host reloading the engine would make.
    for (int cycle = 0; cycle < 3; ++cycle) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(phonemize_init(nullptr), 0);
        testing::internal::GetCapturedStderr();
        const Result r = phonemize("well-known");
        EXPECT_NE(r.log.find("(gruut=0, espeak=1)"), std::string::npos) << cycle << r.log;
        EXPECT_FALSE(r.out.empty());
        phonemize_cleanup();
        EXPECT_FALSE(phonemize("cat").ok);
    }
}

// espeak-ng only reports an unusable data directory on its first start in a
// process, so this runs in a fresh one.
void init_with_unusable_data_then_default() {
    sable::test::TempDir dir;
    std::filesystem::create_directory(dir.path + "/espeak-ng-data"); // empty: no phoneme tables
    if (phonemize_init(dir.path.c_str()) != -1 || sable::g_initialized != 0) std::_Exit(2);
    if (phonemize_text("cat") != nullptr) std::_Exit(3);
    if (phonemize_init(nullptr) != 0) std::_Exit(4);
    char *out = phonemize_text("well-known");
    const bool ok = out && out[0];
    std::free(out);
    phonemize_cleanup();
    std::_Exit(ok ? 0 : 5);
}

TEST(PhonemizeLifecycle, UnusableDataDirectoryFailsWithoutEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(init_with_unusable_data_then_default(), testing::ExitedWithCode(0),
                "\\[phonemize\\] Failed to initialize espeak-ng\n(.|\n)*\\[phonemize\\] Initialized");
}

} // namespace
