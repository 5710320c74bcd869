// Raw tensor dumps written on every synthesis to fixed relative paths under
// "C:/tmp/". They exist for comparing runs offline; when the directory is
// missing (the normal case) nothing is written and nothing is reported.
#pragma once

#include <torch/torch.h>

namespace sable {

// Writes t as float32 values in row-major order and host byte order. With
// header, three int32 dimensions (sizes 0, 1 and 2 of a 3-d tensor) come
// first. Returns true when the file was written.
bool dump_tensor(const char *path, const torch::Tensor &t, bool header);

} // namespace sable
