// The zip directory check that runs before libtorch's archive reader: it must
// refuse the containers that reader mishandles (each with its own reason) and
// pass every archive the reader accepts.
#include "sable.hpp"
#include "support/tensor_file.h"
#include "weights/archive_writer.h"
#include "weights/zip_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct ZipRecord {
    std::string name, bytes;
    uint16_t method = 0;          // 0 stored; 8 claims deflate (the bytes are not inflated here)
    uint32_t claimed_size = 0;    // uncompressed size to declare when method is 8
};

void put16(std::string &s, uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); }
void put32(std::string &s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

uint32_t crc32(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A minimal zip: local headers with the data, then the central directory.
std::string make_zip(const std::vector<ZipRecord> &records) {
    std::string out, dir;
    for (const ZipRecord &r : records) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t size = static_cast<uint32_t>(r.bytes.size());
        const uint32_t unpacked = r.method ? r.claimed_size : size;
        std::string common;
        put16(common, 20), put16(common, 0), put16(common, r.method), put16(common, 0), put16(common, 0);
        put32(common, crc32(r.bytes)), put32(common, size), put32(common, unpacked);
        put16(common, static_cast<uint32_t>(r.name.size()));
        put32(out, 0x04034b50), out += common, put16(out, 0), out += r.name, out += r.bytes;
        put32(dir, 0x02014b50), put16(dir, 20), dir += common;
        put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0), put32(dir, 0), put32(dir, offset);
        dir += r.name;
    }
    const uint32_t dir_offset = static_cast<uint32_t>(out.size());
    out += dir;
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0);
    put16(out, static_cast<uint32_t>(records.size())), put16(out, static_cast<uint32_t>(records.size()));
    put32(out, static_cast<uint32_t>(dir.size())), put32(out, dir_offset), put16(out, 0);
    return out;
}

const std::string kManifest =
    R"({"w": {"storage_key": "0", "offset": 0, "shape": [2], "stride": [1], "numel": 2}})";
const std::string kTwoFloats("\0\0\x80\x3f\0\0\0\x40", 8); // 1.0f, 2.0f

std::string write_file(const sable::test::TempDir &dir, const std::string &name, const std::string &bytes) {
    const std::string path = dir.path + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace

TEST(ZipCheck, PassesArchivesTheReaderAccepts) {
    sable::test::TempDir dir;
    sable::ArchiveWriter writer;
    writer.add("a.weight", torch::ones({3, 2}));
    writer.add_weight_norm("b", torch::ones({2, 2, 1}));
    const std::string written = dir.path + "/written.sable";
    writer.write(written);
    EXPECT_EQ(sable::zip_container_fault(written), "");

    // The hand-built zips below are real archives: they load.
    const struct {
        const char *label;
        std::vector<ZipRecord> records;
    } cases[] = {
        {"plain", {{"voice/data/0", kTwoFloats}, {"voice/manifest.json", kManifest}, {"voice/version", "3\n"}}},
        {"data version", {{"voice/.data/version", "3\n"}, {"voice/data/0", kTwoFloats},
                          {"voice/manifest.json", kManifest}}},
    };
    for (const auto &c : cases) {
        const std::string path = write_file(dir, "ok.sable", make_zip(c.records));
        EXPECT_EQ(sable::zip_container_fault(path), "") << c.label;
        ManifestData *manifest = manifest_load(path);
        ASSERT_NE(manifest, nullptr) << c.label;
        EXPECT_EQ(manifest_count(manifest), 1) << c.label;
        EXPECT_TRUE(manifest_get_tensor(manifest, "w").equal(torch::tensor({1.0f, 2.0f}))) << c.label;
        manifest_free(manifest);
    }
    // The reader finds its version record whatever the case of the name (and
    // only later refuses the record outside the folder), so that is no fault.
    EXPECT_EQ(sable::zip_container_fault(write_file(
                  dir, "case.sable",
                  make_zip({{"voice/data/0", kTwoFloats}, {"voice/manifest.json", kManifest}, {"VOICE/VERSION", "3"}}))),
              "");
    // Files that are no zip at all are left to the reader's own message.
    EXPECT_EQ(sable::zip_container_fault(write_file(dir, "text", "not a zip")), "");
    EXPECT_EQ(sable::zip_container_fault(write_file(dir, "empty", "")), "");
    EXPECT_EQ(sable::zip_container_fault(dir.path + "/absent"), "");
}

TEST(ZipCheck, RefusesContainersTheReaderMishandles) {
    sable::test::TempDir dir;
    const ZipRecord data{"voice/data/0", kTwoFloats}, manifest{"voice/manifest.json", kManifest};
    const struct {
        std::vector<ZipRecord> records;
        std::string reason;
    } cases[] = {
        {{}, "archive holds no records"},
        {{{"manifest.json", kManifest}, {"voice/version", "3"}}, "record manifest.json is not inside a folder"},
        {{data, manifest}, "archive has no version record"},
        {{data, manifest, {"other/version", "3"}}, "archive has no version record"},
        {{data, manifest, {"voice/version", "three"}}, "the version record holds no number"},
        {{data, manifest, {"voice/version", "99"}}, "unsupported archive format version 99"},
        {{data, manifest, {"voice/version", "0"}}, "unsupported archive format version 0"},
        {{data, manifest, {"voice/version", ""}}, "the version record holds no number"},
        {{data, manifest, {"voice/.data/version", "x"}, {"voice/version", "3"}}, "the version record holds no number"},
        {{data, manifest, {"voice/version", "3", 8, 1}}, "the version record is compressed"},
        {{data, {"voice/manifest.json", "tiny", 8, 0xF0000000u}, {"voice/version", "3"}},
         "record voice/manifest.json claims more bytes than its data can hold"},
    };
    // libtorch's own writer ends its archives with zip64 records: rename the
    // version record of one of those (same length, so the zip stays intact).
    sable::ArchiveWriter writer;
    writer.add("w", torch::ones({2}));
    writer.write(dir.path + "/zip64.sable");
    std::ifstream in(dir.path + "/zip64.sable", std::ios::binary);
    std::string zip64((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int renamed = 0;
    for (size_t at; (at = zip64.find("archive/version")) != std::string::npos; ++renamed) zip64[at + 14] = 'X';
    ASSERT_EQ(renamed, 2); // local header and directory entry
    const std::string no_version = write_file(dir, "zip64-no-version.sable", zip64);
    EXPECT_EQ(sable::zip_container_fault(no_version), "archive has no version record");

    for (const auto &c : cases) {
        const std::string path = write_file(dir, "bad.sable", make_zip(c.records));
        EXPECT_EQ(sable::zip_container_fault(path), c.reason);
        CaptureStderr();
        EXPECT_EQ(manifest_load(path), nullptr) << c.reason;
        EXPECT_EQ(GetCapturedStderr(), "[manifest] Failed: " + c.reason + "\n");
    }
}
