// C++ side of sable's interface: the weights-archive handle with its fields,
// tensor access and module loading, and the tokenizer into a caller's array.
// Needs libtorch's headers.
#ifndef SABLE_HPP
#define SABLE_HPP

#include "sable.h"

#include <torch/nn/module.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct ManifestData {
    struct TensorMeta {
        std::string storage_key;     // record "data/" + storage_key
        int32_t offset = 0;          // first element inside the record, in floats
        std::vector<int64_t> shape;  // outermost first; empty for a scalar
        std::vector<int64_t> stride; // as written; the data is read as contiguous
        int64_t numel = 0;
    };
    std::string archive_path; // the archive is reopened from here for each read
    std::unordered_map<std::string, TensorMeta> tensors;
};

// Opens an archive and scans its manifest. Returns a handle to release with
// manifest_free, or nullptr on failure (reported on stderr).
SABLE_API ManifestData *manifest_load(const std::string &path);

// Releases a handle; nullptr does nothing.
SABLE_API void manifest_free(ManifestData *manifest);

// Reads one tensor by its archive name into a new float32 tensor. Returns an
// undefined tensor when the name is not listed or the data cannot be read.
SABLE_API torch::Tensor manifest_get_tensor(ManifestData *manifest, const std::string &name);

// Maps a module's parameter name onto the archive's name; empty = identity.
using KeyMapper = std::function<std::string(const std::string &)>;

// Fills every parameter of module whose mapped name the archive holds with a
// matching shape, folding ".weight_g"/".weight_v" pairs into plain weights.
// Returns the number of parameters loaded, or -1 when an error ended the load.
SABLE_API int manifest_load_into_module(ManifestData *manifest, torch::nn::Module &module,
                                        const KeyMapper &key_mapper);

// Tokenizes a phoneme string into ids[0 .. max_ids), as tokenize_phonemes
// does. Returns the number of ids written, min(ids produced, max_ids); 0 when
// max_ids <= 0; -1 for a NULL text, or a NULL ids with max_ids > 0.
SABLE_API int tokenize(const char *text, int *ids, int max_ids);

#endif // SABLE_HPP
