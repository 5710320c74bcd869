#include "weights/zip_check.h"

#include <caffe2/serialize/versions.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;      // end of central directory
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;    // central directory entry
constexpr uint32_t kLocalSignature = 0x04034b50;    // local file header
constexpr size_t kEndSize = 22;
constexpr size_t kEntrySize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr uint64_t kMaxEntries = 1u << 20; // far beyond any weights archive
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kMaxNameLength = 0xFFFF;
constexpr size_t kMaxComment = 0xFFFF;
// Deflate cannot expand its input by more than about 1032 : 1; a record that
// claims more than that of its compressed bytes cannot be genuine.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;
constexpr size_t kMaxVersionBytes = 4096;
// General-purpose flags and the attribute the zip reader refuses or treats
// specially in a record.
constexpr uint16_t kEncrypted = 0x1, kPatchData = 0x20, kStrongEncryption = 0x40;
constexpr uint32_t kDosFolder = 0x10;

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char *p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

struct File {
    std::unique_ptr<FILE, int (*)(FILE *)> handle{nullptr, &std::fclose};
    uint64_t size = 0;

    bool read(uint64_t offset, size_t n, std::vector<unsigned char> &out) {
        if (offset > size || n > size - offset) return false;
        out.resize(n);
        if (fseeko(handle.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
        return std::fread(out.data(), 1, n, handle.get()) == n;
    }
};

struct Entry {
    std::string name;
    uint16_t flags, method;
    uint64_t packed, unpacked, local_offset;
    uint32_t attributes;
};

// The zip reader compares record names without regard to ASCII case.
bool same_name(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Sizes and offsets of 0xFFFFFFFF stand for 64-bit values in the entry's
// zip64 extra field, in the order uncompressed size, compressed size, local
// header offset; without that field the reader takes them as they are.
bool apply_zip64_extra(const unsigned char *extra, size_t length, Entry &entry) {
    for (size_t at = 0; at + 4 <= length;) {
        const uint16_t id = le16(extra + at), size = le16(extra + at + 2);
        if (at + 4 + size > length) return true;
        if (id == kZip64ExtraId) {
            const unsigned char *field = extra + at + 4;
            size_t left = size;
            for (uint64_t *value : {&entry.unpacked, &entry.packed, &entry.local_offset}) {
                if (*value != 0xFFFFFFFFu) continue;
                if (left < 8) return false; // the reader refuses the file
                *value = le64(field);
                field += 8, left -= 8;
            }
            return true;
        }
        at += 4 + size;
    }
    return true;
}

// Reads the central directory. False when it cannot be read with certainty;
// the caller then leaves the file to libtorch.
bool read_directory(File &file, std::vector<Entry> &entries) {
    std::vector<unsigned char> tail;
    const uint64_t tail_size = std::min<uint64_t>(file.size, kEndSize + kMaxComment);
    if (tail_size < kEndSize || !file.read(file.size - tail_size, tail_size, tail)) return false;
    size_t end = tail.size() - kEndSize + 1;
    do {
        --end;
    } while (end > 0 && le32(&tail[end]) != kEndSignature);
    if (le32(&tail[end]) != kEndSignature) return false;
    const unsigned char *e = &tail[end];
    uint64_t total = le16(e + 10), dir_size = le32(e + 12), dir_offset = le32(e + 16);
    // libtorch's writer always ends with zip64 records. The reader takes the
    // directory's place and size from them when the locator and the record's
    // signature are both there, and from the plain record otherwise.
    const uint64_t end_offset = file.size - tail_size + end;
    std::vector<unsigned char> locator, record;
    bool zip64 = false;
    if (end_offset >= kZip64LocatorSize + kZip64EndSize &&
        file.read(end_offset - kZip64LocatorSize, kZip64LocatorSize, locator) &&
        le32(locator.data()) == kZip64LocatorSignature) {
        const uint64_t record_offset = le64(&locator[8]);
        if (record_offset > file.size - kZip64EndSize) return false; // the reader refuses the file
        zip64 = file.read(record_offset, kZip64EndSize, record) && le32(record.data()) == kZip64EndSignature;
    }
    if (zip64) {
        if (le32(&locator[16]) != 1 || le32(&record[16]) != 0 || le32(&record[20]) != 0 ||
            le64(&record[24]) != le64(&record[32]))
            return false; // several disks, or a damaged record
        total = le64(&record[32]);
        dir_size = le64(&record[40]);
        dir_offset = le64(&record[48]);
    } else if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != total || total == 0xFFFF ||
               dir_size == 0xFFFFFFFFu || dir_offset == 0xFFFFFFFFu) {
        return false; // several disks, or zip64 values without their records
    }
    if (total > kMaxEntries) return false;

    std::vector<unsigned char> dir;
    if (!file.read(dir_offset, dir_size, dir)) return false;
    size_t at = 0;
    for (uint64_t i = 0; i < total; ++i) {
        if (dir.size() - at < kEntrySize || le32(&dir[at]) != kEntrySignature) return false;
        const unsigned char *h = &dir[at];
        const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        const size_t length = kEntrySize + name_len + extra_len + comment_len;
        if (dir.size() - at < length) return false;
        Entry entry{std::string(reinterpret_cast<const char *>(h + kEntrySize), name_len),
                    le16(h + 8), le16(h + 10), le32(h + 20), le32(h + 24), le32(h + 42), le32(h + 38)};
        if (!apply_zip64_extra(h + kEntrySize + name_len, extra_len, entry)) return false;
        entries.push_back(std::move(entry));
        at += length;
    }
    return true;
}

// 0 when the "version" record holds a format version libtorch reads, 1 with
// reason set when it is refused, -1 when the reader itself refuses the whole
// file before it could leak. The reader does not check stored records'
// checksums, so neither does this.
int version_fault(File &file, const Entry &entry, std::string &reason) {
    if (entry.flags & (kEncrypted | kStrongEncryption)) {
        reason = "the version record is encrypted";
        return 1;
    }
    if (entry.flags & kPatchData) {
        reason = "the version record is patch data";
        return 1;
    }
    // The reader hands back a folder's record without filling it.
    if ((entry.attributes & kDosFolder) || (!entry.name.empty() && entry.name.back() == '/')) {
        reason = "the version record is marked as a folder";
        return 1;
    }
    // libtorch writes every record stored. A compressed version record could
    // only be judged by inflating it, and a bad one leaks like a missing one,
    // so it is refused rather than handed on.
    if (entry.method != 0) {
        reason = "the version record is compressed";
        return 1;
    }
    if (entry.unpacked != entry.packed || entry.packed > kMaxVersionBytes) return -1;
    std::string text;
    if (entry.packed > 0) {
        std::vector<unsigned char> local, data;
        if (!file.read(entry.local_offset, kLocalSize, local) || le32(local.data()) != kLocalSignature) {
            reason = "the version record is damaged";
            return 1;
        }
        const uint64_t data_offset =
            entry.local_offset + kLocalSize + le16(&local[26]) + le16(&local[28]);
        if (!file.read(data_offset, entry.packed, data)) {
            reason = "the version record is damaged";
            return 1;
        }
        text.assign(data.begin(), data.end());
    }
    uint64_t version = 0;
    try {
        version = std::stoull(text);
    } catch (const std::exception &) {
        reason = "the version record holds no number";
        return 1;
    }
    if (version < caffe2::serialize::kMinSupportedFileFormatVersion ||
        version > caffe2::serialize::kMaxSupportedFileFormatVersion) {
        reason = "unsupported archive format version " + std::to_string(version);
        return 1;
    }
    return 0;
}

} // namespace

namespace sable {

std::string zip_container_fault(const std::string &path) {
    File file;
    file.handle.reset(std::fopen(path.c_str(), "rb"));
    if (!file.handle || fseeko(file.handle.get(), 0, SEEK_END) != 0) return {};
    const off_t size = ftello(file.handle.get());
    if (size <= 0) return {};
    file.size = static_cast<uint64_t>(size);

    std::vector<Entry> entries;
    if (!read_directory(file, entries)) return {};
    if (entries.empty()) return "archive holds no records";
    const std::string &first = entries.front().name;
    const size_t slash = first.find('/');
    if (slash == std::string::npos) return "record " + first + " is not inside a folder";
    const std::string folder = first.substr(0, slash + 1);
    // The reader refuses to look up a name longer than a zip name can be.
    if (folder.size() + std::strlen(".data/version") > kMaxNameLength) return "the records' folder name is too long";

    for (const Entry &entry : entries) {
        if (entry.method != 0 && entry.unpacked > kInflateSlack &&
            (entry.unpacked - kInflateSlack) / kMaxInflateRatio > entry.packed)
            return "record " + entry.name + " claims more bytes than its data can hold";
    }

    // The reader takes ".data/version" when present, else "version".
    for (const char *version_name : {".data/version", "version"}) {
        std::vector<const Entry *> found;
        for (const Entry &entry : entries)
            if (same_name(entry.name, folder + version_name)) found.push_back(&entry);
        if (found.empty()) continue;
        // Of names differing only in case the reader takes whichever its
        // search meets first; each has to be readable.
        for (const Entry *entry : found) {
            std::string reason;
            if (version_fault(file, *entry, reason) == 1) return reason;
        }
        return {};
    }
    return "archive has no version record";
}

} // namespace sable
