// Test voices: the model's parameters filled with seeded, well-scaled random
// values, and weights archives written from them. The test suite and the
// benchmarks run on these; the same seed always gives the same bytes.
#pragma once

#include "model/sable_vits.h"

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A fresh model in evaluation mode with randomize_parameters(seed).
SableVITS random_model(uint64_t seed);

// Writes the parameters of model to an archive under the archive's names:
// every weight-normalised layer as a ".weight_g"/".weight_v" pair, the
// one-dimensional tensors (biases, norm parameters) and the affine flow's
// tables of each top-level part packed into one shared storage record at
// increasing offsets, every other tensor in a record of its own.
void write_model_archive(SableVITSImpl &model, const std::string &path);

// write_model_archive(random_model(seed)).
void write_random_archive(const std::string &path, uint64_t seed);

// The "random" subcommand of the archive tool: args are what follows the
// subcommand name ("--seed N OUT"). Returns the exit status: 0 written,
// 1 the archive could not be written, 2 bad arguments.
int random_archive_command(const std::vector<std::string> &args);

} // namespace sable
