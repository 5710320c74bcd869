#include "model/kernels/winograd_conv.h"

#include "model/kernels/parallel.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sable {

namespace {

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("winograd_conv: " + what);
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Output rows of one task's products, and the tiles (columns) a task starts
// from before the span is split further to give a 16-core pool enough tasks.
constexpr int64_t kTaskRows = 256;
constexpr int64_t kTaskTiles = 128;
constexpr int64_t kMinTaskTiles = 16;
constexpr int64_t kWantTasks = 128;
// Columns of the taps (out x in) per task of the filter transform.
constexpr int64_t kFilterCols = 16384;

// The points the polynomials are evaluated at, smallest first: small
// integers and their reciprocals keep the transforms' entries, and so the
// rounding they add, small.
constexpr double kPoints[] = {0, 1, -1, 2, -2, 0.5, -0.5, 3, -3, 1.0 / 3, -1.0 / 3};

} // namespace

WinogradConv::Matrices WinogradConv::matrices(int64_t m, int64_t k) {
    require(m >= 1 && k >= 1, "tile and kernel must be positive");
    const int64_t alpha = m + k - 1;
    require(alpha - 1 <= int64_t(std::size(kPoints)), "tile too large");
    Matrices mt{m, k, alpha, std::vector<double>(size_t(alpha * alpha)), std::vector<double>(size_t(alpha * k)),
                std::vector<double>(size_t(m * alpha))};
    // The correlation y_t = sum_j g_j x_{t+j} is the transpose of the
    // polynomial product c = g h (h of degree m - 1): Toom-Cook computes
    // c = C [(G g) * (A h)] with A evaluating h at the points (and taking
    // its leading coefficient for the point at infinity) and C
    // interpolating, so y = A^T [(G g) * (C^T x)].
    const int64_t finite = alpha - 1;
    // Coefficients, lowest first, of the product of (x - a_q) over q != skip.
    const auto roots_poly = [&](int64_t skip) {
        std::vector<double> poly{1.0};
        for (int64_t q = 0; q < finite; ++q) {
            if (q == skip) continue;
            std::vector<double> next(poly.size() + 1, 0.0);
            for (size_t i = 0; i < poly.size(); ++i) {
                next[i] -= kPoints[q] * poly[i];
                next[i + 1] += poly[i];
            }
            poly = next;
        }
        return poly;
    };
    for (int64_t p = 0; p < finite; ++p) {
        const double a = kPoints[p];
        double f = 1.0; // product of (a_p - a_q) over q != p: the interpolation's scale
        for (int64_t q = 0; q < finite; ++q)
            if (q != p) f *= a - kPoints[q];
        double power = 1.0;
        for (int64_t j = 0; j < std::max(m, k); ++j, power *= a) {
            if (j < m) mt.at[size_t(j * alpha + p)] = power;
            if (j < k) mt.g[size_t(p * k + j)] = power / f;
        }
        const std::vector<double> poly = roots_poly(p);
        for (size_t i = 0; i < poly.size(); ++i) mt.bt[size_t(p * alpha) + i] = poly[i];
    }
    // The point at infinity: the leading coefficients.
    mt.at[size_t((m - 1) * alpha + finite)] = 1.0;
    mt.g[size_t(finite * k + k - 1)] = 1.0;
    const std::vector<double> all = roots_poly(-1);
    for (size_t i = 0; i < all.size(); ++i) mt.bt[size_t(finite * alpha) + i] = all[i];
    return mt;
}

namespace {

// How a call's outputs are cut into tasks: runs of `blocks` blocks of d m
// consecutive outputs (d tiles, one per phase) by `rows` output channels.
struct Tasks {
    int64_t blocks, rows, runs, row_blocks;
    int64_t count() const { return runs * row_blocks; }
};

Tasks plan_tasks(int64_t out_ch, int64_t len, int64_t d, int64_t m) {
    const int64_t block = d * m;
    const int64_t total = ceil_div(len, block);
    Tasks t;
    t.rows = std::min(out_ch, kTaskRows);
    t.blocks = std::max<int64_t>(1, kTaskTiles / d);
    const auto runs = [&] { return ceil_div(total, t.blocks); };
    while (t.blocks * d > kMinTaskTiles && t.blocks > 1 && ceil_div(out_ch, t.rows) * runs() < kWantTasks)
        t.blocks /= 2;
    while (t.rows > 64 && ceil_div(out_ch, t.rows) * runs() < kWantTasks) t.rows /= 2;
    t.blocks = std::min(t.blocks, total);
    t.runs = runs();
    t.row_blocks = ceil_div(out_ch, t.rows);
    return t;
}

// ---------------------------------------------------------------------------
// The element-wise transforms, written as loops over a tile's columns that
// the compiler turns into vector code; each is built for AVX-512, for AVX2 +
// FMA and for the baseline, chosen once at run time. M and K are fixed per
// instance so that the loops over the tile's points unroll.

#define SABLE_INLINE inline __attribute__((always_inline))

// The input transform of one task: for every input channel and phase r,
// the phase's inputs are gathered into a dense row S (zero past what may be
// read, leaky ReLU applied when asked), split into the M streams P_s[c] =
// S[M c + s], and V_p[i][r nb + c] = sum_q BT[p][q] P_{q mod M}[c + q div M].
template <int M, int K>
SABLE_INLINE void input_body(const float *bt, const float *in, int64_t in_stride, int64_t in_ch, int64_t readable,
                             int64_t d, int64_t t0, int64_t nb, bool leaky, float slope, float *v, float *work) {
    constexpr int A = M + K - 1;
    constexpr int64_t kReach = (A - 1) / M + 1; // extra columns a stream needs
    const int64_t cols = d * nb, np = nb + kReach;
    float *s = work, *streams = work + M * np;
    float b[A * A];
    for (int i = 0; i < A * A; ++i) b[i] = bt[i];
    for (int64_t i = 0; i < in_ch; ++i) {
        const float *row = in + i * in_stride;
        for (int64_t r = 0; r < d; ++r) {
            const int64_t first = t0 + r;
            const int64_t have = std::clamp<int64_t>(readable > first ? ceil_div(readable - first, d) : 0, 0, M * np);
            const float *x = row + first;
            if (leaky)
                for (int64_t u = 0; u < have; ++u) {
                    const float val = x[u * d];
                    const float scaled = val * slope;
                    s[u] = val >= 0.f ? val : scaled;
                }
            else if (d == 1)
                std::memcpy(s, x, size_t(have) * sizeof(float));
            else
                for (int64_t u = 0; u < have; ++u) s[u] = x[u * d];
            std::fill(s + have, s + M * np, 0.f);
            for (int64_t c = 0; c < np; ++c)
                for (int q = 0; q < M; ++q) streams[q * np + c] = s[c * M + q];
            for (int p = 0; p < A; ++p) {
                float *vp = v + (p * in_ch + i) * cols + r * nb;
                for (int64_t c = 0; c < nb; ++c) {
                    float acc = 0.f;
                    for (int q = 0; q < A; ++q) acc += b[p * A + q] * streams[(q % M) * np + c + q / M];
                    vp[c] = acc;
                }
            }
        }
    }
}

// The output transform of one task: for rows [0, rows) of the products
// (output channels o0 + row), y_j = bias + sum_p AT[j][p] M_p, finished and
// written to the outputs t0 + r + d (M c + j) below len.
template <int M, int K>
SABLE_INLINE void output_body(const float *at, const float *prod, int64_t rows, int64_t cols, int64_t nb,
                              int64_t d, int64_t t0, int64_t len, const float *bias, ConvEpilogue fin, float *dst,
                              int64_t dst_stride, float *work) {
    constexpr int A = M + K - 1;
    float a[M * A];
    for (int i = 0; i < M * A; ++i) a[i] = at[i];
    float *y = work; // [nb][M], the phase's outputs in order
    const int64_t plane = rows * cols;
    for (int64_t o = 0; o < rows; ++o) {
        const float bo = bias[o];
        float *out = dst + o * dst_stride;
        for (int64_t r = 0; r < d; ++r) {
            const float *mp = prod + o * cols + r * nb;
            for (int64_t c = 0; c < nb; ++c) {
                float acc[M];
                for (int j = 0; j < M; ++j) acc[j] = bo;
                for (int p = 0; p < A; ++p) {
                    const float mv = mp[p * plane + c];
                    for (int j = 0; j < M; ++j) acc[j] += a[j * A + p] * mv;
                }
                for (int j = 0; j < M; ++j) y[c * M + j] = acc[j];
            }
            const int64_t first = t0 + r;
            const int64_t n = std::clamp<int64_t>(len > first ? ceil_div(len - first, d) : 0, 0, M * nb);
            float *o_row = out + first;
            if (fin.leaky)
                for (int64_t w = 0; w < n; ++w) {
                    const float val = y[w], scaled = val * fin.slope;
                    y[w] = val >= 0.f ? val : scaled;
                }
            if (fin.accumulate)
                for (int64_t w = 0; w < n; ++w) o_row[w * d] += y[w];
            else if (d == 1)
                std::memcpy(o_row, y, size_t(n) * sizeof(float));
            else
                for (int64_t w = 0; w < n; ++w) o_row[w * d] = y[w];
        }
    }
}

#define SABLE_INPUT_ARGS                                                                                       \
    const float *bt, const float *in, int64_t in_stride, int64_t in_ch, int64_t readable, int64_t d, int64_t t0, \
        int64_t nb, bool leaky, float slope, float *v, float *work
#define SABLE_INPUT_CALL bt, in, in_stride, in_ch, readable, d, t0, nb, leaky, slope, v, work
#define SABLE_OUTPUT_ARGS                                                                                      \
    const float *at, const float *prod, int64_t rows, int64_t cols, int64_t nb, int64_t d, int64_t t0,          \
        int64_t len, const float *bias, ConvEpilogue fin, float *dst, int64_t dst_stride, float *work
#define SABLE_OUTPUT_CALL at, prod, rows, cols, nb, d, t0, len, bias, fin, dst, dst_stride, work

template <int M, int K> __attribute__((target("avx512f,avx512vl,avx2,fma"))) void input_avx512(SABLE_INPUT_ARGS) {
    input_body<M, K>(SABLE_INPUT_CALL);
}
template <int M, int K> __attribute__((target("avx2,fma"))) void input_avx2(SABLE_INPUT_ARGS) {
    input_body<M, K>(SABLE_INPUT_CALL);
}
template <int M, int K> void input_base(SABLE_INPUT_ARGS) { input_body<M, K>(SABLE_INPUT_CALL); }
template <int M, int K> __attribute__((target("avx512f,avx512vl,avx2,fma"))) void output_avx512(SABLE_OUTPUT_ARGS) {
    output_body<M, K>(SABLE_OUTPUT_CALL);
}
template <int M, int K> __attribute__((target("avx2,fma"))) void output_avx2(SABLE_OUTPUT_ARGS) {
    output_body<M, K>(SABLE_OUTPUT_CALL);
}
template <int M, int K> void output_base(SABLE_OUTPUT_ARGS) { output_body<M, K>(SABLE_OUTPUT_CALL); }

template <int M, int K> void input_transform(SABLE_INPUT_ARGS) {
    switch (cpu_isa()) {
    case Isa::avx512: return input_avx512<M, K>(SABLE_INPUT_CALL);
    case Isa::avx2: return input_avx2<M, K>(SABLE_INPUT_CALL);
    default: return input_base<M, K>(SABLE_INPUT_CALL);
    }
}

template <int M, int K> void output_transform(SABLE_OUTPUT_ARGS) {
    switch (cpu_isa()) {
    case Isa::avx512: return output_avx512<M, K>(SABLE_OUTPUT_CALL);
    case Isa::avx2: return output_avx2<M, K>(SABLE_OUTPUT_CALL);
    default: return output_base<M, K>(SABLE_OUTPUT_CALL);
    }
}

// The tile sizes built for a kernel of 3.
using InputFn = void (*)(SABLE_INPUT_ARGS);
using OutputFn = void (*)(SABLE_OUTPUT_ARGS);
struct Kernels {
    InputFn input;
    OutputFn output;
};
Kernels kernels_for(int64_t m, int64_t k) {
    if (k == 3) switch (m) {
        case 2: return {input_transform<2, 3>, output_transform<2, 3>};
        case 4: return {input_transform<4, 3>, output_transform<4, 3>};
        case 6: return {input_transform<6, 3>, output_transform<6, 3>};
        default: break;
        }
    return {nullptr, nullptr};
}

// U_p[e] = sum_j G[p][j] taps[j][e] over the taps' elements e in [e0, e1).
SABLE_ROW_CLONES void filter_rows(const float *g, int64_t alpha, int64_t k, const float *taps, int64_t mix,
                                  int64_t e0, int64_t e1, float *u) {
    for (int64_t p = 0; p < alpha; ++p) {
        float *up = u + p * mix;
        for (int64_t e = e0; e < e1; ++e) up[e] = 0.f;
        for (int64_t j = 0; j < k; ++j) {
            const float gj = g[p * k + j];
            if (gj == 0.f) continue;
            const float *tj = taps + j * mix;
            for (int64_t e = e0; e < e1; ++e) up[e] += gj * tj[e];
        }
    }
}

} // namespace

WinogradConv::WinogradConv(const torch::Tensor &taps, int64_t dilation, int64_t tile) {
    require(taps.dim() == 3 && taps.scalar_type() == torch::kFloat && taps.is_contiguous(),
            "taps must be a contiguous float [k, out, in] tensor");
    require(dilation >= 1, "bad dilation");
    k_ = taps.size(0);
    out_ = taps.size(1);
    in_ = taps.size(2);
    require(out_ >= 1 && in_ >= 1 && k_ >= 1, "empty taps");
    require(kernels_for(tile, k_).input != nullptr, "no transform built for this tile and kernel");
    taps_ = taps;
    d_ = dilation;
    m_ = tile;
    alpha_ = m_ + k_ - 1;
    const Matrices mt = matrices(m_, k_);
    bt_.assign(mt.bt.begin(), mt.bt.end());
    g_.assign(mt.g.begin(), mt.g.end());
    at_.assign(mt.at.begin(), mt.at.end());
}

bool WinogradConv::pays(int64_t len) const {
    if (len <= 0) return false;
    const Tasks t = plan_tasks(out_, len, d_, m_);
    const double tiles = double(t.runs) * double(t.blocks) * double(d_);
    const double mix = double(out_) * double(in_);
    // In multiply-adds at the products' rate: the per-point products, the
    // filter transform, and the element-wise transforms, whose gathers and
    // scatters cost about as much as `kTransformMacs` multiply-adds per
    // channel of a tile (measured with bench/conv_bench).
    constexpr double kTransformMacs = 64;
    const double products = double(alpha_) * mix * tiles;
    const double filters = double(alpha_) * double(k_) * mix;
    const double transforms = kTransformMacs * (double(in_) * double(t.row_blocks) + double(out_)) * tiles;
    const double direct = double(k_) * mix * double(len);
    return products + filters + transforms < direct;
}

void WinogradConv::run(const float *in, int64_t in_stride, int64_t len, const float *bias, ConvEpilogue fin,
                       float *dst, int64_t dst_stride, bool input_leaky, float input_slope) const {
    if (len <= 0) return;
    const Kernels kern = kernels_for(m_, k_);
    const int64_t m = m_, alpha = alpha_, d = d_, in_ch = in_, out_ch = out_, k = k_;
    const int64_t mix = out_ch * in_ch;
    const Tasks tasks = plan_tasks(out_ch, len, d, m);
    const int64_t readable = len + d * (k - 1);
    const float *taps = taps_.data_ptr<float>();
    float *u = thread_scratch(alpha * mix, kWinogradFilters);
    const float *g = g_.data(), *bt = bt_.data(), *at = at_.data();

    std::vector<Phase> phases;
    phases.push_back({ceil_div(mix, kFilterCols), [=](int64_t task) {
                          const int64_t e0 = task * kFilterCols;
                          filter_rows(g, alpha, k, taps, mix, e0, std::min(mix, e0 + kFilterCols), u);
                      }});
    phases.push_back({tasks.count(), [=](int64_t task) {
                          const int64_t run = task / tasks.row_blocks;
                          const int64_t o0 = (task % tasks.row_blocks) * tasks.rows;
                          const int64_t rows = std::min(tasks.rows, out_ch - o0);
                          const int64_t t0 = run * tasks.blocks * d * m;
                          const int64_t nb = std::min(tasks.blocks, ceil_div(len - t0, d * m));
                          const int64_t cols = d * nb;
                          const int64_t np = nb + (alpha - 1) / m + 1;
                          float *v = thread_scratch(alpha * in_ch * cols, kWinogradInput);
                          float *prod = thread_scratch(alpha * rows * cols, kWinogradProducts);
                          float *work = thread_scratch(std::max(2 * m * np, m * nb), kWinogradWork);
                          kern.input(bt, in, in_stride, in_ch, readable, d, t0, nb, input_leaky, input_slope, v,
                                     work);
                          for (int64_t p = 0; p < alpha; ++p)
                              sgemm(rows, cols, in_ch, u + p * mix + o0 * in_ch, in_ch, v + p * in_ch * cols, cols,
                                    false, 0.f, prod + p * rows * cols, cols);
                          kern.output(at, prod, rows, cols, nb, d, t0, len, bias + o0, fin, dst + o0 * dst_stride,
                                      dst_stride, work);
                      }});
    run_phases(phases, at::get_num_threads());
}

} // namespace sable
