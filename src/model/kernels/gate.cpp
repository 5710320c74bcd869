#include "model/kernels/gate.h"
#include "model/kernels/parallel.h"


#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sable {
namespace {

// The gate, tanh(a) * sigmoid(b), on 8 lanes at a time: scalar tanh and exp
// from libm cost a large share of each layer next to its convolution (the
// figures are in bench/RESULTS.md). Both come from one exp:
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

} // namespace

void gate(const Padded &h, Padded &acts, int64_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const int64_t H = acts.channels();
    parallel_range(0, H, rows_per_task(kGateGrain, n), [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            if (avx2) gate_row_avx2(h.row(c), h.row(H + c), acts.row(c), n);
            else gate_row_base(h.row(c), h.row(H + c), acts.row(c), n);
        }
    });
}

void mask_rows(float *rows, int64_t stride, int64_t channels, const float *m, int64_t n) {
    parallel_range(0, channels, rows_per_task(kMaskGrain, n), [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            float *d = rows + c * stride;
            for (int64_t t = 0; t < n; ++t) d[t] *= m[t];
        }
    });
}

} // namespace sable
