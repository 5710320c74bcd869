// The WaveNet stacks' element-wise passes: the gate and the frame mask.
#pragma once

#include "model/kernels/tap_conv.h"

#include <cstdint>

namespace sable {

// acts[c, t] = tanh(h[c, t]) * sigmoid(h[H + c, t]) for t < n, H =
// acts.channels(). Vectorised (AVX2 + FMA where the CPU has them, chosen at
// run time); the same value wherever an element sits.
void gate(const Padded &h, Padded &acts, int64_t n);

// rows[c, t] *= m[t] for t < n and c < channels; rows points at position 0
// of row 0, rows `stride` floats apart.
void mask_rows(float *rows, int64_t stride, int64_t channels, const float *m, int64_t n);

} // namespace sable
