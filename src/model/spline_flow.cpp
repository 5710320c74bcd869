#include "model/spline_flow.h"

#include "model/blocks.h"
#include "model/kernels/fast_path.h"
#include "model/kernels/row_conv.h"

#include <cmath>
#include <vector>

namespace sable {

namespace {

// The spline covers [−5, 5] with 10 bins; beyond it the map is the identity.
constexpr double kTailBound = 5.0;
constexpr int64_t kMaxBins = 64;         // the most a flow may have: its knots live on the stack
constexpr float kMinBin = 0.001f;        // smallest bin width and height
constexpr float kMinDerivative = 0.001f; // floor of the knot derivatives
// softplus⁻¹(1 − kMinDerivative) = log(e^0.999 − 1) in single precision: the
// end knots get derivative exactly 1, matching the identity tails.
constexpr float kEndDerivative = 0.5397424697875977f;
// √192 in single precision: the spline parameters are scaled by the filter
// width the projection reads from.
constexpr float kParamScale = 13.856406211853027f;
constexpr float kSearchEps = 1e-6f;

// The spline is written once, as a template over its value type V: one
// float on the fast path, or a tensor holding one element per row of
// parameters on the plain path, where autograd can follow it. A parameter
// source gives column i of a parameter set as a V (the i-th width, height
// or slope of every element). The few operations spelled differently for a
// float and for a tensor are the overloads below; everything else is the
// same float operations in the same order.

float constant_like(float, float value) { return value; }
torch::Tensor constant_like(const torch::Tensor &x, float value) { return torch::full_like(x, value); }

// Knot sums run in double, as libtorch's cumsum accumulates float input.
double widen(float x) { return double(x); }
torch::Tensor widen(const torch::Tensor &x) { return x.to(torch::kDouble); }
float narrow_float(double x) { return float(x); }
torch::Tensor narrow_float(const torch::Tensor &x) { return x.to(torch::kFloat); }
double zero_sum(float) { return 0; }
torch::Tensor zero_sum(const torch::Tensor &x) { return torch::zeros_like(x, torch::kDouble); }

float softplus_of(float u) { return u > 20.f ? u : std::log1p(std::exp(u)); }
torch::Tensor softplus_of(const torch::Tensor &u) { return torch::softplus(u, 1, 20); }

float clamp_at_zero(float x) { return std::max(x, 0.f); }
torch::Tensor clamp_at_zero(const torch::Tensor &x) { return torch::clamp_min(x, 0); }
float square_root(float x) { return std::sqrt(x); }
torch::Tensor square_root(const torch::Tensor &x) { return torch::sqrt(x); }

// Bin indices: int64_t for a float, a long tensor for a tensor.
int64_t no_bin(float) { return -1; }
torch::Tensor no_bin(const torch::Tensor &x) { return torch::full_like(x, -1, torch::kLong); }
int64_t at_or_above(float x, float knot) { return x >= knot; }
torch::Tensor at_or_above(const torch::Tensor &x, const torch::Tensor &knot) { return torch::ge(x, knot).to(torch::kLong); }
int64_t clamp_bin(int64_t b, int64_t bins) { return std::clamp<int64_t>(b, 0, bins - 1); }
torch::Tensor clamp_bin(const torch::Tensor &b, int64_t bins) { return b.clamp(0, bins - 1); }
float pick(const float *values, int64_t, int64_t b) { return values[b]; }
torch::Tensor pick(const torch::Tensor *values, int64_t count, const torch::Tensor &b) {
    return torch::stack(at::TensorList(values, size_t(count)), -1).gather(-1, b.unsqueeze(-1)).squeeze(-1);
}

// Bin index of x among the knots loc[0 .. bins]: how many lie at or below
// it, minus one. The top knot is lifted by kSearchEps, so an input exactly
// on it counts into the last bin. Below the first knot gives -1, at or above
// the lifted top gives bins; the caller clamps.
template <class V> auto bin_index(const V &x, const V *loc, int64_t bins) {
    auto b = no_bin(x);
    for (int64_t i = 0; i <= bins; ++i) b = b + at_or_above(x, i == bins ? loc[i] + kSearchEps : loc[i]);
    return b;
}

// Knots from the softmax rows of the bin sizes: each size floored, summed
// onto [-5, 5] with exact end points; the sizes are then recomputed from
// the rounded knots, so sizes and knots agree exactly.
template <class V, class Column> void knots(const V &x, const Column &prob, int64_t bins, V *cum, V *sizes) {
    // What the floors leave of the interval is shared out by the softmax.
    const float share = 1.f - kMinBin * float(bins);
    auto sum = zero_sum(x);
    cum[0] = constant_like(x, -float(kTailBound));
    for (int64_t i = 0; i < bins; ++i) {
        sum = sum + widen(prob(i) * share + kMinBin);
        cum[i + 1] = narrow_float(sum) * float(2 * kTailBound) + float(-kTailBound);
    }
    cum[bins] = constant_like(x, float(kTailBound));
    for (int64_t i = 0; i < bins; ++i) sizes[i] = cum[i + 1] - cum[i];
}

// The monotone rational-quadratic spline on [-5, 5] at x, inside the bound
// (the caller keeps the identity tails). width(i) and height(i) are the
// softmax rows of the scaled bin widths and heights, slope(i) the bins - 1
// interior knot slopes as projected; the end knots get derivative 1.
template <class V, class Column>
V rq_spline(const V &x, const Column &width, const Column &height, const Column &slope, int64_t bins,
            bool reverse) {
    V cw[kMaxBins + 1], w[kMaxBins], ch[kMaxBins + 1], hgt[kMaxBins], d[kMaxBins + 1];
    knots(x, width, bins, cw, w);
    knots(x, height, bins, ch, hgt);
    for (int64_t i = 0; i <= bins; ++i)
        d[i] = softplus_of(i == 0 || i == bins ? constant_like(x, kEndDerivative) : slope(i - 1)) + kMinDerivative;

    const auto b = clamp_bin(bin_index(x, reverse ? ch : cw, bins), bins);
    const V in_cw = pick(cw, bins, b), in_bw = pick(w, bins, b), in_ch = pick(ch, bins, b);
    const V in_h = pick(hgt, bins, b), in_delta = in_h / in_bw;
    const V in_d = pick(d, bins, b), in_d1 = pick(d + 1, bins, b);
    const V s = in_d + in_d1 - 2 * in_delta;
    if (reverse) {
        const V u = x - in_ch;
        const V a = u * s + in_h * (in_delta - in_d);
        const V bq = in_h * in_d - u * s;
        const V c = -in_delta * u;
        // Rounding can push the discriminant slightly below zero near knots.
        const V disc = clamp_at_zero(bq * bq - 4 * a * c);
        // This form of the quadratic root does not cancel when a is small.
        const V root = (2 * c) / (-bq - square_root(disc));
        return root * in_bw + in_cw;
    }
    const V theta = (x - in_cw) / in_bw;
    const V t = theta * (1 - theta);
    return in_ch + in_h * (in_delta * theta * theta + in_d * t) / (in_delta + s * t);
}

// The spline of one element with its own parameter rows; identity outside
// the bound.
float spline_one(float x, const float *pw, const float *ph, const float *slopes, int64_t bins, bool reverse) {
    if (!(x >= -float(kTailBound) && x <= float(kTailBound))) return x;
    const auto row = [](const float *p) { return [p](int64_t i) { return p[i]; }; };
    return rq_spline(x, row(pw), row(ph), row(slopes), bins, reverse);
}

// The spline of the elements xi [M], all inside the bound, each with its
// own row of parameters [M, bins] (or [M, bins - 1] slopes).
torch::Tensor spline_columns(const torch::Tensor &xi, const torch::Tensor &pw, const torch::Tensor &ph,
                             const torch::Tensor &slopes, int64_t bins, bool reverse) {
    const auto column = [](const torch::Tensor &p) { return [&p](int64_t i) { return p.select(1, i); }; };
    return rq_spline(xi, column(pw), column(ph), column(slopes), bins, reverse);
}

} // namespace

namespace detail {
torch::Tensor rqs_searchsorted_for_test(const torch::Tensor &bin_locations,
                                        const torch::Tensor &inputs) {
    const int64_t bins = bin_locations.size(-1) - 1;
    TORCH_CHECK(bins >= 1 && bins <= kMaxBins, "bin search: 2 to 65 knots per row");
    torch::Tensor loc[kMaxBins + 1];
    for (int64_t i = 0; i <= bins; ++i) loc[i] = bin_locations.select(-1, i);
    return bin_index(inputs, loc, bins);
}
} // namespace detail

ConvFlowImpl::ConvFlowImpl(int in_channels, int filter_channels, int kernel_size, int n_layers,
                           int num_bins_)
    : num_bins(num_bins_), half(in_channels / 2) {
    TORCH_CHECK(num_bins >= 1 && num_bins <= kMaxBins, "ConvFlow: 1 to 64 bins");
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
    // The softmax rows by libtorch's own kernel, as the plain path takes
    // them, so the knots round as there.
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

void ConvFlowImpl::prepare() {
    convs->prepare();
    prepared = true;
}

torch::Tensor ConvFlowImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask, bool reverse,
                                    const torch::Tensor &g) {
    const std::vector<int64_t> lengths = use_fast_path(prepared) && half == 1 && x.dim() == 3 && x.size(1) == 2 &&
                                                 (!g.defined() || g.dim() == 3)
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

    const int64_t N = B * half * T;
    const torch::Tensor uw = (h.slice(-1, 0, K) / kParamScale).reshape({N, K});
    const torch::Tensor uh = (h.slice(-1, K, 2 * K) / kParamScale).reshape({N, K});
    const torch::Tensor slopes = h.slice(-1, 2 * K, 3 * K - 1).reshape({N, K - 1});

    const torch::Tensor inputs = x1.reshape({N});
    const torch::Tensor inside = torch::logical_and(inputs >= -kTailBound, inputs <= kTailBound);
    // Identity tails: everything starts as the input, the spline overwrites
    // the elements inside the bound.
    torch::Tensor outputs = inputs.clone();
    if (inside.any().item<bool>()) {
        const torch::Tensor out =
            spline_columns(inputs.masked_select(inside), torch::softmax(uw.index({inside}), -1),
                           torch::softmax(uh.index({inside}), -1), slopes.index({inside}), K, reverse);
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
