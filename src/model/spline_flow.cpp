#include "model/spline_flow.h"

#include "model/blocks.h"

namespace sable {

namespace {

// The spline covers [−5, 5] with 10 bins; beyond it the map is the identity.
constexpr double kTailBound = 5.0;
constexpr int64_t kBins = 10;
constexpr float kMinBin = 0.001f;        // smallest bin width and height
constexpr float kBinShare = 0.99f;       // 1 − kMinBin · kBins, left for softmax
constexpr float kMinDerivative = 0.001f; // floor of the knot derivatives
// softplus⁻¹(1 − kMinDerivative) = log(e^0.999 − 1) in single precision: the
// end knots get derivative exactly 1, matching the identity tails.
constexpr float kEndDerivative = 0.5397424697875977f;
// √192 in single precision: the spline parameters are scaled by the filter
// width the projection reads from.
constexpr float kParamScale = 13.856406211853027f;
constexpr float kSearchEps = 1e-6f;

// Bin index per row: how many knots lie at or below the input, minus one.
// The top knot is lifted by kSearchEps on a copy, so an input exactly on it
// counts into the last bin. Below the first knot gives −1, at or above the
// lifted top gives kBins; the caller clamps.
torch::Tensor rqs_searchsorted(const torch::Tensor &bin_locations, const torch::Tensor &inputs) {
    torch::Tensor loc = bin_locations.clone();
    loc.select(-1, loc.size(-1) - 1).add_(kSearchEps);
    return torch::ge(inputs.unsqueeze(-1), loc).sum(-1, false, torch::kLong) - 1;
}

// Knots from unnormalised bin sizes [M, kBins]: softmax with a floor, summed
// into kBins + 1 knots on [−5, 5] with exact end points. Returns the knots and
// the bin sizes recomputed from them, so sizes and knots agree exactly.
std::pair<torch::Tensor, torch::Tensor> knots(const torch::Tensor &unnormalised) {
    namespace F = torch::nn::functional;
    torch::Tensor sizes = torch::softmax(unnormalised, -1) * kBinShare + kMinBin;
    torch::Tensor cum = torch::cumsum(sizes, -1);
    cum = F::pad(cum, F::PadFuncOptions({1, 0}).mode(torch::kConstant).value(0));
    cum = cum * (2 * kTailBound) + (-kTailBound);
    cum.select(-1, 0).fill_(-kTailBound);
    cum.select(-1, kBins).fill_(kTailBound);
    sizes = cum.slice(-1, 1, kBins + 1) - cum.slice(-1, 0, kBins);
    return {cum, sizes};
}

torch::Tensor at_bin(const torch::Tensor &table, const torch::Tensor &index) {
    return table.gather(-1, index).squeeze(-1);
}

// The monotone rational-quadratic spline on [−5, 5] for M elements, each with
// its own row of parameters.
torch::Tensor spline(const torch::Tensor &xi, const torch::Tensor &uw, const torch::Tensor &uh,
                     torch::Tensor ud, bool reverse) {
    ud.select(-1, 0).fill_(kEndDerivative);
    ud.select(-1, kBins).fill_(kEndDerivative);
    auto [cw, w] = knots(uw);
    auto [ch, hgt] = knots(uh);
    const torch::Tensor d = torch::softplus(ud, 1, 20) + kMinDerivative;

    const torch::Tensor b =
        rqs_searchsorted(reverse ? ch : cw, xi).unsqueeze(-1).clamp(0, kBins - 1);
    const torch::Tensor in_cw = at_bin(cw, b);
    const torch::Tensor in_bw = at_bin(w, b);
    const torch::Tensor in_ch = at_bin(ch, b);
    const torch::Tensor in_h = at_bin(hgt, b);
    const torch::Tensor in_delta = at_bin(hgt / w, b);
    const torch::Tensor in_d = at_bin(d, b);
    const torch::Tensor in_d1 = at_bin(d.slice(-1, 1, kBins + 1), b);

    const torch::Tensor s = in_d + in_d1 - 2 * in_delta;
    if (reverse) {
        const torch::Tensor u = xi - in_ch;
        const torch::Tensor a = u * s + in_h * (in_delta - in_d);
        const torch::Tensor bq = in_h * in_d - u * s;
        const torch::Tensor c = -in_delta * u;
        // Rounding can push the discriminant slightly below zero near knots.
        const torch::Tensor disc = torch::clamp_min(bq * bq - 4 * a * c, 0);
        // This form of the quadratic root does not cancel when a is small.
        const torch::Tensor root = (2 * c) / (-bq - torch::sqrt(disc));
        return root * in_bw + in_cw;
    }
    const torch::Tensor theta = (xi - in_cw) / in_bw;
    const torch::Tensor t = theta * (1 - theta);
    return in_ch + in_h * (in_delta * theta * theta + in_d * t) / (in_delta + s * t);
}

} // namespace

namespace detail {
torch::Tensor rqs_searchsorted_for_test(const torch::Tensor &bin_locations,
                                        const torch::Tensor &inputs) {
    return rqs_searchsorted(bin_locations, inputs);
}
} // namespace detail

ConvFlowImpl::ConvFlowImpl(int in_channels, int filter_channels, int kernel_size, int n_layers,
                           int num_bins_)
    : num_bins(num_bins_), half(in_channels / 2) {
    pre = register_module("pre", torch::nn::Conv1d(conv1d_options(half, filter_channels, 1)));
    convs = register_module("convs", DDSConv(filter_channels, kernel_size, n_layers));
    proj = register_module(
        "proj", torch::nn::Conv1d(conv1d_options(filter_channels, half * (3 * num_bins - 1), 1)));
    // An untrained flow starts as the identity-like uniform spline.
    torch::NoGradGuard no_grad;
    torch::nn::init::zeros_(proj->weight);
    torch::nn::init::zeros_(proj->bias);
}

torch::Tensor ConvFlowImpl::forward(torch::Tensor x, torch::Tensor x_mask, bool reverse,
                                    torch::Tensor g) {
    const std::vector<torch::Tensor> halves = torch::chunk(x, 2, 1);
    const torch::Tensor &x0 = halves[0];
    const torch::Tensor &x1 = halves[1];

    torch::Tensor h = pre->forward(x0);
    h = convs->forward(h, x_mask, g);
    h = proj->forward(h) * x_mask;
    const int64_t B = h.size(0), T = h.size(2), K = num_bins;
    h = h.reshape({B, half, 3 * K - 1, T}).permute({0, 1, 3, 2});

    namespace F = torch::nn::functional;
    const int64_t N = B * half * T;
    const torch::Tensor uw = (h.slice(-1, 0, K) / kParamScale).reshape({N, K});
    const torch::Tensor uh = (h.slice(-1, K, 2 * K) / kParamScale).reshape({N, K});
    const torch::Tensor ud =
        F::pad(h.slice(-1, 2 * K, 3 * K - 1), F::PadFuncOptions({1, 1}).mode(torch::kConstant).value(0))
            .reshape({N, K + 1});

    const torch::Tensor inputs = x1.reshape({N});
    const torch::Tensor inside = torch::logical_and(inputs >= -kTailBound, inputs <= kTailBound);
    // Identity tails: everything starts as the input, the spline overwrites
    // the elements inside the bound.
    torch::Tensor outputs = inputs.clone();
    if (inside.any().item<bool>()) {
        const torch::Tensor xi = inputs.masked_select(inside);
        const torch::Tensor out =
            spline(xi, uw.index({inside}), uh.index({inside}), ud.index({inside}), reverse);
        outputs.masked_scatter_(inside, out);
    }
    const torch::Tensor y1 = outputs.reshape({B, half, T}) * x_mask;
    return torch::cat({x0, y1}, 1) * x_mask;
}

ElementwiseAffineImpl::ElementwiseAffineImpl(int channels) {
    translation = register_parameter("translation", torch::zeros({channels, 1}));
    log_scale = register_parameter("log_scale", torch::zeros({channels, 1}));
}

torch::Tensor ElementwiseAffineImpl::reverse(const torch::Tensor &z, const torch::Tensor &x_mask) {
    return (z - translation) * torch::exp(-log_scale) * x_mask;
}

} // namespace sable
