// The shared library's dynamic symbol table holds the interface and nothing
// else: no libtorch template instantiations, no helpers of ours.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The unmangled C interface.
const std::set<std::string> kUnmangled = {
    "sable_version",
    "sable_load",       "sable_unload",   "sable_tts",         "sable_tts_to_file", "sable_tts_stream",
    "sable_tts_timed",  "sable_tts_stream_timed", "sable_timings_free",
    "sable_normalize_text",
    "phonemize_init",   "phonemize_text", "phonemize_cleanup", "tokenize_phonemes",
    "audio_read_wav",   "audio_write_wav", "audio_free",       "audio_from_floats",
    "manifest_open",    "manifest_close", "manifest_count",
};

// The C++ interface, by demangled name up to the argument list.
const std::set<std::string> kMangled = {
    "tokenize", "manifest_load", "manifest_free", "manifest_get_tensor", "manifest_load_into_module",
};

// Every symbol of the shared library, local ones included, demangled: the
// release build keeps its symbol table.
std::string all_symbols() {
    const std::string command = std::string("nm -C '") + SABLE_BINARY_DIR + "/libbrindle-sable-vits.so'";
    FILE *p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return text;
}

std::string demangle(const std::string &name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

// Raw names of the defined dynamic symbols of the shared library.
std::vector<std::string> dynamic_symbols() {
    const std::string command =
        std::string("nm -D --defined-only '") + SABLE_BINARY_DIR + "/libbrindle-sable-vits.so'";
    FILE *p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;

    // Lines: "<address> <type> <name>"; versioned names carry "@...".
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        names.push_back(name.substr(0, name.find('@')));
    }
    return names;
}

} // namespace

TEST(Exports, OnlyInterfaceSymbols) {
    const auto names = dynamic_symbols();
    ASSERT_FALSE(names.empty());
    for (const auto &raw : names) {
        if (kUnmangled.count(raw)) continue;
        const std::string name = demangle(raw);
        const std::string base = name.substr(0, name.find('('));
        EXPECT_TRUE(raw.rfind("_Z", 0) == 0 && kMangled.count(base)) << "unexpected export: " << name;
    }
}

TEST(Exports, WholeInterfaceIsPresent) {
    const auto names = dynamic_symbols();
    const std::set<std::string> have(names.begin(), names.end());
    for (const auto &want : kUnmangled) EXPECT_TRUE(have.count(want)) << "missing export: " << want;
    std::set<std::string> mangled;
    for (const auto &raw : names)
        if (raw.rfind("_Z", 0) == 0) {
            const std::string name = demangle(raw);
            mangled.insert(name.substr(0, name.find('(')));
        }
    EXPECT_EQ(mangled, kMangled);
}

// The archive writer and the random test voices serve the tools and the
// tests; hosts get only the reader.
TEST(Exports, ToolOnlyCodeIsNotShipped) {
    const std::string symbols = all_symbols();
    ASSERT_NE(symbols.find("manifest_load_into_module"), std::string::npos) << "no symbol table to check";
    for (const char *name : {"ArchiveWriter", "write_archive_records", "write_random_archive", "random_model",
                             "randomize_parameters", "random_archive_command"})
        EXPECT_EQ(symbols.find(name), std::string::npos) << name << " is in the shared library";
}
