// Random-weight decoders of the real structure, and the decoder pass written
// with plain libtorch calls, for checking and timing the fast decoder.
#pragma once

#include "model/fast_decoder.h"

#include <torch/torch.h>

namespace sable::test {

// A decoder with in_ch input channels and `base` channels after conv_pre,
// halving over the four upsampling stages (rates 8, 8, 4, 2), residual
// kernels 3, 7, 11 with dilations 1, 3, 5, parameters in libtorch's layouts.
// Weights are normal, scaled by 1/sqrt(fan-in) so the activations stay O(1)
// through every layer; biases are normal times bias_scale (exact zeros for
// 0). Draws from libtorch's global generator.
DecoderParams random_decoder(int64_t in_ch, int64_t base, double bias_scale);

// The decoder pass of p on x [B, in_ch, T] with one plain conv1d or
// conv_transpose1d call per layer, as the module tree computes it.
torch::Tensor plain_decoder(const DecoderParams &p, torch::Tensor x);

} // namespace sable::test
