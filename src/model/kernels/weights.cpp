/*
 * Copies convolution weights into tap-by-tap order and repoints the parameter at the result once
 * shape and type match; a separate check rejects malformed taps by throwing.
 */
#include "model/kernels/weights.h"

#include <stdexcept>
#include <string>

namespace sable {

void make_tap_major(const torch::Tensor &weight) {
    TORCH_CHECK(weight.dim() == 3, "make_tap_major: weight must be [out, in, k]");
    torch::NoGradGuard no_grad;
    // With [out, in, k] = [4, 2, 3], element [o, i, j] lands at 8 j + 2 o + i; a weight already
    // laid out so is contiguous once permuted, and nothing is copied.
    const torch::Tensor taps = weight.permute({2, 0, 1}).contiguous(); // [k, out, in]
    share_weight(weight, taps.permute({1, 2, 0}));
}

void share_weight(const torch::Tensor &weight, const torch::Tensor &prepared) {
    if (!weight.defined() || weight.sizes() != prepared.sizes() || weight.scalar_type() != prepared.scalar_type())
        throw std::invalid_argument("shared weight does not match its prepared copy");
    weight.set_data(prepared);
}

void require_taps(const torch::Tensor &taps, int64_t dilation, const char *unit) {
    // Always throws, so the size reads below can rely on three dimensions.
    const auto fail = [&](const char *what) { throw std::invalid_argument(std::string(unit) + ": " + what); };
    if (taps.dim() != 3 || taps.scalar_type() != torch::kFloat || !taps.is_contiguous())
        fail("taps must be a contiguous float [k, out, in] tensor");
    if (dilation < 1) fail("bad dilation");
    if (taps.size(0) < 1 || taps.size(1) < 1 || taps.size(2) < 1) fail("empty taps");
}

} // namespace sable
