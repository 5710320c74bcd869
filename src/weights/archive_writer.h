// Writing weights archives: a zip in PyTorch's serialisation layout holding
// "data/<key>" records of raw float32 values and a flat "manifest.json" that
// lists each tensor's storage key, element offset, shape, stride and numel.
// Used by the tools and the tests; the library itself only reads archives.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sable {

// (record name, bytes), written in this order.
using ArchiveRecords = std::vector<std::pair<std::string, std::string>>;

// Writes records verbatim through libtorch's zip writer under the top-level
// folder "archive" (whatever the file is called, so equal input gives equal
// bytes). Throws on an I/O error. Lets tests build archives with any manifest
// text at all.
void write_archive_records(const std::string &path, const ArchiveRecords &records);

class ArchiveWriter {
  public:
    // Lists name with a storage record of its own (keys "0", "1", ... in the
    // order records are created).
    void add(const std::string &name, const torch::Tensor &tensor);

    // Appends tensor's values to the record storage_key, created on first use,
    // and lists name at the element offset where they start: several tensors
    // then share one record.
    void add(const std::string &name, const torch::Tensor &tensor, const std::string &storage_key);

    // Stores a weight-normalised layer as base + ".weight_g" (the per-output-
    // channel L2 norm, sizes [out, 1, ...]) and base + ".weight_v" (weight
    // rescaled per output channel by a power of two, so folding v * g / |v|
    // gives weight back and a loader that skips the division is caught).
    void add_weight_norm(const std::string &base, const torch::Tensor &weight);

    // Stores a given pair as base + ".weight_g" and base + ".weight_v".
    void add_weight_norm(const std::string &base, const torch::Tensor &g, const torch::Tensor &v);

    // The manifest as it will be written: one flat object, members in the
    // order the tensors were added.
    std::string manifest_text() const;

    // Writes the data records in creation order, then "manifest.json".
    void write(const std::string &path) const;

  private:
    struct Entry {
        std::string name;
        std::string storage_key;
        int64_t offset;
        std::vector<int64_t> shape;
    };
    std::string &record(const std::string &storage_key);
    std::string next_free_key() const;

    std::vector<Entry> entries_;
    std::vector<std::pair<std::string, std::string>> records_; // storage key, bytes
};

} // namespace sable
