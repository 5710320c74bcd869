// A small file of named tensors, the exchange format between the C++ tests
// and the Python golden reference (python/sable_ref/tensorfile.py).
//
// Layout, little-endian: "STF1", u32 count, then per tensor: u32 name length,
// name bytes, u32 dtype (0 float32, 1 int64), u32 rank, i64 sizes[rank], the
// elements in row-major order.
#pragma once

#include <torch/torch.h>

#include <map>
#include <string>

namespace sable::test {

using TensorMap = std::map<std::string, torch::Tensor>;

void write_tensor_file(const std::string &path, const TensorMap &tensors);
TensorMap read_tensor_file(const std::string &path);

// Adds every parameter of module to tensors under prefix + its dotted name.
void add_parameters(TensorMap &tensors, torch::nn::Module &module, const std::string &prefix);

// Runs `python3 -m sable_ref.run ENTRY IN OUT` on the reference and returns
// OUT. ENTRY is "module.function" inside the sable_ref package; the function
// gets the input map and returns the output map. Throws on failure.
TensorMap run_reference(const std::string &entry, const TensorMap &inputs);

// A fresh directory under the system temp dir, removed by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// Largest absolute difference and signal-to-noise ratio in dB of got against
// want (infinite when equal).
double max_abs_diff(const torch::Tensor &got, const torch::Tensor &want);
double snr_db(const torch::Tensor &got, const torch::Tensor &want);

} // namespace sable::test
