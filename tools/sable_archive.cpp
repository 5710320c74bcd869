// sable-archive: looks into weights archives and makes them.
//
//   sable-archive inspect FILE    entries (name, storage key, element offset,
//                                 shape, numel) and a summary
//   sable-archive random --seed N OUT
//                                 a test voice: the model with seeded random
//                                 weights (same seed, same bytes)
//   sable-archive --version       the library's version
//
// Exit status: 0 success, 1 the library cannot open the archive, 2 usage,
// 3 the archive opens but some entry cannot be read.
#include "common/error_text.h"
#include "random_archive.h"
#include "sable.hpp"
#include "weights/manifest_scan.h"

#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>; // the arguments after the subcommand's name

std::string join(const std::vector<int64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

// Why path cannot be an archive at all, or "" when it may be one: a file
// that cannot be read, or one that is not a zip, is named in one line here
// rather than by the zip reader's exception.
std::string not_an_archive(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return std::strerror(errno);
    unsigned char magic[4] = {0, 0, 0, 0};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    // A directory opens but cannot be read.
    const int read_error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (read_error) return std::strerror(read_error);
    if (got != sizeof magic || std::memcmp(magic, "PK\x03\x04", 4) != 0)
        return "not a weights archive (not a zip file)";
    return "";
}

int inspect(const Args &args) {
    if (args.size() != 1) return 2;
    const std::string &path = args[0];
    const std::string problem = not_an_archive(path);
    if (!problem.empty()) {
        std::fprintf(stderr, "sable-archive: %s: %s\n", path.c_str(), problem.c_str());
        return 1;
    }
    ManifestData *manifest = manifest_load(path);
    if (!manifest) return 1;

    std::vector<std::string> names;
    std::set<std::string> keys;
    size_t width = 4;
    for (const auto &[name, meta] : manifest->tensors) {
        names.push_back(name);
        keys.insert(meta.storage_key);
        width = std::max(width, name.size());
    }
    std::sort(names.begin(), names.end());

    // Record sizes, to tell which entries a reader would refuse. A record that
    // is missing maps to no size.
    std::map<std::string, size_t> record_bytes;
    try {
        caffe2::serialize::PyTorchStreamReader reader(path);
        for (const std::string &key : keys)
            if (reader.hasRecord("data/" + key)) record_bytes[key] = std::get<1>(reader.getRecord("data/" + key));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sable-archive: %s: %s\n", path.c_str(), sable::error_text(e).c_str());
        manifest_free(manifest);
        return 1;
    }

    std::printf("%-*s  %-11s  %10s  %-18s  %10s  %s\n", static_cast<int>(width), "name", "storage_key", "offset",
                "shape", "numel", "status");
    int64_t floats = 0, pairs = 0, bad = 0;
    for (const std::string &name : names) {
        const ManifestData::TensorMeta &meta = manifest->tensors.at(name);
        const auto count = sable::element_count(meta.shape);
        const auto record = record_bytes.find(meta.storage_key);
        const char *status = "ok";
        if (record == record_bytes.end())
            status = "no record";
        else if (!count || !sable::fits_in_record(meta.offset, std::max(meta.numel, *count), record->second))
            status = "data too small";
        if (std::strcmp(status, "ok") != 0) ++bad;
        if (count) floats += *count;
        const size_t n = name.size();
        if (n > 9 && name.compare(n - 9, 9, ".weight_g") == 0 &&
            manifest->tensors.count(name.substr(0, n - 1) + "v"))
            ++pairs;
        std::printf("%-*s  %-11s  %10d  %-18s  %10ld  %s\n", static_cast<int>(width), name.c_str(),
                    meta.storage_key.c_str(), meta.offset, join(meta.shape).c_str(), static_cast<long>(meta.numel),
                    status);
    }
    std::printf("entries %zu, records %zu, weight-norm pairs %ld, floats %ld (%ld bytes), unreadable %ld\n",
                names.size(), keys.size(), static_cast<long>(pairs), static_cast<long>(floats),
                static_cast<long>(floats * 4), static_cast<long>(bad));
    manifest_free(manifest);
    return bad ? 3 : 0;
}

struct Command {
    const char *name;
    const char *usage; // arguments, after the name
    int (*run)(const Args &args);
};

// One row per subcommand.
const Command COMMANDS[] = {
    {"inspect", "FILE", inspect},
    {"random", "--seed N OUT", sable::random_archive_command},
};

int usage() {
    std::fprintf(stderr, "usage:\n");
    for (const Command &c : COMMANDS) std::fprintf(stderr, "  sable-archive %s %s\n", c.name, c.usage);
    std::fprintf(stderr, "  sable-archive --version\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("sable-archive %s\n", sable_version());
        return 0;
    }
    for (const Command &c : COMMANDS) {
        if (std::strcmp(argv[1], c.name) != 0) continue;
        try {
            const int status = c.run(Args(argv + 2, argv + argc));
            return status == 2 ? usage() : status;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "sable-archive %s: %s\n", c.name, sable::error_text(e).c_str());
            return 1;
        }
    }
    return usage();
}
