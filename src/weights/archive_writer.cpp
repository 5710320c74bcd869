/*
 * Gathers tensors as float32 bytes in named memory records and writes them to a PyTorch zip
 * archive with a JSON manifest that locates each tensor. Every add appends to a record and notes
 * the name, key, element offset and shape; tensors given the same storage key lie one after
 * another in one record. The disk is touched only by write, which puts the records under "data/",
 * appends the manifest and passes the list to write_archive_records.
 */
#include "weights/archive_writer.h"

#include <caffe2/serialize/inline_container.h>

#include <fstream>
#include <limits>
#include <stdexcept>

namespace sable {
namespace {

// The manifest reader does not interpret escapes and never lists a name
// holding one of its key words, so such names could not be read back.
void check_name(const std::string &name, const char *what) {
    if (name.empty()) throw std::invalid_argument(std::string("empty ") + what);
    // Read as unsigned so that UTF-8 bytes from 128 up do not turn negative and count as control
    // characters.
    for (const unsigned char c : name)
        if (c == '"' || c == '\\' || c < 0x20)
            throw std::invalid_argument(std::string(what) + " with a quote, backslash or control character: " + name);
    // Matches anywhere in the name, so "reshape.weight" is refused too.
    for (const char *word : {"storage_key", "offset", "shape"})
        if (name.find(word) != std::string::npos)
            throw std::invalid_argument(std::string(what) + " containing \"" + word + "\": " + name);
}

std::string join(const std::vector<int64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

// Row-major strides in elements, built from the last dimension back: [4, 3, 2] gives [6, 2, 1],
// and a scalar gives an empty list.
std::vector<int64_t> contiguous_strides(const std::vector<int64_t> &shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t stride = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= shape[i];
    }
    return strides;
}

} // namespace

void write_archive_records(const std::string &path, const ArchiveRecords &records) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path);
    {
        // The writer lives in an inner block so that it is destroyed while out, which its callback
        // uses, is still open. A failed stream reports 0 bytes written.
        caffe2::serialize::PyTorchStreamWriter writer([&out](const void *data, size_t size) -> size_t {
            out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
            return out ? size : 0;
        });
        for (const auto &[name, bytes] : records) writer.writeRecord(name, bytes.data(), bytes.size());
        writer.writeEndOfFile();
    }
    // Closing flushes what is still buffered, so the check after it also catches a disk that fills
    // up at the very end.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Finds the record for a key or starts an empty one. The key is checked only on creation, since an
// existing one has already passed.
std::string &ArchiveWriter::record(const std::string &storage_key) {
    for (auto &[key, bytes] : records_)
        if (key == storage_key) return bytes;
    check_name(storage_key, "storage key");
    return records_.emplace_back(storage_key, std::string()).second;
}

std::string ArchiveWriter::next_free_key() const {
    // Counting starts at the number of records and skips keys a caller chose: with a single record
    // named "1", it tries "1" and returns "2".
    for (size_t n = records_.size();; ++n) {
        std::string key = std::to_string(n);
        bool taken = false;
        for (const auto &entry : records_) taken = taken || entry.first == key;
        if (!taken) return key;
    }
}

void ArchiveWriter::add(const std::string &name, const torch::Tensor &tensor) { add(name, tensor, next_free_key()); }

void ArchiveWriter::add(const std::string &name, const torch::Tensor &tensor, const std::string &storage_key) {
    // Both name checks come before any record is touched, so a refused name leaves the archive as
    // it was.
    check_name(name, "tensor name");
    for (const Entry &entry : entries_)
        if (entry.name == name) throw std::invalid_argument("tensor added twice: " + name);
    // Row-major CPU floats are what the manifest's strides describe, whatever layout or type the
    // tensor came in.
    const torch::Tensor values = tensor.detach().to(torch::kCPU, torch::kFloat32).contiguous();
    std::string &bytes = record(storage_key);
    // Taken before the append, in elements rather than bytes: a record already holding 24 bytes
    // gives offset 6.
    const int64_t offset = static_cast<int64_t>(bytes.size() / sizeof(float));
    if (offset > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("element offset beyond 32 bits in record " + storage_key);
    bytes.append(static_cast<const char *>(values.data_ptr()), values.numel() * sizeof(float));
    entries_.push_back({name, storage_key, offset, values.sizes().vec()});
}

void ArchiveWriter::add_weight_norm(const std::string &base, const torch::Tensor &weight) {
    if (weight.dim() < 2) throw std::invalid_argument("weight-normalised layer needs a weight of rank 2 or more: " + base);
    const torch::Tensor w = weight.detach().to(torch::kCPU, torch::kFloat32);
    // For a weight of shape [8, 4, 3], dims becomes 1 and 2 and channel_shape [8, 1, 1], giving
    // one norm and one scale per output channel.
    std::vector<int64_t> dims, channel_shape(w.dim(), 1);
    for (int64_t d = 1; d < w.dim(); ++d) dims.push_back(d);
    channel_shape[0] = w.size(0);
    // Powers of two keep the rescaling exact: |v| is exactly |w| scaled, so
    // the fold's quotient g / |v| is exactly the inverse scale.
    const torch::Tensor scale = torch::pow(2.0, -(torch::arange(w.size(0)) % 4).to(torch::kFloat32)).view(channel_shape);
    // The scales cycle through 1, 1/2, 1/4 and 1/8. If channel 1 has norm 6, g stores 6 and v has
    // norm 3, so g / |v| = 2 undoes the halving.
    add_weight_norm(base, w.norm(2, dims, /*keepdim=*/true), w * scale);
}

void ArchiveWriter::add_weight_norm(const std::string &base, const torch::Tensor &g, const torch::Tensor &v) {
    add(base + ".weight_g", g);
    add(base + ".weight_v", v);
}

std::string ArchiveWriter::manifest_text() const {
    std::string text = "{";
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &e = entries_[i];
        // Starting from 1 gives a scalar, whose shape is empty, its one element.
        int64_t numel = 1;
        for (const int64_t size : e.shape) numel *= size;
        text += i ? ",\n  \"" : "\n  \"";
        text += e.name + "\": {\"storage_key\": \"" + e.storage_key + "\", \"offset\": " + std::to_string(e.offset) +
                ", \"shape\": " + join(e.shape) + ", \"stride\": " + join(contiguous_strides(e.shape)) +
                ", \"numel\": " + std::to_string(numel) + "}";
    }
    return text + "\n}\n";
}

void ArchiveWriter::write(const std::string &path) const {
    ArchiveRecords records;
    // Copies the bytes, so the writer keeps its records and can take more tensors or write again,
    // at the cost of holding the data twice meanwhile.
    for (const auto &[key, bytes] : records_) records.emplace_back("data/" + key, bytes);
    records.emplace_back("manifest.json", manifest_text());
    write_archive_records(path, records);
}

} // namespace sable
