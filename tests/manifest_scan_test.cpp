// The manifest scanner on its own: which members become entries, how each
// field is read, which numbers abort the scan, and which entries are refused
// because they could send a reader outside its record.
#include "weights/manifest_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <stdexcept>

using sable::TensorTable;

namespace {

// The values one table entry must hold after a scan. A key the object leaves out is expected as an
// empty string, 0 or an empty list, so a default is checked just like a value that was read.
struct Expected {
    std::string name;
    std::string storage_key;
    int32_t offset;
    std::vector<int64_t> shape;
    std::vector<int64_t> stride;
    int64_t numel;
};

// The entries are the complete result for the text: the loop compares the count and then looks up
// each name, so their order here does not matter.
struct ScanCase {
    const char *what;
    std::string text;
    std::vector<Expected> entries;
};

// Starts from an empty table, so what comes back was put there by this text alone. An exception
// from the scanner passes through to the caller.
TensorTable scan(const std::string &text) {
    TensorTable tensors;
    sable::scan_manifest(text, tensors);
    return tensors;
}

// An object without its name, so that a case can put any name before it. Each field differs from
// its default, which shows that it was really read.
const std::string kEntry = R"({"storage_key": "7", "offset": 3, "shape": [2, 3], "stride": [3, 1], "numel": 6})";

} // namespace

TEST(ScanManifest, EntriesAndFields) {
    // The brace must follow the colon with only white space between. In the second case "version"
    // is passed over because the text up to the next brace starts with 3, yet "a" is still found
    // after it. An object ends at the first closing brace, and a storage key without its closing
    // quote takes that brace with it, hence "ab}".
    const ScanCase cases[] = {
        {"one flat entry", "{\"enc.w\": " + kEntry + "}", {{"enc.w", "7", 3, {2, 3}, {3, 1}, 6}}},
        {"number and list members are passed over",
         "{\"version\": 3, \"dims\": [1, 2], \"a\": " + kEntry + ", \"n\": -4, \"b\": " + kEntry + "}",
         {{"a", "7", 3, {2, 3}, {3, 1}, 6}, {"b", "7", 3, {2, 3}, {3, 1}, 6}}},
        {"missing stride and numel", R"({"a": {"storage_key": "0", "offset": 5, "shape": [4]}})",
         {{"a", "0", 5, {4}, {}, 0}}},
        {"every key missing", R"({"a": {}})", {{"a", "", 0, {}, {}, 0}}},
        {"blank-separated lists", "{\"a\": {\"storage_key\": \"0\", \"shape\": [ 192 , 1 ], \"stride\": [\t1 ,1\t]}}",
         {{"a", "0", 0, {192, 1}, {1, 1}, 0}}},
        {"tight lists", R"({"a": {"storage_key":"0","offset":0,"shape":[192,1],"numel":192}})",
         {{"a", "0", 0, {192, 1}, {}, 192}}},
        {"empty shape is a scalar", R"({"s": {"storage_key": "0", "shape": [], "stride": [], "numel": 1}})",
         {{"s", "0", 0, {}, {}, 1}}},
        {"list pieces without digits are ignored", R"({"a": {"shape": [x, 2, , 3]}})", {{"a", "", 0, {2, 3}, {}, 0}}},
        {"white space of every kind before the brace", "{\"a\":\n\t\r\v\f {\"offset\": 1}}", {{"a", "", 1, {}, {}, 0}}},
        {"numbers after a blank or tab, with a sign", "{\"a\": {\"offset\":\t +2, \"numel\":  8}}",
         {{"a", "", 2, {}, {}, 8}}},
        {"later duplicate replaces the earlier",
         R"({"a": {"storage_key": "1", "numel": 1}, "a": {"storage_key": "2", "numel": 2}})", {{"a", "2", 0, {}, {}, 2}}},
        {"names holding offset, shape or storage_key are never entries",
         "{\"x.offset_table\": " + kEntry + ", \"reshape.w\": " + kEntry + ", \"my_storage_key\": " + kEntry +
             ", \"ok\": " + kEntry + "}",
         {{"ok", "7", 3, {2, 3}, {3, 1}, 6}}},
        {"storage key without a closing quote runs to the object's end", R"({"a": {"storage_key": "ab})",
         {{"a", "ab}", 0, {}, {}, 0}}},
        {"text ending inside an object keeps the entries before it",
         "{\"a\": " + kEntry + ", \"b\": {\"storage_key\": \"1\"", {{"a", "7", 3, {2, 3}, {3, 1}, 6}}},
        {"name without a closing quote ends the scan", "{\"a\": " + kEntry + ", \"b", {{"a", "7", 3, {2, 3}, {3, 1}, 6}}},
        {"no colon after the last name", "{\"a\": " + kEntry + " \"b\" ", {{"a", "7", 3, {2, 3}, {3, 1}, 6}}},
        {"empty object", "{}", {}},
        {"empty text", "", {}},
    };
    for (const ScanCase &c : cases) {
        const TensorTable got = scan(c.text);
        // Together with the lookups below, equal sizes rule out surplus entries, since the names
        // within a case are distinct.
        EXPECT_EQ(got.size(), c.entries.size()) << c.what;
        for (const Expected &want : c.entries) {
            const auto it = got.find(want.name);
            // Has to be fatal: the next line dereferences the iterator, which is not allowed for
            // end().
            ASSERT_NE(it, got.end()) << c.what << ": " << want.name;
            const auto &meta = it->second;
            EXPECT_EQ(meta.storage_key, want.storage_key) << c.what;
            EXPECT_EQ(meta.offset, want.offset) << c.what;
            EXPECT_EQ(meta.shape, want.shape) << c.what;
            EXPECT_EQ(meta.stride, want.stride) << c.what;
            EXPECT_EQ(meta.numel, want.numel) << c.what;
        }
    }
}

// These numbers end the whole scan with an exception, unlike the convertible but unusable ones in
// the next test. libstdc++ puts the function's name in what() for both an invalid and an
// out-of-range argument, so one string covers all cases. A lone minus in a list throws, while a
// piece such as x is ignored.
TEST(ScanManifest, UnconvertibleNumbersAbortWithStoll) {
    const struct {
        const char *what;
        const char *text;
    } cases[] = {
        {"quoted offset", R"({"a": {"storage_key": "0", "offset": "12", "numel": 1}})"},
        {"numel beyond 64 bits", R"({"a": {"numel": 99999999999999999999}})"},
        {"a lone minus in a shape", R"({"a": {"shape": [2, -]}})"},
        {"offset key at the object's end", R"({"a": {"offset":})"},
    };
    for (const auto &c : cases) {
        TensorTable tensors;
        try {
            sable::scan_manifest(c.text, tensors);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), "stoll") << c.what;
        }
    }
}

// Each number here converts, so the scan goes on and drops only the entry concerned. Some values
// would look harmless if checked too late: -4294967296 cut to 32 bits is 0, and 4294967296 times
// itself is 2^64, which wraps to 0 in 64 bits.
TEST(ScanManifest, RefusesEntriesThatCouldLeaveTheirRecord) {
    const struct {
        const char *what;
        std::string object;
        const char *reason;
    } cases[] = {
        {"negative offset", R"({"offset": -1, "shape": [1], "numel": 1})", "negative offset"},
        {"offset beyond 32 bits", R"({"offset": 2147483648, "shape": [1], "numel": 1})", "32 bits"},
        {"offset far below 32 bits", R"({"offset": -4294967296, "shape": [1]})", "negative offset"},
        {"negative numel", R"({"shape": [1], "numel": -5})", "negative numel"},
        {"negative size", R"({"shape": [4, -2], "numel": 1})", "negative size"},
        {"sizes whose product overflows", R"({"shape": [4294967296, 4294967296], "numel": 1})", "too many"},
    };
    for (const auto &c : cases) {
        // GoogleTest allows one stderr capture at a time, so each one started here is ended before
        // the next case.
        testing::internal::CaptureStderr();
        // The hostile entry also removes an earlier entry of the same name: the
        // manifest's last word on that name is unusable.
        const TensorTable got = scan("{\"good\": " + kEntry + ", \"bad\": " + kEntry + ", \"bad\": " + c.object + "}");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.count("bad"), 0u) << c.what;
        // A refusal must not touch entries under other names.
        EXPECT_EQ(got.count("good"), 1u) << c.what;
        EXPECT_NE(err.find("[manifest] Refused bad: "), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
    }
    // The largest 32-bit offset is still an offset.
    EXPECT_EQ(scan(R"({"a": {"offset": 2147483647}})").at("a").offset, INT32_MAX);
}

TEST(ScanManifest, SizeArithmeticCannotOverflow) {
    EXPECT_EQ(sable::element_count({}), 1);
    EXPECT_EQ(sable::element_count({0, INT64_MAX}), 0);
    EXPECT_EQ(sable::element_count({3, 4, 5}), 60);
    EXPECT_EQ(sable::element_count({INT64_MAX}), INT64_MAX);
    // INT64_MAX / 2 + 1 is 2^62, and twice that is 2^63, one more than INT64_MAX.
    EXPECT_FALSE(sable::element_count({2, INT64_MAX / 2 + 1}));
    EXPECT_FALSE(sable::element_count({3, -1}));

    // Offset and count are in floats of 4 bytes, so 16 bytes hold four: 1 + 3 fits and 1 + 4 does
    // not. An empty range may start right at the end (4) but not past it (5), and 15 bytes hold
    // only three whole floats. The rows with INT64_MAX would overflow if offset and count were
    // simply added or the count multiplied by 4.
    const struct {
        int64_t offset, count;
        size_t bytes;
        bool fits;
    } cases[] = {
        {0, 4, 16, true},   {1, 3, 16, true},  {1, 4, 16, false},         {4, 0, 16, true},
        {5, 0, 16, false},  {0, 4, 15, false}, {-1, 1, 16, false},        {0, -1, 16, false},
        {INT32_MAX, INT64_MAX, 16, false},      {0, INT64_MAX, SIZE_MAX, false}, {0, 0, 0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sable::fits_in_record(c.offset, c.count, c.bytes), c.fits)
            << c.offset << " + " << c.count << " in " << c.bytes;
}

namespace {

// The scan rules written out plainly, every search from scratch: which
// candidates become entries and the text of their objects. Fields are read
// by scanning each object alone, where no earlier search can be reused.
// The caller captures stderr (refusal lines).
TensorTable plain_scan(const std::string &text) {
    TensorTable tensors;
    size_t pos = 0;
    while (true) {
        const size_t open = text.find('"', pos);
        if (open == std::string::npos) break;
        const size_t q = text.find('"', open + 1);
        if (q == std::string::npos) break;
        // The text between the closing quote and the colon is not looked at: in "x" "b": { the
        // candidate is x.
        const size_t colon = text.find(':', q);
        if (colon == std::string::npos) break;
        const size_t brace = text.find('{', colon);
        if (brace == std::string::npos) break;
        // For "n": 7, "a": { the brace found belongs to a, and the 7 in between shows that n has
        // no object of its own.
        const std::string between = text.substr(colon + 1, brace - colon - 1);
        const std::string name = text.substr(open + 1, q - open - 1);
        if (between.find_first_not_of(" \t\n\r\v\f") != std::string::npos || name.find("storage_key") != std::string::npos ||
            name.find("offset") != std::string::npos || name.find("shape") != std::string::npos) {
            // Resumes right after the name and not after the brace, or the a in that example would
            // be lost. The keys of an object whose name was turned down therefore become
            // candidates themselves.
            pos = q + 1;
            continue;
        }
        // The first closing brace ends the object; nested braces are not paired.
        const size_t close = text.find('}', brace + 1);
        if (close == std::string::npos) break;
        TensorTable one;
        // The fixed name e keeps the real name out of this scan. A number that cannot be converted
        // throws from here, through plain_scan, to the test.
        sable::scan_manifest("\"e\": " + text.substr(brace, close - brace + 1), one);
        // No e in the table means the object was refused, and then an earlier entry of that name
        // must go too.
        if (one.count("e"))
            tensors[name] = one.at("e");
        else
            tensors.erase(name);
        // Skips the whole object, so the keys inside an accepted candidate are never taken for
        // names.
        pos = close + 1;
    }
    return tensors;
}

} // namespace

TEST(ScanManifest, AgreesWithPlainSearchesOnRandomText) {
    // Whole members mixed with stray quotes, colons and braces, so names and objects often break
    // in odd places. The x offset makes a scan throw and the numel of -1 gets an entry refused.
    const char *pieces[] = {"\"a\": {", "\"b\":\n{", "\"w.offset\": {", "\"n\": 7, ", "\"l\": [1, 2], ", "}, ", "}",
                            "\"", ":", " ", "{", ",", "\"storage_key\": \"k\", ", "\"offset\": 3, ",
                            "\"shape\": [2, 3], ", "\"numel\": 6", "\"offset\": x", "\"numel\": -1"};
    // The standard fixes the output of mt19937, and plain % is used instead of a library
    // distribution, so the texts and the counts checked at the end are the same on every run.
    std::mt19937 rng(11);
    int entries = 0, throws = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        std::string want_error, got_error;
        TensorTable want, got;
        testing::internal::CaptureStderr();
        try {
            want = plain_scan(text);
        } catch (const std::exception &e) {
            want_error = e.what();
        }
        try {
            sable::scan_manifest(text, got);
        } catch (const std::exception &e) {
            got_error = e.what();
        }
        // Ends the capture before the assertions, which may return from the test.
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(got_error, want_error) << text;
        // After a throw the scanner's table may be partly filled while want was never assigned, so
        // only the messages are compared.
        if (!want_error.empty()) {
            ++throws;
            continue;
        }
        ASSERT_EQ(got.size(), want.size()) << text;
        for (const auto &[name, meta] : want) {
            ASSERT_EQ(got.count(name), 1u) << text;
            const auto &g = got.at(name);
            ASSERT_TRUE(g.storage_key == meta.storage_key && g.offset == meta.offset && g.shape == meta.shape &&
                        g.stride == meta.stride && g.numel == meta.numel)
                << text;
        }
        entries += static_cast<int>(want.size());
    }
    // The random texts reach both outcomes often.
    EXPECT_GT(entries, 500);
    EXPECT_GT(throws, 200);
}
