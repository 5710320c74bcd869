#include "model/spline_flow.h"

#include "model/blocks.h"
#include "model/kernels/row_conv.h"

#include <cmath>
#include <vector>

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

// The spline of one element, the same float operations as spline() above in
// the same order. pw and ph are the softmax rows of the scaled widths and
// heights (libtorch's softmax, as spline() takes them), slopes the bins - 1
// interior knot slopes as projected.
float spline_one(float x, const float *pw, const float *ph, const float *slopes, int64_t bins, bool reverse) {
    if (!(x >= -float(kTailBound) && x <= float(kTailBound))) return x;
    constexpr int64_t kMaxBins = 64;
    float cw[kMaxBins + 1], w[kMaxBins], ch[kMaxBins + 1], hgt[kMaxBins], d[kMaxBins + 1];
    // Floored sizes, cumulated in double as libtorch's cumsum does, onto
    // [-5, 5] with exact end points; sizes from the rounded knots.
    auto knots = [&](const float *prob, float *cum, float *sizes) {
        double acc = 0;
        cum[0] = -float(kTailBound);
        for (int64_t i = 0; i < bins; ++i) {
            acc += double(prob[i] * kBinShare + kMinBin);
            cum[i + 1] = float(acc) * float(2 * kTailBound) + float(-kTailBound);
        }
        cum[bins] = float(kTailBound);
        for (int64_t i = 0; i < bins; ++i) sizes[i] = cum[i + 1] - cum[i];
    };
    knots(pw, cw, w);
    knots(ph, ch, hgt);
    for (int64_t i = 0; i <= bins; ++i) {
        const float u = i == 0 || i == bins ? kEndDerivative : slopes[i - 1];
        d[i] = (u > 20.f ? u : std::log1p(std::exp(u))) + kMinDerivative;
    }

    // As rqs_searchsorted: knots at or below x, the top one lifted.
    const float *loc = reverse ? ch : cw;
    int64_t b = -1;
    for (int64_t i = 0; i <= bins; ++i) b += x >= (i == bins ? loc[i] + kSearchEps : loc[i]);
    b = std::clamp<int64_t>(b, 0, bins - 1);

    const float in_cw = cw[b], in_bw = w[b], in_ch = ch[b], in_h = hgt[b];
    const float in_delta = hgt[b] / w[b], in_d = d[b], in_d1 = d[b + 1];
    const float s = in_d + in_d1 - 2 * in_delta;
    if (reverse) {
        const float u = x - in_ch;
        const float a = u * s + in_h * (in_delta - in_d);
        const float bq = in_h * in_d - u * s;
        const float c = -in_delta * u;
        const float disc = std::max(bq * bq - 4 * a * c, 0.f);
        const float root = (2 * c) / (-bq - std::sqrt(disc));
        return root * in_bw + in_cw;
    }
    const float theta = (x - in_cw) / in_bw;
    const float t = theta * (1 - theta);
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

torch::Tensor ConvFlowImpl::forward_rows(const torch::Tensor &x, const torch::Tensor &g, bool reverse) {
    TORCH_CHECK(half == 1 && x.dim() == 2 && x.size(0) == 2 && x.is_contiguous() &&
                    x.scalar_type() == torch::kFloat,
                "ConvFlow rows: x must be a contiguous float32 [2, L]");
    TORCH_CHECK(num_bins >= 1 && num_bins <= 64, "ConvFlow rows: 1 to 64 bins");
    const int64_t len = x.size(1), f = pre->weight.size(0), np = 3 * int64_t(num_bins) - 1;
    const float *x0 = x.data_ptr<float>(), *x1 = x0 + len;
    const float *prew = pre->weight.data_ptr<float>(), *preb = pre->bias.data_ptr<float>();
    torch::Tensor h = torch::empty({len, f}, x.options());
    float *hp = h.data_ptr<float>();
    for (int64_t t = 0; t < len; ++t)
        for (int64_t c = 0; c < f; ++c) hp[t * f + c] = x0[t] * prew[c] + preb[c];
    h = convs->forward_rows(h, g);

    const RowConv pj(proj->weight, proj->bias);
    torch::Tensor params = torch::empty({len, np}, x.options());
    run_conv(pj, h.data_ptr<float>(), f, len, params.data_ptr<float>(), np);
    // The softmax rows by libtorch's own kernel, row by row as spline()
    // gets them, so the knots round as there.
    const int64_t k = num_bins;
    const torch::Tensor pw = torch::softmax(params.narrow(1, 0, k) / kParamScale, 1);
    const torch::Tensor ph = torch::softmax(params.narrow(1, k, k) / kParamScale, 1);
    const float *pwp = pw.data_ptr<float>(), *php = ph.data_ptr<float>(), *pp = params.data_ptr<float>();
    torch::Tensor y = torch::empty_like(x);
    float *yp = y.data_ptr<float>();
    std::copy(x0, x0 + len, yp);
    for_row_blocks(len, 1, 300, [&](int64_t, int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t)
            yp[len + t] = spline_one(x1[t], pwp + t * k, php + t * k, pp + t * np + 2 * k, k, reverse);
    });
    return y;
}

torch::Tensor ConvFlowImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask, bool reverse,
                                    const torch::Tensor &g) {
    const std::vector<int64_t> lengths = half == 1 && x.dim() == 3 && x.size(1) == 2 && (!g.defined() || g.dim() == 3)
                                             ? row_path_lengths(x, x_mask)
                                             : std::vector<int64_t>();
    if (lengths.empty()) return forward_plain(x, x_mask, reverse, g);
    torch::Tensor out = torch::zeros_like(x, torch::MemoryFormat::Contiguous);
    for (int64_t b = 0; b < x.size(0); ++b) {
        const int64_t len = lengths[size_t(b)];
        if (len == 0) continue;
        const torch::Tensor xb = x[b].narrow(1, 0, len).contiguous();
        const torch::Tensor gb = g.defined() ? g[b].narrow(1, 0, len).t().contiguous() : torch::Tensor();
        out[b].narrow(1, 0, len).copy_(forward_rows(xb, gb, reverse));
    }
    return out;
}

torch::Tensor ConvFlowImpl::forward_plain(const torch::Tensor &x, const torch::Tensor &x_mask, bool reverse,
                                          const torch::Tensor &g) {
    const std::vector<torch::Tensor> halves = torch::chunk(x, 2, 1);
    const torch::Tensor &x0 = halves[0];
    const torch::Tensor &x1 = halves[1];

    torch::Tensor h = pre->forward(x0);
    h = convs->forward_plain(h, x_mask, g);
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
