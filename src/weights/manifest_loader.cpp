// Reading a weights archive (a zip in PyTorch's serialisation layout with a
// "manifest.json" record) and loading its tensors into a module tree.
#include "weights/manifest_loader.h"

#include "common/error_text.h"
#include "weights/manifest_scan.h"
#include "weights/zip_check.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/torch.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::string sizes_text(c10::IntArrayRef sizes) {
    std::string text = "[";
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(sizes[i]);
    }
    return text + "]";
}

using Record = std::tuple<at::DataPtr, size_t>;

// Copies count float32 values starting at element offset of a record into
// the contiguous float32 storage at dst; the caller has checked the bounds.
void copy_elements(void *dst, const Record &record, int64_t offset, int64_t count) {
    if (count == 0) return;
    const char *src = static_cast<const char *>(std::get<0>(record).get());
    std::memcpy(dst, src + static_cast<size_t>(offset) * sizeof(float),
                static_cast<size_t>(count) * sizeof(float));
}

// False (with a message) for an entry whose metadata cannot be read safely.
bool entry_usable(const std::string &name, const ManifestData::TensorMeta &meta) {
    if (const char *fault = sable::entry_fault(meta)) {
        std::fprintf(stderr, "[manifest] Refused %s: %s\n", name.c_str(), fault);
        return false;
    }
    return true;
}

// A usable entry's record, checked to hold every value the entry claims;
// nothing (with a message) when it is too small. Nothing is allocated for
// the tensor before this check passes.
std::optional<Record> checked_record(const ManifestData &manifest, const std::string &name,
                                     const ManifestData::TensorMeta &meta) {
    caffe2::serialize::PyTorchStreamReader reader(manifest.archive_path);
    Record record = reader.getRecord("data/" + meta.storage_key);
    // The copy takes as many values as the shape holds, which may be more than
    // numel claims; both have to lie inside the record.
    const int64_t count = *sable::element_count(meta.shape);
    const size_t bytes = std::get<1>(record);
    if (!sable::fits_in_record(meta.offset, meta.numel, bytes) ||
        !sable::fits_in_record(meta.offset, count, bytes)) {
        std::fprintf(stderr, "[manifest] Data too small for %s\n", name.c_str());
        return std::nullopt;
    }
    return record;
}

torch::Tensor read_tensor(const ManifestData &manifest, const std::string &name,
                          const ManifestData::TensorMeta &meta) {
    if (!entry_usable(name, meta)) return {};
    const std::optional<Record> record = checked_record(manifest, name, meta);
    if (!record) return {};
    torch::Tensor tensor = torch::empty(meta.shape, torch::TensorOptions().dtype(torch::kFloat32));
    copy_elements(tensor.data_ptr<float>(), *record, meta.offset, tensor.numel());
    return tensor;
}

// Folds a weight-normalised pair into param in place: v's values are read
// straight into param, then each slice along dimension 0 is scaled to the
// norm g. The same floats as v * (g / |v|) without a copy of v beside the
// parameter. False when v's shape is not param's or an entry is unreadable.
bool fold_into(ManifestData *manifest, const std::string &g_name, const std::string &v_name,
               torch::Tensor &param) {
    const ManifestData::TensorMeta &v_meta = manifest->tensors.at(v_name);
    if (!param.is_contiguous() || param.scalar_type() != torch::kFloat32 ||
        param.sizes() != c10::IntArrayRef(v_meta.shape) || !entry_usable(v_name, v_meta))
        return false;
    const torch::Tensor g = manifest_get_tensor(manifest, g_name);
    if (!g.defined()) return false;
    const std::optional<Record> record = checked_record(*manifest, v_name, v_meta);
    if (!record) return false;
    torch::NoGradGuard no_grad;
    torch::Tensor data = param.data();
    copy_elements(data.data_ptr<float>(), *record, v_meta.offset, data.numel());
    std::vector<int64_t> dims;
    for (int64_t d = 1; d < data.dim(); ++d) dims.push_back(d);
    data.mul_(g / data.norm(2, dims, /*keepdim=*/true));
    return true;
}

} // namespace

ManifestData *manifest_load(const std::string &path) {
    try {
        if (const std::string fault = sable::zip_container_fault(path); !fault.empty()) {
            std::fprintf(stderr, "[manifest] Failed: %s\n", fault.c_str());
            return nullptr;
        }
        caffe2::serialize::PyTorchStreamReader reader(path);
        std::string manifest_name;
        for (const std::string &record : reader.getAllRecords()) {
            if (record.find("manifest.json") != std::string::npos) {
                manifest_name = record;
                break;
            }
        }
        if (manifest_name.empty()) {
            std::fprintf(stderr, "[manifest] No manifest.json in %s\n", path.c_str());
            return nullptr;
        }
        const Record record = reader.getRecord(manifest_name);
        const std::string text(static_cast<const char *>(std::get<0>(record).get()), std::get<1>(record));

        auto manifest = std::make_unique<ManifestData>();
        manifest->archive_path = path;
        sable::scan_manifest(text, manifest->tensors);
        std::fprintf(stderr, "[manifest] Loaded %zu tensor entries from %s\n", manifest->tensors.size(),
                     path.c_str());
        return manifest.release();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[manifest] Failed: %s\n", sable::error_text(e).c_str());
    } catch (...) {
        std::fprintf(stderr, "[manifest] Failed: unknown error\n");
    }
    return nullptr;
}

void manifest_free(ManifestData *manifest) { delete manifest; }

torch::Tensor manifest_get_tensor(ManifestData *manifest, const std::string &name) {
    if (!manifest) return {};
    const auto it = manifest->tensors.find(name);
    if (it == manifest->tensors.end()) return {};
    try {
        return read_tensor(*manifest, name, it->second);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[manifest] Failed to load tensor %s: %s\n", name.c_str(), sable::error_text(e).c_str());
    } catch (...) {
        std::fprintf(stderr, "[manifest] Failed to load tensor %s: unknown error\n", name.c_str());
    }
    return {};
}

int manifest_load_into_module(ManifestData *manifest, torch::nn::Module &module, const KeyMapper &key_mapper) {
    try {
        if (!manifest) throw std::invalid_argument("no archive handle");
        const auto map_name = [&](const std::string &name) { return key_mapper ? key_mapper(name) : name; };
        const auto &entries = manifest->tensors;

        caffe2::serialize::PyTorchStreamReader reader(manifest->archive_path);
        // Storage key -> bytes. Each record is read once per call and dropped
        // after the last parameter that uses it, so a model whose tensors have
        // a record each never holds more than one record beside itself.
        std::map<std::string, Record> records;
        std::map<std::string, int> uses_left;
        auto params = module.named_parameters(/*recurse=*/true);
        for (const auto &item : params) {
            const auto entry = entries.find(map_name(item.key()));
            if (entry != entries.end()) ++uses_left[entry->second.storage_key];
        }
        int32_t loaded = 0, skipped = 0;

        for (auto &item : params) {
            const std::string &name = item.key();
            torch::Tensor &param = item.value();
            const std::string mapped = map_name(name);
            const auto entry = entries.find(mapped);
            if (entry == entries.end()) {
                std::fprintf(stderr, "[manifest] SKIP: %s -> %s\n", name.c_str(), mapped.c_str());
                ++skipped;
                continue;
            }
            const ManifestData::TensorMeta &meta = entry->second;
            auto cached = records.find(meta.storage_key);
            if (cached == records.end())
                cached = records.emplace(meta.storage_key, reader.getRecord("data/" + meta.storage_key)).first;
            const Record &record = cached->second;
            // Runs when this parameter is done with the record, whatever the outcome.
            struct Release {
                std::map<std::string, Record> &records;
                std::map<std::string, int> &uses_left;
                const std::string &key;
                ~Release() {
                    if (--uses_left[key] == 0) records.erase(key);
                }
            } release{records, uses_left, meta.storage_key};

            if (static_cast<size_t>(param.dim()) != meta.shape.size()) {
                std::fprintf(stderr, "[manifest] Dim mismatch: %s ours=%zu ckpt=%zu\n", name.c_str(),
                             static_cast<size_t>(param.dim()), meta.shape.size());
                ++skipped;
                continue;
            }
            if (param.sizes() != c10::IntArrayRef(meta.shape)) {
                std::string line = "[manifest] Shape mismatch: " + name + " ours=" + sizes_text(param.sizes()) +
                                   " ckpt=[";
                for (const int64_t size : meta.shape) line += std::to_string(size) + ",";
                std::fprintf(stderr, "%s]\n", line.c_str());
                ++skipped;
                continue;
            }
            if (!sable::fits_in_record(meta.offset, param.numel(), std::get<1>(record))) {
                std::fprintf(stderr, "[manifest] Data too small for %s\n", mapped.c_str());
                ++skipped;
                continue;
            }
            if (param.scalar_type() != torch::kFloat32)
                throw std::invalid_argument("parameter " + name + " is not float32");
            torch::NoGradGuard no_grad;
            if (param.is_contiguous()) {
                copy_elements(param.data_ptr<float>(), record, meta.offset, param.numel());
            } else {
                torch::Tensor staged = torch::empty(param.sizes(), param.options());
                copy_elements(staged.data_ptr<float>(), record, meta.offset, param.numel());
                param.data().copy_(staged);
            }
            ++loaded;
        }
        for (auto &item : module.named_parameters(/*recurse=*/true)) {
            torch::Tensor &param = item.value();
            const std::string mapped = map_name(item.key());
            if (mapped.find(".weight") == std::string::npos || mapped.find(".weight_g") != std::string::npos ||
                mapped.find(".weight_v") != std::string::npos || entries.count(mapped))
                continue;
            const std::string base = mapped.substr(0, mapped.rfind(".weight"));
            const std::string g_name = base + ".weight_g", v_name = base + ".weight_v";
            if (!entries.count(g_name) || !entries.count(v_name)) continue;
            if (fold_into(manifest, g_name, v_name, param)) {
                ++loaded;
                std::fprintf(stderr, "[manifest] WN fold: %s (from %s + %s)\n", mapped.c_str(), g_name.c_str(),
                             v_name.c_str());
                continue;
            }
            const torch::Tensor g = manifest_get_tensor(manifest, g_name);
            const torch::Tensor v = manifest_get_tensor(manifest, v_name);
            if (!g.defined() || !v.defined()) continue;

            std::vector<int64_t> dims;
            for (int64_t d = 1; d < v.dim(); ++d) dims.push_back(d);
            const torch::Tensor norm = v.norm(2, dims, /*keepdim=*/true);
            const torch::Tensor w = v * (g / norm);
            if (w.sizes() == param.sizes()) {
                torch::NoGradGuard no_grad;
                param.data().copy_(w);
                ++loaded;
                std::fprintf(stderr, "[manifest] WN fold: %s (from %s + %s)\n", mapped.c_str(), g_name.c_str(),
                             v_name.c_str());
            } else {
                std::fprintf(stderr, "[manifest] WN shape mismatch: %s expected %s got %s\n", mapped.c_str(),
                             sizes_text(param.sizes()).c_str(), sizes_text(w.sizes()).c_str());
            }
        }

        std::fprintf(stderr, "[manifest] Loaded %d, skipped %d\n", loaded, skipped);
        return loaded;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[manifest] Load failed: %s\n", sable::error_text(e).c_str());
    } catch (...) {
        std::fprintf(stderr, "[manifest] Load failed: unknown error\n");
    }
    return -1;
}

extern "C" {

ManifestData *manifest_open(const char *path) {
    // A null path is outside the contract; refusing it costs nothing.
    if (!path) return nullptr;
    return manifest_load(path);
}

void manifest_close(ManifestData *manifest) { manifest_free(manifest); }

int manifest_count(const ManifestData *manifest) {
    if (!manifest) return -1;
    return static_cast<int>(manifest->tensors.size());
}

} // extern "C"
