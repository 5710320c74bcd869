/*
 * Tests the pronunciation lexicon from both ends: the lookup that reads its hash table and the
 * generator that builds it. The word list in data/lexicon.tsv is the reference for the built-in
 * table: one test looks up its rows, another walks the pool and the slots and compares them with
 * the rows byte by byte. Small hand-made tables then force collisions, wrap-around and over-long
 * keys, which real words would produce only by chance. The last test runs the generator as a
 * separate process and reads its exit status and stderr.
 */
#include "frontend/lexicon.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using sable::LexiconSlot;
using sable::LexiconView;

uint32_t hash_of(const std::string &s) {
    return sable::fnv1a32(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// The length is passed along with the pointer, so a NUL inside the word reaches the lookup as part
// of the key.
const char *find(const std::string &word) { return sable::lexicon_lookup(word.data(), word.size()); }

// Splits at the first tab and keeps the file's order, which the pool check relies on. A file that
// cannot be opened gives an empty list, so callers must check the size before a loop over the rows
// proves anything.
std::vector<std::pair<std::string, std::string>> read_word_list() {
    std::ifstream in(SABLE_SOURCE_DIR "/data/lexicon.tsv", std::ios::binary);
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return rows;
}

TEST(Lexicon, HashIsFnv1a) {
    // The empty string gives FNV-1a's starting value, since no byte is mixed in. The last word is
    // the one whose hash RefusesWhatItCannotPlace expects the generator to reject.
    const std::pair<const char *, uint32_t> cases[] = {
        {"", 0x811C9DC5u},         {"a", 0xE40C292Cu},     {"a's", 0x19A1C986u},
        {"the", 0xB40EB21Cu},      {"hello", 0x4F9F2CABu}, {"cat", 0x06745C07u},
        {"judge", 0xAAE2E5A4u},    {"church", 0x30E12FE2u}, {"thing", 0x78C7C40Fu},
        {"hoary", 0x72F80006u},    {"hqduatcd", 0xFFFFFFFFu},
    };
    for (const auto &[word, hash] : cases) EXPECT_EQ(hash_of(word), hash) << word;
}

TEST(Lexicon, EveryListedWordIsFoundInAnyCase) {
    const auto rows = read_word_list();
    // Without this bound, a missing or truncated list would let the loop below pass with little or
    // nothing checked.
    ASSERT_GT(rows.size(), 100000u);
    for (const auto &[word, pron] : rows) {
        const char *got = find(word);
        ASSERT_NE(got, nullptr) << word;
        ASSERT_STREQ(got, pron.c_str()) << word;
        std::string upper = word;
        for (char &c : upper)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        // Compares pointers, not text: the upper-case spelling must land on the very same record.
        ASSERT_EQ(find(upper), got) << upper;
    }
}

TEST(Lexicon, KnownWordsAndAbsentOnes) {
    for (const char *w : {"hello", "Hello", "HELLO", "hElLo"}) {
        ASSERT_NE(find(w), nullptr) << w;
        EXPECT_STREQ(find(w), "h\u0259l\u02c8o\u028a") << w;
    }
    const std::pair<const char *, const char *> known[] = {
        {"cat", "k\u02c8\u00e6t"},
        {"judge", "d\u0361\u0292\u02c8\u028cd\u0361\u0292"},
        {"church", "t\u0361\u0283\u02c8\u025at\u0361\u0283"},
        {"the", "\u00f0\u0259"},
        {"don't", "d\u02c8o\u028ant"},
        {"a", "\u0259"},
    };
    for (const auto &[w, pron] : known) {
        ASSERT_NE(find(w), nullptr) << w;
        EXPECT_STREQ(find(w), pron) << w;
    }
    // The explicit length 4 keeps the NUL in the key. Built from the bare literal, the string
    // would stop at "cat", which is a listed word.
    const std::string absent[] = {
        "zzyzxq", "well-known", "'quoted'", "hell0", "cat's's", "hqduatcd",
        std::string("cat\0", 4), std::string(300, 'a'),
        "caT\xc3\xa9", // only A-Z are folded
    };
    for (const std::string &w : absent) EXPECT_EQ(find(w), nullptr) << w;
    EXPECT_EQ(sable::lexicon_lookup("cat", 0), nullptr);
}

TEST(Lexicon, TableMatchesTheWordList) {
    const LexiconView lex = sable::lexicon_builtin();
    const auto rows = read_word_list();
    // A power of two, so that slot_count - 1 below works as a bit mask for the home slot and for
    // wrapping.
    ASSERT_EQ(lex.slot_count, 1u << 18);

    // The pool is exactly the records word\0pron\0 in list order, and the list
    // is in ascending byte order.
    std::vector<uint32_t> record_at; // word offsets in pool order
    size_t off = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto &[word, pron] = rows[i];
        // Strictly ascending also rules out duplicates, so the number of rows equals the number of
        // distinct words.
        if (i > 0) ASSERT_LT(rows[i - 1].first, word);
        // Must come before the two memcmp calls, which would otherwise read past the pool. The 2
        // counts both terminators: "cat" with its 6 bytes of UTF-8 pronunciation takes 3 + 6 + 2 =
        // 11 bytes.
        ASSERT_LE(off + word.size() + pron.size() + 2, lex.pool_size);
        ASSERT_EQ(std::memcmp(lex.pool + off, word.c_str(), word.size() + 1), 0) << word;
        ASSERT_EQ(std::memcmp(lex.pool + off + word.size() + 1, pron.c_str(), pron.size() + 1), 0);
        record_at.push_back(uint32_t(off));
        off += word.size() + pron.size() + 2;
    }
    EXPECT_EQ(off, lex.pool_size) << "bytes after the last record";

    // Every record in exactly one slot; empty slots carry zero offsets; each
    // entry sits at the first slot from its home that was free when it was
    // entered, so every slot it skipped holds an entry entered before it.
    const uint32_t mask = lex.slot_count - 1;
    // Indexed by byte offset in the pool, not by word number, so entries that are not the start of
    // a record must stay zero.
    std::vector<int> seen(lex.pool_size, 0);
    size_t used = 0;
    for (uint32_t s = 0; s < lex.slot_count; ++s) {
        const LexiconSlot &slot = lex.slots[s];
        if (slot.hash == sable::kLexiconEmpty) {
            ASSERT_EQ(slot.word, 0u) << s;
            ASSERT_EQ(slot.pron, 0u) << s;
            continue;
        }
        ++used;
        ASSERT_LT(slot.word, lex.pool_size);
        const std::string word = lex.pool + slot.word;
        ASSERT_EQ(slot.hash, hash_of(word)) << word;
        ASSERT_EQ(slot.pron, slot.word + word.size() + 1) << word;
        ASSERT_EQ(seen[slot.word]++, 0) << word;
        // Retraces the probe from the home slot up to s, wrapping through the mask. Pool offsets
        // follow list order, so a smaller offset on a skipped slot means that its entry was placed
        // earlier.
        for (uint32_t p = slot.hash & mask; p != s; p = (p + 1) & mask) {
            ASSERT_NE(lex.slots[p].hash, sable::kLexiconEmpty) << word << " skipped a free slot";
            ASSERT_LT(lex.slots[p].word, slot.word) << word << " displaced by a later entry";
        }
    }
    // Together with the loop below: as many used slots as rows, and one slot for each record's
    // offset, so no slot points anywhere else.
    EXPECT_EQ(used, rows.size());
    for (uint32_t r : record_at) ASSERT_EQ(seen[r], 1) << lex.pool + r;
}

// A hand-made 8-slot table: the test chooses every slot's contents, so runs,
// collisions and wrap-around are exactly where it wants them.
struct SmallTable {
    // Slots hold offsets into this string rather than pointers, so they stay right when it grows
    // and moves.
    std::string pool;
    LexiconSlot slots[8];
    SmallTable() {
        for (LexiconSlot &s : slots) s = {sable::kLexiconEmpty, 0, 0};
    }
    // Overwrites whatever the slot held. For a first entry "other" with "x1", word is 0 and pron
    // is 6, and the next word starts at 9.
    void put(uint32_t slot, uint32_t hash, const std::string &word, const std::string &pron) {
        const uint32_t w = uint32_t(pool.size());
        pool += word;
        pool += '\0';
        pool += pron;
        pool += '\0';
        slots[slot & 7] = {hash, w, uint32_t(w + word.size() + 1)};
    }
    // Borrows the slots and the pool, so take the view after the last put, which may move the
    // pool, and keep the table alive while using it.
    LexiconView view() const { return {slots, 8, pool.data(), pool.size()}; }
};

// A key whose home slot in an 8-slot table is the last one, so its run wraps.
std::string key_with_home_7() {
    for (int i = 0;; ++i) {
        std::string k = "key" + std::to_string(i);
        if ((hash_of(k) & 7) == 7) return k;
    }
}

TEST(Lexicon, CollisionsAreResolvedAlongTheRun) {
    const std::string key = key_with_home_7();
    const uint32_t h = hash_of(key);
    std::string upper = key;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');

    SmallTable t;
    // Flipping bit 8 leaves the low three bits alone, so the home slot is still 7 while the full
    // hash differs.
    t.put(7, h ^ 0x100, "other", "x1");      // same home, different hash
    // The run has wrapped from slot 7 to slot 0. From here on the hashes match, so only a
    // comparison of the text can reject these entries.
    t.put(0, h, key + "x", "x2");            // same hash, longer text
    t.put(1, h, key.substr(0, 3), "x3");     // same hash, shorter text
    t.put(2, h, "zz" + key.substr(2), "x4"); // same hash and length, other bytes
    t.put(3, h, key, "found");
    const LexiconView v = t.view();
    const char *got = sable::lexicon_lookup(v, key.data(), key.size());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "found");
    EXPECT_EQ(sable::lexicon_lookup(v, upper.data(), upper.size()), got);

    // An empty slot ends the run: the same entry beyond a gap is not found.
    SmallTable gap;
    gap.put(7, h ^ 0x100, "other", "x1");
    // Slot 0 stays empty between the two entries, and the probe stops there.
    gap.put(1, h, key, "found");
    EXPECT_EQ(sable::lexicon_lookup(gap.view(), key.data(), key.size()), nullptr);
}

TEST(Lexicon, KeyIsCutTo255Bytes) {
    const std::string word(255, 'q');
    const uint32_t h = hash_of(word);
    SmallTable t;
    // The full hash serves as slot number too, because put masks it to the home slot.
    t.put(h, h, word, "long");
    const LexiconView v = t.view();
    // 255 + 9 = 264 bytes, of which the last 9 must affect neither the hash nor the comparison.
    const std::string longer = word + "QQQ extra";
    ASSERT_NE(sable::lexicon_lookup(v, longer.data(), longer.size()), nullptr);
    EXPECT_STREQ(sable::lexicon_lookup(v, longer.data(), longer.size()), "long");
    EXPECT_EQ(sable::lexicon_lookup(v, word.data(), 254), nullptr);
}

// Runs the build-time generator on a word list; returns its exit status and
// what it printed on stderr.
std::pair<int, std::string> run_lexgen(const std::string &tsv) {
    sable::test::TempDir dir;
    const std::string input = dir.path + "/in.tsv";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the generator starts.
    std::ofstream(input, std::ios::binary) << tsv;
    const std::string cmd = "'" SABLE_BINARY_DIR "/tools/lexgen' '" + input + "' '" + dir.path +
                            "' >/dev/null 2>'" + dir.path + "/err'";
    const int status = std::system(cmd.c_str());
    std::ifstream err(dir.path + "/err");
    std::stringstream text;
    text << err.rdbuf();
    // The exit code has meaning only if the process ended normally; otherwise -1 stands in, which
    // cannot equal the expected 1 or 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(Lexgen, RefusesWhatItCannotPlace) {
    std::string full;
    // One word for each of the 262,144 slots. A table without an empty slot would leave the probe
    // for an absent word nothing to stop at.
    for (uint32_t i = 0; i < (1u << 18); ++i) full += "w" + std::to_string(i) + "\tp\n";
    const std::pair<std::string, const char *> cases[] = {
        {"\t\u0259\n", "empty word"},
        {"cat\tk\ndog\td\ncat\tk\n", "duplicate word 'cat'"},
        {"hqduatcd\tx\n", "hashes to 0xFFFFFFFF"},
        {"cat k\n", "expected word<TAB>pronunciation"},
        {"Cat\tk\n", "upper-case letter"},
        {"cat\t\n", "empty pronunciation"},
        {std::string(256, 'a') + "\tx\n", "longer than 255 bytes"},
        {"", "no entries"},
        {full, "do not fit"},
    };
    for (const auto &[tsv, message] : cases) {
        const auto [status, err] = run_lexgen(tsv);
        EXPECT_EQ(status, 1) << message;
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
    // One slot short of full is still placed.
    full.erase(full.find("w1\t"), std::string("w1\tp\n").size());
    // With 262,143 words a single slot stays free. The tab in the search above makes it match "w1"
    // and not "w10".
    EXPECT_EQ(run_lexgen(full).first, 0);
}

} // namespace
