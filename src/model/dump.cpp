/*
 * Copies a tensor to CPU floats and writes them to a binary file, returning false on a file error.
 */
#include "model/dump.h"

#include <cstdio>

namespace sable {

bool dump_tensor(const char *path, const torch::Tensor &t, bool header) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const torch::Tensor data = t.detach().to(torch::kCPU, torch::kFloat).contiguous();
    bool ok = true;
    if (header) {
        const int32_t dims[3] = {int32_t(data.size(0)), int32_t(data.size(1)), int32_t(data.size(2))};
        ok = std::fwrite(dims, sizeof dims, 1, f) == 1;
    }
    const size_t n = size_t(data.numel());
    if (ok && n) ok = std::fwrite(data.data_ptr<float>(), sizeof(float), n, f) == n;
    // fclose stands first so that the file is closed even after a failed write.
    return (std::fclose(f) == 0) && ok;
}

} // namespace sable
