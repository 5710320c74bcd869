#include "model/kernels/weights.h"

#include <stdexcept>

namespace sable {

void make_tap_major(const torch::Tensor &weight) {
    TORCH_CHECK(weight.dim() == 3, "make_tap_major: weight must be [out, in, k]");
    torch::NoGradGuard no_grad;
    const torch::Tensor taps = weight.permute({2, 0, 1}).contiguous(); // [k, out, in]
    share_weight(weight, taps.permute({1, 2, 0}));
}

void share_weight(const torch::Tensor &weight, const torch::Tensor &prepared) {
    if (!weight.defined() || weight.sizes() != prepared.sizes() || weight.scalar_type() != prepared.scalar_type())
        throw std::invalid_argument("shared weight does not match its prepared copy");
    weight.set_data(prepared);
}

} // namespace sable
