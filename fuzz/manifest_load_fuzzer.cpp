// manifest_load, manifest_get_tensor and manifest_load_into_module on
// arbitrary archive bytes. The inputs are whole zip files; the custom mutator
// below mostly mutates inside them (the manifest text, a data record, the
// record list) and writes a well-formed zip again, so the fuzzer spends its
// time on the manifest and the loader rather than on the zip layer. One
// mutation in eight works on the raw bytes to cover broken containers too.
#include "fuzz_common.h"
#include "sable.hpp"
#include "weights/key_mapper.h"
#include "weights/zip_check.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

sable_fuzz::MemFile g_file;
sable_fuzz::MemFile g_mutator_file; // the mutator's own, so it never disturbs an input
std::shared_ptr<torch::nn::Module> g_tree;
int g_param_count = 0;

std::shared_ptr<torch::nn::Module> child(torch::nn::Module &parent, const std::string &name) {
    return parent.register_module(name, std::make_shared<torch::nn::Module>());
}

// A small tree under the model's four top-level names, so the engine's key
// mapper turns its names into the archive's. Its parameters cover a direct
// copy, two weight-normalised layers (folded from ".weight_g"/".weight_v"),
// a 0-dimensional and an empty parameter.
std::shared_ptr<torch::nn::Module> make_tree() {
    auto root = std::make_shared<torch::nn::Module>();
    auto enc = child(*root, "enc_p");
    child(*enc, "emb")->register_parameter("weight", torch::zeros({6, 4}));
    auto proj = child(*enc, "proj");
    proj->register_parameter("weight", torch::zeros({4, 4, 1}));
    proj->register_parameter("bias", torch::zeros({4}));
    auto dp = child(*root, "dp");
    dp->register_parameter("scale", torch::zeros({}));
    auto dp_flows = child(*dp, "flows");
    child(*dp_flows, "0")->register_parameter("logs", torch::zeros({2, 1}));
    auto flow = child(*root, "flow");
    auto post = child(*child(*child(*flow, "flows"), "0"), "post");
    post->register_parameter("weight", torch::zeros({3, 2, 1}));
    post->register_parameter("bias", torch::zeros({3}));
    auto dec = child(*root, "dec");
    child(*dec, "conv_pre")->register_parameter("weight", torch::zeros({4, 2, 3}));
    child(*child(*dec, "ups"), "0")->register_parameter("weight", torch::zeros({2, 4, 2}));
    child(*dec, "empty")->register_parameter("weight", torch::zeros({0, 3}));
    return root;
}

using Records = std::vector<std::pair<std::string, std::string>>;

bool read_records(const uint8_t *data, size_t size, Records &records) {
    // Read as the library reads: from a file (libtorch's stream adapter
    // throws through the zip code on a short read and leaks its buffers), and
    // only past the check that keeps the reader from leaking.
    const std::string &path = g_mutator_file.set(data, size);
    if (!sable::zip_container_fault(path).empty()) return false;
    try {
        caffe2::serialize::PyTorchStreamReader reader(path);
        for (const std::string &name : reader.getAllRecords()) {
            auto [bytes, length] = reader.getRecord(name);
            records.emplace_back(name, std::string(static_cast<const char *>(bytes.get()), length));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool write_records(const Records &records, std::string &out) {
    try {
        caffe2::serialize::PyTorchStreamWriter writer([&out](const void *p, size_t n) {
            out.append(static_cast<const char *>(p), n);
            return n;
        });
        for (const auto &[name, bytes] : records) writer.writeRecord(name, bytes.data(), bytes.size());
        writer.writeEndOfFile();
        return true;
    } catch (...) {
        return false;
    }
}

bool is_version(const std::string &name) { return name == "version" || name == ".data/version"; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sable_fuzz::quiet_library_stderr();
    torch::set_num_threads(1);
    g_tree = make_tree();
    g_param_count = static_cast<int>(g_tree->parameters().size());
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    Records records;
    if (rng() % 8 == 0 || !read_records(data, size, records)) return LLVMFuzzerMutate(data, size, max_size);

    std::vector<size_t> editable;
    size_t manifest = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        if (is_version(records[i].first)) continue;
        editable.push_back(i);
        if (manifest == records.size() && records[i].first.find("manifest.json") != std::string::npos) manifest = i;
    }
    if (editable.empty()) return LLVMFuzzerMutate(data, size, max_size);

    const unsigned choice = rng() % 16;
    if (choice == 0 && editable.size() > 1) {
        // Drop a record: a storage or the manifest goes missing.
        records.erase(records.begin() + static_cast<long>(editable[rng() % editable.size()]));
    } else if (choice == 1) {
        // Copy a record under a new name ("data/<n>" or a renamed manifest).
        const auto &source = records[editable[rng() % editable.size()]];
        std::string name = (rng() % 2) ? "data/" + std::to_string(rng() % 12) : "x/" + source.first;
        if (std::none_of(records.begin(), records.end(), [&](const auto &r) { return r.first == name; }))
            records.emplace_back(name, source.second);
    } else {
        // Mutate the bytes of one record, the manifest half of the time.
        const size_t index =
            (manifest < records.size() && rng() % 2) ? manifest : editable[rng() % editable.size()];
        std::string &bytes = records[index].second;
        const size_t used = bytes.size();
        bytes.resize(std::max<size_t>(used * 2, used + 64));
        bytes.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(bytes.data()), used, bytes.size()));
    }

    std::string out;
    if (!write_records(records, out) || out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = g_file.set(data, size);
    ManifestData *manifest = manifest_load(path);
    if (!manifest) return 0;
    FUZZ_CHECK(manifest_count(manifest) == static_cast<int>(manifest->tensors.size()));

    const int loaded = manifest_load_into_module(manifest, *g_tree, sable::engine_key_mapper);
    // Each parameter is filled at most once, by a copy or by a fold.
    FUZZ_CHECK(loaded >= -1 && loaded <= g_param_count);
    for (const auto &parameter : g_tree->parameters()) FUZZ_CHECK(parameter.scalar_type() == torch::kFloat32);

    int reads = 0;
    for (const auto &[name, meta] : manifest->tensors) {
        if (++reads > 8) break;
        const torch::Tensor tensor = manifest_get_tensor(manifest, name);
        if (!tensor.defined()) continue;
        FUZZ_CHECK(tensor.scalar_type() == torch::kFloat32);
        FUZZ_CHECK(tensor.sizes() == c10::IntArrayRef(meta.shape));
        FUZZ_CHECK(tensor.is_contiguous());
    }
    manifest_free(manifest);
    return 0;
}
