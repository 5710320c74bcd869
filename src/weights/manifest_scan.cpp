#include "weights/manifest_scan.h"

#include <cstdio>
#include <limits>
#include <string_view>

namespace sable {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit_or_minus(char c) { return (c >= '0' && c <= '9') || c == '-'; }

// std::stoll accepts leading white space and a sign and stops at the first
// non-digit; its exceptions carry the message "stoll", which manifest_load
// reports as the reason for refusing the whole archive.
int64_t to_int64(const std::string &text, size_t from) { return std::stoll(text.substr(from)); }

std::string read_string(const std::string &obj, const char *quoted_key) {
    const size_t key = obj.find(quoted_key);
    if (key == std::string::npos) return {};
    const size_t colon = obj.find(':', key + std::char_traits<char>::length(quoted_key));
    if (colon == std::string::npos) return {};
    const size_t open = obj.find('"', colon + 1);
    if (open == std::string::npos) return {};
    const size_t close = obj.find('"', open + 1);
    if (close == std::string::npos) return obj.substr(open + 1);
    return obj.substr(open + 1, close - open - 1);
}

int64_t read_int(const std::string &obj, const char *quoted_key) {
    const size_t key = obj.find(quoted_key);
    if (key == std::string::npos) return 0;
    size_t at = obj.find(':', key + std::char_traits<char>::length(quoted_key));
    if (at == std::string::npos) return 0;
    ++at;
    while (at < obj.size() && (obj[at] == ' ' || obj[at] == '\t')) ++at;
    return to_int64(obj, at);
}

std::vector<int64_t> read_list(const std::string &obj, const char *quoted_key) {
    std::vector<int64_t> values;
    const size_t key = obj.find(quoted_key);
    if (key == std::string::npos) return values;
    const size_t open = obj.find('[', key + std::char_traits<char>::length(quoted_key));
    if (open == std::string::npos) return values;
    const size_t close = obj.find(']', open + 1);
    if (close == std::string::npos) return values;
    size_t start = open + 1;
    while (start <= close) {
        size_t end = obj.find(',', start);
        if (end == std::string::npos || end > close) end = close;
        const std::string piece = obj.substr(start, end - start);
        size_t first = 0;
        while (first < piece.size() && !is_digit_or_minus(piece[first])) ++first;
        if (first < piece.size()) values.push_back(to_int64(piece, first));
        start = end + 1;
    }
    return values;
}

} // namespace

std::optional<int64_t> element_count(const std::vector<int64_t> &sizes) {
    int64_t count = 1;
    for (const int64_t size : sizes) {
        if (size < 0) return std::nullopt;
        if (size != 0 && count > std::numeric_limits<int64_t>::max() / size) return std::nullopt;
        count *= size;
    }
    return count;
}

bool fits_in_record(int64_t offset, int64_t count, size_t record_bytes) {
    if (offset < 0 || count < 0) return false;
    const uint64_t capacity = record_bytes / sizeof(float);
    const uint64_t first = static_cast<uint64_t>(offset);
    return first <= capacity && static_cast<uint64_t>(count) <= capacity - first;
}

const char *entry_fault(const ManifestData::TensorMeta &meta) {
    if (meta.offset < 0) return "negative offset";
    if (meta.numel < 0) return "negative numel";
    if (!element_count(meta.shape)) return "shape has a negative size or too many elements";
    return nullptr;
}

void scan_manifest(const std::string &text, TensorTable &tensors) {
    // Candidates that are not entries restart the search just after their
    // closing quote, so the colon, brace and white-space searches would cover
    // the same text again for every such candidate: quadratic in a manifest
    // full of non-object members. Their results are kept instead. Candidate
    // positions only grow, and a kept result stays the first match for as long
    // as it lies at or after the new starting point, so the outcome is that of
    // fresh searches.
    size_t colon = std::string::npos, brace = std::string::npos;
    size_t solid = 0; // first non-white-space character after colon
    size_t pos = 0;
    while (true) {
        const size_t open = text.find('"', pos);
        if (open == std::string::npos) return;
        const size_t q = text.find('"', open + 1);
        if (q == std::string::npos) return;
        if (colon == std::string::npos || colon < q) {
            colon = text.find(':', q);
            if (colon == std::string::npos) return;
            for (solid = colon + 1; solid < text.size() && is_space(text[solid]);) ++solid;
        }
        if (brace == std::string::npos || brace < colon) {
            brace = text.find('{', colon);
            if (brace == std::string::npos) return;
        }

        const bool only_space = solid >= brace;
        std::string name = text.substr(open + 1, q - open - 1);
        if (!only_space || name.find("storage_key") != std::string::npos ||
            name.find("offset") != std::string::npos || name.find("shape") != std::string::npos) {
            pos = q + 1;
            continue;
        }

        const size_t close = text.find('}', brace + 1);
        if (close == std::string::npos) return;
        const std::string obj = text.substr(brace, close - brace + 1);

        ManifestData::TensorMeta meta;
        meta.storage_key = read_string(obj, "\"storage_key\"");
        const int64_t offset = read_int(obj, "\"offset\"");
        meta.shape = read_list(obj, "\"shape\"");
        meta.stride = read_list(obj, "\"stride\"");
        meta.numel = read_int(obj, "\"numel\"");

        // The offset is kept as a 32-bit element index; a wider value would
        // silently point somewhere else in the record.
        const char *fault = nullptr;
        if (offset > std::numeric_limits<int32_t>::max()) {
            fault = "offset does not fit in 32 bits";
        } else if (offset < std::numeric_limits<int32_t>::min()) {
            fault = "negative offset";
        } else {
            meta.offset = static_cast<int32_t>(offset);
            fault = entry_fault(meta);
        }
        if (fault) {
            std::fprintf(stderr, "[manifest] Refused %s: %s\n", name.c_str(), fault);
            tensors.erase(name);
        } else {
            tensors[std::move(name)] = std::move(meta);
        }
        pos = close + 1;
    }
}

} // namespace sable
