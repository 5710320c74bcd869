#include "model/fast_flow.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sable {

namespace {

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("fast_flow: " + what);
}

// The gate, tanh(a) * sigmoid(b), on 8 lanes at a time. Scalar tanh and exp
// from libm cost about as much per layer as a quarter of the convolution;
// this costs a twentieth of theirs. Both come from one exp:
//   sigmoid(b) = 1 / (1 + e^-b),  tanh(a) = 1 - 2 / (1 + e^2a),
// the latter off by at most an ulp of 1 near a = 0, where the products it
// feeds carry larger rounding errors anyway. exp(x) = 2^n e^r with
// n = round(x / ln 2), |r| <= ln 2 / 2 (ln 2 split in two parts so r is
// exact), and e^r from its degree-7 minimax polynomial (the classic Cephes
// coefficients); relative error below 1e-7 on [-87, 87], to which x is
// clamped so 2^n stays a normal float. NaN passes through.
// GCC vector types: one definition, compiled for AVX2 + FMA and for the
// baseline, chosen once at run time.
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

// x <- exp(x); by reference, as 32-byte vectors are not passed by value
// portably between code built for different targets.
inline __attribute__((always_inline)) void exp8(v8f &x) {
    x = x < -87.f ? v8f{} - 87.f : x;
    x = x > 87.f ? v8f{} + 87.f : x;
    // Adding 1.5 * 2^23 rounds to an integer in the current (nearest) mode.
    const v8f n = (x * 1.44269504088896341f + 12582912.f) - 12582912.f;
    const v8f r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    v8f p = v8f{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const v8f y = p * r * r + r + 1.f;
    const v8i bits = (__builtin_convertvector(n, v8i) + 127) << 23; // 2^n
    x = y * (v8f)bits; // a vector cast keeps the bits
}

// g <- tanh(a) * sigmoid(b), lane by lane.
inline __attribute__((always_inline)) void gate8(const v8f &a, const v8f &b, v8f &g) {
    v8f e2a = 2.f * a, enb = -b;
    exp8(e2a);
    exp8(enb);
    g = (1.f - 2.f / (1.f + e2a)) / (1.f + enb);
}

inline __attribute__((always_inline)) void gate_row_body(const float *a, const float *b, float *d,
                                                          int64_t n) {
    v8f va, vb, g;
    int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        std::memcpy(&va, a + t, sizeof va);
        std::memcpy(&vb, b + t, sizeof vb);
        gate8(va, vb, g);
        std::memcpy(d + t, &g, sizeof g);
    }
    // The tail goes through the same lanes (zero-filled), so every element
    // is computed the same way wherever it sits.
    if (t < n) {
        const size_t bytes = sizeof(float) * size_t(n - t);
        va = v8f{};
        vb = v8f{};
        std::memcpy(&va, a + t, bytes);
        std::memcpy(&vb, b + t, bytes);
        gate8(va, vb, g);
        std::memcpy(d + t, &g, bytes);
    }
}

__attribute__((target("avx2,fma"))) void gate_row_avx2(const float *a, const float *b, float *d,
                                                        int64_t n) {
    gate_row_body(a, b, d, n);
}

void gate_row_base(const float *a, const float *b, float *d, int64_t n) { gate_row_body(a, b, d, n); }

// Even vectorised the gate costs a few exps per element, so a few thousand
// elements already pay for a second thread.
constexpr int64_t kGateGrain = 4096;
// The mask passes are a multiply per element.
constexpr int64_t kMaskGrain = 1 << 15;

int64_t rows_per_task(int64_t grain, int64_t n) { return std::max<int64_t>(1, grain / std::max<int64_t>(1, n)); }

// acts[c, t] = tanh(h[c, t]) * sigmoid(h[H + c, t]) for t < n.
void gate(const Padded &h, Padded &acts, int64_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const int64_t H = acts.channels();
    at::parallel_for(0, H, rows_per_task(kGateGrain, n), [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            if (avx2) gate_row_avx2(h.row(c), h.row(H + c), acts.row(c), n);
            else gate_row_base(h.row(c), h.row(H + c), acts.row(c), n);
        }
    });
}

// rows[c, t] *= m[t] for t < n; rows points at position 0 of row 0.
void mask_rows(float *rows, int64_t stride, int64_t channels, const float *m, int64_t n) {
    at::parallel_for(0, channels, rows_per_task(kMaskGrain, n), [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            float *d = rows + c * stride;
            for (int64_t t = 0; t < n; ++t) d[t] *= m[t];
        }
    });
}

} // namespace

std::vector<FrameSpan> stack_spans(const std::vector<int64_t> &radius, int64_t frames, int64_t out_lo,
                                   int64_t out_hi, int64_t x_lo, int64_t x_len) {
    if (out_lo < 0 || out_hi > frames || out_lo >= out_hi)
        throw std::invalid_argument("wavenet: the wanted frames lie outside the sequence");
    std::vector<FrameSpan> spans(radius.size() + 1, {out_lo, out_hi});
    int64_t reach = 0;
    for (size_t i = radius.size(); i-- > 0;) {
        reach += radius[i];
        spans[i] = {std::max<int64_t>(0, out_lo - reach), std::min(frames, out_hi + reach)};
    }
    if (x_lo > spans[0].first || x_lo + x_len < spans[0].second)
        throw std::invalid_argument("wavenet: the input does not cover the wanted frames' reach");
    return spans;
}

FastWaveNet::FastWaveNet(const WaveNetParams &params) {
    require(!params.layers.empty(), "a stack needs at least one layer");
    const size_t n = params.layers.size();
    for (size_t i = 0; i < n; ++i) {
        const auto &l = params.layers[i];
        require(l.in_weight.defined() && l.in_weight.dim() == 3 && l.in_weight.size(0) % 2 == 0,
                "dilated weight must be [2H, H, k]");
        const int64_t h = l.in_weight.size(1);
        if (i == 0) hidden_ = h;
        const int64_t k = l.in_weight.size(2);
        require(h == hidden_ && l.in_weight.size(0) == 2 * h && k % 2 == 1,
                "dilated weight must be [2H, H, k] with an odd kernel");
        const int64_t radius = l.dilation * (k - 1) / 2;
        require(l.padding == radius, "a layer must keep the sequence length");
        const bool last = i + 1 == n;
        const int64_t rs_rows = last ? h : 2 * h;
        require(l.res_skip_weight.defined() && l.res_skip_bias.defined() &&
                    l.res_skip_weight.sizes() == torch::IntArrayRef({rs_rows, h, 1}) &&
                    l.res_skip_bias.sizes() == torch::IntArrayRef({rs_rows}),
                "1x1 weight must be [2H, H, 1] ([H, H, 1] for the last layer)");
        radius_.push_back(radius);
        margin_ = std::max(margin_, radius);
        in_.push_back(TapConv1d::conv(l.in_weight, l.in_bias, l.padding, l.dilation, {}));
        TapConv1d::Epilogue add;
        add.accumulate = true;
        // A contiguous [rows, H, 1] slice is already the [1, rows, H] tap
        // matrix, so these share the parameters' storage.
        const torch::Tensor w = l.res_skip_weight.contiguous(), b = l.res_skip_bias.contiguous();
        if (last) {
            skip_.push_back(TapConv1d::conv(w, b, 0, 1, add));
        } else {
            res_.push_back(TapConv1d::conv(w.narrow(0, 0, h), b.narrow(0, 0, h), 0, 1, add));
            skip_.push_back(TapConv1d::conv(w.narrow(0, h, h), b.narrow(0, h, h), 0, 1, add));
        }
    }
}

void FastWaveNet::share_weights(const WaveNetParams &params) const {
    require(params.layers.size() == in_.size(), "parameters of another stack");
    for (size_t i = 0; i < in_.size(); ++i) {
        const torch::Tensor &weight = params.layers[i].in_weight;
        const torch::Tensor view = in_[i].weight_view();
        require(weight.defined() && weight.sizes() == view.sizes() &&
                    weight.scalar_type() == view.scalar_type(),
                "shared weight does not match its prepared copy");
        // set_data keeps the tensor's identity (a registered parameter stays
        // registered) and only swaps what it points at.
        weight.set_data(view);
    }
}

torch::Tensor FastWaveNet::forward(const torch::Tensor &x, const torch::Tensor &mask) const {
    require(x.dim() == 3 && x.size(1) == hidden_ && x.size(2) >= 1,
            "input must be [B, " + std::to_string(hidden_) + ", T]");
    return forward_range(x, mask, 0, x.size(2), 0, x.size(2));
}

torch::Tensor FastWaveNet::forward_range(const torch::Tensor &x, const torch::Tensor &mask,
                                         int64_t x_lo, int64_t frames, int64_t out_lo,
                                         int64_t out_hi) const {
    require(x.dim() == 3 && x.size(1) == hidden_ && mask.dim() == 3 && mask.size(1) == 1 &&
                mask.size(0) == x.size(0) && mask.size(2) == x.size(2),
            "input must be [B, " + std::to_string(hidden_) + ", n] and the mask [B, 1, n]");
    if (x.size(0) == 1) return range_row(x, mask, x_lo, frames, out_lo, out_hi);
    std::vector<torch::Tensor> rows;
    for (int64_t b = 0; b < x.size(0); ++b)
        rows.push_back(range_row(x.narrow(0, b, 1), mask.narrow(0, b, 1), x_lo, frames, out_lo, out_hi));
    return torch::cat(rows, 0);
}

torch::Tensor FastWaveNet::range_row(const torch::Tensor &x_in, const torch::Tensor &x_mask,
                                     int64_t x_lo, int64_t frames, int64_t out_lo,
                                     int64_t out_hi) const {
    const int64_t n_layers = int64_t(in_.size());
    const std::vector<FrameSpan> spans = stack_spans(radius_, frames, out_lo, out_hi, x_lo, x_in.size(2));
    const auto [first_lo, first_hi] = spans[0];

    // The residual stream holds the frames [first_lo, first_hi); its zero
    // margins are the padding at the sequence's true ends. Layer i rewrites
    // only the frames later layers still read, and every read of layer i + 1
    // stays inside those or on a margin, so stale frames are never read.
    Padded x = Padded::from(x_in.narrow(2, first_lo - x_lo, first_hi - first_lo), margin_);
    const torch::Tensor mask_t = x_mask.reshape({-1}).to(torch::kFloat).contiguous();
    const float *mask = mask_t.data_ptr<float>(); // frame x_lo first
    const bool all_ones = bool(mask_t.narrow(0, first_lo - x_lo, first_hi - first_lo).eq(1.f).all().item<bool>());

    const auto [h_lo, h_hi] = spans[1]; // the widest run after layer 0
    const int64_t width = h_hi - h_lo;
    Padded h = Padded::zeros(2 * hidden_, width, 0);
    Padded acts = Padded::zeros(hidden_, width, 0);
    Padded out = Padded::zeros(hidden_, out_hi - out_lo, 0);
    for (int64_t i = 0; i < n_layers; ++i) {
        const auto [k_lo, k_hi] = spans[size_t(i) + 1];
        in_[size_t(i)].run_range(x, first_lo, h, k_lo, k_lo, k_hi);
        gate(h, acts, k_hi - k_lo);
        skip_[size_t(i)].run_range(acts, k_lo, out, out_lo, out_lo, out_hi);
        if (i + 1 < n_layers) {
            res_[size_t(i)].run_range(acts, k_lo, x, first_lo, k_lo, k_hi);
            // Multiplying by a mask of ones is exact, so it is skipped.
            if (!all_ones)
                mask_rows(x.row(0) + (k_lo - first_lo), x.stride(), hidden_, mask + (k_lo - x_lo), k_hi - k_lo);
        }
    }
    if (!all_ones) mask_rows(out.row(0), out.stride(), hidden_, mask + (out_lo - x_lo), out_hi - out_lo);
    return out.storage.unsqueeze(0);
}

PointwiseConv::PointwiseConv(const torch::Tensor &weight, const torch::Tensor &bias)
    : conv_([&] {
          require(weight.defined() && weight.dim() == 3 && weight.size(2) == 1,
                  "pointwise weight must be [out, in, 1]");
          return TapConv1d::conv(weight.contiguous(), bias, 0, 1, {});
      }()) {}

torch::Tensor PointwiseConv::forward(const torch::Tensor &x) const {
    require(x.dim() == 3 && x.size(1) == conv_.in_channels() && x.size(2) >= 1,
            "input must be [B, " + std::to_string(conv_.in_channels()) + ", T]");
    const int64_t t = x.size(2);
    torch::Tensor y = torch::empty({x.size(0), conv_.out_channels(), t});
    for (int64_t b = 0; b < x.size(0); ++b) {
        // Every output is written (bias, then the product), so dst need not
        // be cleared; a contiguous row is read in place.
        Padded src, dst;
        src.storage = x[b].to(torch::kFloat).contiguous();
        src.len = t;
        dst.storage = y[b];
        dst.len = t;
        conv_.run(src, dst);
    }
    return y;
}

} // namespace sable
