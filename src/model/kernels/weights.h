// Weight preparation for the kernels: the tap-major layout, the sharing of
// a prepared copy's storage with the module parameter it came from (so that
// the weights are held once), and the check of the taps the fast forms take.
#pragma once

#include <torch/torch.h>

namespace sable {

// Lays a convolution weight [out, in, k] out tap by tap: its storage becomes
// [k, out, in], each tap's [out, in] matrix contiguous, and the tensor a
// permuted view of it (same identity, shape and values), so a module keeps
// its registered parameter and loading writes straight into that layout.
void make_tap_major(const torch::Tensor &weight);

// Points `weight` (a module's parameter) at `prepared`, a view of the
// prepared copy with the same shape, type and values. The tensor keeps its
// identity, so a registered parameter stays registered and only what it
// points at changes. Throws std::invalid_argument when the two do not match.
void share_weight(const torch::Tensor &weight, const torch::Tensor &prepared);

// Checks the taps a fast convolution form is built on: a contiguous float
// [k, out, in] tensor with no empty dimension, and a dilation of at least
// one. Throws std::invalid_argument naming `unit` otherwise.
void require_taps(const torch::Tensor &taps, int64_t dilation, const char *unit);

} // namespace sable
