// The weights archive's manifest scanner and the size checks shared by every
// reader of an archive entry.
#pragma once

#include "weights/manifest_loader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sable {

using TensorTable = std::unordered_map<std::string, ManifestData::TensorMeta>;

// Scans manifest text into tensors (entries of the same name are replaced).
// This is a substring search over a flat object of name -> {storage_key,
// offset, shape, stride, numel} members, not a JSON parser: members whose
// value is not an object are passed over, and a name containing
// "storage_key", "offset" or "shape" is never an entry. Entries whose values
// could make a reader leave its record (negative offset, sizes or numel, an
// offset beyond 32 bits, sizes whose product overflows) are refused with a
// "[manifest] " line and leave no entry under their name. Throws
// std::invalid_argument / std::out_of_range (message "stoll") for a number
// that cannot be converted.
void scan_manifest(const std::string &text, TensorTable &tensors);

// Product of sizes, or nullopt when a size is negative or the product does
// not fit in int64.
std::optional<int64_t> element_count(const std::vector<int64_t> &sizes);

// True when elements [offset, offset + count) of float32 values lie inside a
// record of record_bytes bytes. Never overflows; negative inputs are false.
bool fits_in_record(int64_t offset, int64_t count, size_t record_bytes);

// Why meta cannot be read safely from any record, or nullptr when it can be
// (the record size is checked separately with fits_in_record).
const char *entry_fault(const ManifestData::TensorMeta &meta);

} // namespace sable
