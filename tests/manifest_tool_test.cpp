// sable-archive inspect: the listing, the summary and the exit status.
#include "sable.h"
#include "support/tensor_file.h"
#include "weights/archive_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

using sable::test::TempDir;

namespace {

// The status is the tool's exit code, or -1 if it could not be started or did not exit normally.
// The text is from whichever stream was left connected to the pipe.
struct ToolRun {
    int status;
    std::string out;
};

// Runs the tool and reads its standard output, or with streams = "2>&1
// >/dev/null" its standard error.
ToolRun run_tool(const std::string &args, const std::string &streams = "2>/dev/null") {
    // A shell runs this line, so callers put paths in single quotes. The order of redirections
    // matters: 2>&1 >/dev/null first points stderr at the pipe and then discards stdout, while the
    // reverse order would discard both.
    const std::string command = std::string(SABLE_BINARY_DIR) + "/tools/sable-archive " + args + " " + streams;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // Called only after reading to the end of the output, since closing earlier could kill a tool
    // that is still writing. The result is a wait status, from which the exit code must be
    // extracted.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// True if a single line holds all the words, as substrings and in any order. Words spread over
// several lines do not count.
bool has_line_with(const std::string &out, std::initializer_list<const char *> words) {
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        bool all = true;
        for (const char *w : words) all = all && line.find(w) != std::string::npos;
        if (all) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

TEST(SableArchiveInspect, ListsEntriesAndSummary) {
    TempDir dir;
    sable::ArchiveWriter writer;
    writer.add("text_encoder.emb.weight", torch::zeros({49, 8}));
    // Both tensors go into the record "shared", so b.bias starts after the three floats of a.bias,
    // at offset 3.
    writer.add("a.bias", torch::zeros({3}), "shared");
    writer.add("b.bias", torch::zeros({5}), "shared");
    // One call gives two entries: weight_g with one value for each of the 4 slices along the first
    // dimension, and weight_v with all 24.
    writer.add_weight_norm("dec.ups.0", torch::ones({4, 2, 3}));
    writer.write(dir.path + "/v.sable");

    const ToolRun r = run_tool("inspect '" + dir.path + "/v.sable'");
    EXPECT_EQ(r.status, 0) << r.out;
    // The blanks around the 0 make it match as a column of its own and not as a digit of another
    // number.
    EXPECT_TRUE(has_line_with(r.out, {"text_encoder.emb.weight", " 0 ", "[49,8]", "392", "ok"})) << r.out;
    EXPECT_TRUE(has_line_with(r.out, {"b.bias", "shared", " 3 ", "[5]", "ok"})) << r.out;
    EXPECT_TRUE(has_line_with(r.out, {"dec.ups.0.weight_g", "[4,1,1]"})) << r.out;
    EXPECT_TRUE(has_line_with(r.out, {"dec.ups.0.weight_v", "[4,2,3]"})) << r.out;
    // 392 + 3 + 5 + 4 + 24 floats in 4 records.
    EXPECT_TRUE(has_line_with(
        r.out, {"entries 5, records 4, weight-norm pairs 1, floats 428 (1712 bytes), unreadable 0"}))
        << r.out;
}

TEST(SableArchiveInspect, ExitStatus) {
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, so the file is written out
    // before the tool runs.
    std::ofstream(dir.path + "/junk") << "not a zip";
    // The record has 8 bytes, two floats, while x asks for three; y names a record that is not
    // there. Both must still be listed, with exit status 3.
    sable::write_archive_records(
        dir.path + "/short.sable",
        {{"data/0", std::string(8, '\0')},
         {"manifest.json", R"({"x": {"storage_key": "0", "shape": [3], "numel": 3},
                              "y": {"storage_key": "9", "shape": [1], "numel": 1}})"}});
    // Each run starts libtorch (most of a second), so only one case per status.
    const struct {
        std::string args;
        int status;
        const char *line; // a line the listing must hold, or nullptr
    } cases[] = {
        {"", 2, nullptr},
        {"inspect '" + dir.path + "/junk'", 1, nullptr},
        {"inspect '" + dir.path + "/short.sable'", 3, "data too small"},
    };
    for (const auto &c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        if (c.line) {
            EXPECT_TRUE(has_line_with(r.out, {"x ", c.line})) << r.out;
            EXPECT_TRUE(has_line_with(r.out, {"y ", "no record"})) << r.out;
        }
    }
}

// What is wrong with a file that is no archive is said in one line, without
// the zip reader's backtrace.
TEST(SableArchiveInspect, NotAnArchiveIsOneLine) {
    TempDir dir;
    std::ofstream(dir.path + "/junk") << "not a zip";
    // A readable archive whose only fault is the lacking manifest, so the message must name that
    // member.
    sable::write_archive_records(dir.path + "/no_manifest.sable", {{"data/0", std::string(8, '\0')}});
    const struct {
        std::string file;
        const char *says;
    } cases[] = {
        {dir.path + "/junk", "not a weights archive"},
        {dir.path + "/missing.sable", "No such file"},
        {dir.path + "/no_manifest.sable", "manifest.json"},
        {dir.path, "Is a directory"},
    };
    for (const auto &c : cases) {
        // Only stderr is read here, so the newline count below covers the error message and none
        // of the listing.
        const ToolRun r = run_tool("inspect '" + c.file + "'", "2>&1 >/dev/null");
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

TEST(SableArchiveInspect, VersionIsTheLibrarys) {
    const ToolRun r = run_tool("--version");
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so the separately built tool must report the same version as the
    // library this test calls.
    EXPECT_EQ(r.out, std::string("sable-archive ") + sable_version() + "\n");
}
