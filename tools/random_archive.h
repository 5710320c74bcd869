// Test voices: the model's parameters filled with seeded, well-scaled random
// values, and weights archives written from them. The test suite and the
// benchmarks run on these; the same seed always gives the same bytes.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <string>

namespace sable {

// Gives every parameter of module (recursively) a random value scaled for its
// layer so that activations stay of order one through a deep stack:
// convolutions N(0, gain^2 / fan_in), biases and norm shifts small, norm
// gains near 1, embeddings of unit norm after the text encoder's scaling.
// Names of the full model (relative to its root) get the adjustments that
// make the duration flows and splines transform and give a few frames per
// token. Draws come from a private generator seeded with seed; the global
// generator is not touched.
void randomize_parameters(torch::nn::Module &module, uint64_t seed);

} // namespace sable
