/*
 * Saves named tensors to a binary file, loads them back, and uses that format to pass data to a
 * Python process and fetch its results. run_reference ties the parts together: it writes the
 * inputs into a temporary directory, runs the command and reads the output before the directory
 * goes. Writer and reader must keep the same field order, since nothing in the file marks where a
 * field starts. The two comparison functions then measure how far results lie apart.
 */
#include "support/tensor_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef SABLE_SOURCE_DIR
#error "SABLE_SOURCE_DIR must name the source tree"
#endif

namespace sable::test {
namespace {

// Copies the value's bytes in the host's own order, so the file is little-endian only on a
// little-endian host.
template <typename T> void put(std::ofstream &out, T value) {
    out.write(reinterpret_cast<const char *>(&value), sizeof value);
}

template <typename T> T get(std::ifstream &in) {
    T value{};
    if (!in.read(reinterpret_cast<char *>(&value), sizeof value))
        throw std::runtime_error("tensor file truncated");
    return value;
}

} // namespace

void write_tensor_file(const std::string &path, const TensorMap &tensors) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot create " + path);
    out.write("STF1", 4);
    put<uint32_t>(out, uint32_t(tensors.size()));
    for (const auto &[name, tensor] : tensors) {
        const bool is_int = tensor.scalar_type() == torch::kLong || tensor.scalar_type() == torch::kInt ||
                            tensor.scalar_type() == torch::kBool;
        // Leaves just the two stored element types, so bool and int32 come back as int64 and
        // double as float32. contiguous() matters because the raw write below ignores strides: a
        // transposed view would otherwise be saved in the wrong order.
        torch::Tensor t = (is_int ? tensor.to(torch::kLong) : tensor.to(torch::kFloat))
                              .detach().contiguous().cpu();
        put<uint32_t>(out, uint32_t(name.size()));
        out.write(name.data(), std::streamsize(name.size()));
        put<uint32_t>(out, is_int ? 1u : 0u);
        put<uint32_t>(out, uint32_t(t.dim()));
        for (int64_t size : t.sizes()) put<int64_t>(out, size);
        out.write(static_cast<const char *>(t.data_ptr()), std::streamsize(t.nbytes()));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

TensorMap read_tensor_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    char magic[4];
    if (!in.read(magic, 4) || std::string(magic, 4) != "STF1")
        throw std::runtime_error("not a tensor file: " + path);
    TensorMap tensors;
    const uint32_t count = get<uint32_t>(in);
    for (uint32_t i = 0; i < count; ++i) {
        std::string name(get<uint32_t>(in), '\0');
        // A short read here leaves the stream failed, so the next get throws.
        in.read(name.data(), std::streamsize(name.size()));
        const uint32_t dtype = get<uint32_t>(in);
        std::vector<int64_t> sizes(get<uint32_t>(in));
        for (auto &size : sizes) size = get<int64_t>(in);
        torch::Tensor t = torch::empty(sizes, dtype == 1 ? torch::kLong : torch::kFloat);
        // Rank 0 leaves sizes empty, which makes a scalar of one element, so 4 or 8 bytes are
        // read.
        if (!in.read(static_cast<char *>(t.data_ptr()), std::streamsize(t.nbytes())))
            throw std::runtime_error("tensor file truncated: " + path);
        tensors[name] = t;
    }
    return tensors;
}

void add_parameters(TensorMap &tensors, torch::nn::Module &module, const std::string &prefix) {
    // The map holds handles that share storage with the module, not copies: a later in-place
    // change to a weight shows in both.
    for (const auto &item : module.named_parameters(true)) tensors[prefix + item.key()] = item.value();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sable-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp fills in the X characters in place, so pattern holds the real name only after the
    // call.
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ignored);
}

TensorMap run_reference(const std::string &entry, const TensorMap &inputs) {
    TempDir dir;
    const std::string in_path = dir.path + "/in.stf", out_path = dir.path + "/out.stf";
    write_tensor_file(in_path, inputs);
    // The reference runs single-threaded so that its float summation order does
    // not depend on the machine.
    const std::string command = std::string("cd '") + SABLE_SOURCE_DIR +
                                "/python' && OMP_NUM_THREADS=1 /usr/bin/python3 -m sable_ref.run " +
                                entry + " '" + in_path + "' '" + out_path + "'";
    // The && makes a failed cd count as well as a failing script.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("reference failed: " + command);
    return read_tensor_file(out_path);
}

double max_abs_diff(const torch::Tensor &got, const torch::Tensor &want) {
    // Subtracts in double so the comparison adds no float32 rounding. Compare sizes first: shapes
    // that differ but broadcast are accepted, and empty tensors make max() throw.
    return (got.to(torch::kDouble) - want.to(torch::kDouble)).abs().max().item<double>();
}

double snr_db(const torch::Tensor &got, const torch::Tensor &want) {
    const double signal = want.to(torch::kDouble).pow(2).sum().item<double>();
    const double noise = (got.to(torch::kDouble) - want.to(torch::kDouble)).pow(2).sum().item<double>();
    // Also covers two all-zero tensors, where the ratio would be 0/0. Otherwise signal energy 100
    // against noise energy 1 gives 20 dB.
    if (noise == 0.0) return INFINITY;
    return 10.0 * std::log10(signal / noise);
}

} // namespace sable::test
