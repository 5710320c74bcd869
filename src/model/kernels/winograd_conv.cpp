#include "model/kernels/winograd_conv.h"

#include "model/kernels/lanes.h"
#include "model/kernels/parallel.h"
#include "model/kernels/weights.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace sable {

namespace {

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("winograd_conv: " + what);
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Output rows of one task's products, and the floats of transformed inputs
// a task starts from (about a core's L2 cache: the products read them
// alpha times) before the span is split further to give a 16-core pool
// enough tasks.
constexpr int64_t kTaskRows = 512;
constexpr int64_t kTaskInputFloats = 96 * 1024;
constexpr int64_t kMaxTaskTiles = 256;
constexpr int64_t kWantTasks = 128, kWantRowTasks = 32;
// Columns of the taps (out x in) per task of the filter transform: few
// enough that a 64-channel layer's transform still spreads over a 16-core
// pool instead of holding it up on one thread.
constexpr int64_t kFilterCols = 1024;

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

Tasks plan_tasks(int64_t out_ch, int64_t in_ch, int64_t len, int64_t d, int64_t m, int64_t alpha) {
    const int64_t block = d * m;
    const int64_t total = ceil_div(len, block);
    Tasks t;
    t.rows = std::min(out_ch, kTaskRows);
    // Whole vectors of 16 blocks per phase, as the transforms run them,
    // where a phase has that many.
    const int64_t tiles = std::clamp<int64_t>(kTaskInputFloats / (alpha * in_ch), 16, kMaxTaskTiles);
    t.blocks = std::max<int64_t>(1, tiles / d);
    if (t.blocks >= 16) t.blocks = (t.blocks + 8) / 16 * 16;
    const auto runs = [&] { return ceil_div(total, t.blocks); };
    // Shorter runs for more tasks, down to a vector of blocks per phase.
    while (t.blocks > 16 && ceil_div(out_ch, t.rows) * runs() < kWantTasks)
        t.blocks = std::max<int64_t>(16, (t.blocks / 2 + 8) / 16 * 16);
    // Splitting the rows repeats the input transform for each part: only
    // for the few tasks of a short span.
    while (t.rows > 64 && ceil_div(out_ch, t.rows) * runs() < kWantRowTasks) t.rows /= 2;
    t.blocks = std::min(t.blocks, total);
    t.runs = runs();
    t.row_blocks = ceil_div(out_ch, t.rows);
    return t;
}

// ---------------------------------------------------------------------------
// The element-wise transforms, on vectors of 16 tile columns computed in
// pieces of the build's natural width W (see lanes.h); each is built for
// AVX-512, for AVX2 + FMA and for the baseline, chosen once at run time. M
// and K are fixed per instance so that the loops over the tile's points
// unroll.

constexpr int64_t kLane = kVectorLanes;

constexpr bool shuffled(int m) { return m == 2 || m == 4; }

// A task of nb blocks: its tiles' columns in whole vectors, and the inputs
// each phase's tiles read (M nv + A - M of them), rounded up to vectors.
int64_t vector_columns(int64_t nb) { return ceil_div(nb, kLane) * kLane; }
int64_t phase_row_floats(int64_t m, int64_t alpha, int64_t nb) {
    return ceil_div(m * vector_columns(nb) + alpha - m, kLane) * kLane;
}

// The floats of `work` a task's transforms use: the input's M streams (a
// vector longer than nv each), A vectors of a last, partial column block
// and a dense row for each of the d phases; the output's d phases' rows of
// M nv outputs.
int64_t work_floats(int64_t m, int64_t alpha, int64_t d, int64_t nb) {
    const int64_t nv = vector_columns(nb);
    return std::max(m * (nv + kLane) + alpha * kLane + d * phase_row_floats(m, alpha, nb), d * m * nv);
}

// Whether a dilation's phases are split from and joined into contiguous
// rows as vectors: where shuffles are vector instructions (see
// vector_shuffles), else a value at a time costs less.
inline bool joins_phases(int64_t d) { return d > 1 && d <= kMostPhases && vector_shuffles(); }

// phases[r * stride + u] = x[D u + r] for u < n: the D phases of a
// contiguous row as dense rows.
template <int W, int D> SABLE_INLINE void split_row(const float *x, int64_t n, float *phases, int64_t stride) {
    int64_t u = 0;
    for (; u + kLane <= n; u += kLane) {
        lanes_t split[D];
        split_phases<W, D>(x + D * u, split);
        for (int r = 0; r < D; ++r) store_lanes(phases + r * stride + u, split[r]);
    }
    for (; u < n; ++u)
        for (int r = 0; r < D; ++r) phases[r * stride + u] = x[D * u + r];
}
template <int W> SABLE_INLINE void split_row(int64_t d, const float *x, int64_t n, float *phases, int64_t stride) {
    switch (d) {
    case 2: return split_row<W, 2>(x, n, phases, stride);
    case 3: return split_row<W, 3>(x, n, phases, stride);
    case 4: return split_row<W, 4>(x, n, phases, stride);
    default: return split_row<W, 5>(x, n, phases, stride);
    }
}

// The inverse, into a row of outputs: row[D w + r] (<-, or += when
// accumulating) phases[r * stride + w] for w < n.
template <int W, int D>
SABLE_INLINE void join_row(const float *phases, int64_t stride, int64_t n, bool accumulate, float *row) {
    int64_t w = 0;
    for (; w + kLane <= n; w += kLane) {
        lanes_t split[D], joined[D];
        for (int r = 0; r < D; ++r) split[r] = load_lanes(phases + r * stride + w);
        join_phases<W, D>(split, joined);
        for (int j = 0; j < D; ++j) put_lanes<W>(row + D * w + j * kLane, joined[j], accumulate);
    }
    for (; w < n; ++w)
        for (int r = 0; r < D; ++r) {
            float &to = row[D * w + r];
            to = accumulate ? to + phases[r * stride + w] : phases[r * stride + w];
        }
}
template <int W> SABLE_INLINE void join_row(int64_t d, const float *phases, int64_t stride, int64_t n, bool accumulate, float *row) {
    switch (d) {
    case 2: return join_row<W, 2>(phases, stride, n, accumulate, row);
    case 3: return join_row<W, 3>(phases, stride, n, accumulate, row);
    case 4: return join_row<W, 4>(phases, stride, n, accumulate, row);
    default: return join_row<W, 5>(phases, stride, n, accumulate, row);
    }
}

// The input transform of one task: for every input channel and phase r,
// the phase's inputs are split into the M streams P_s[c] = x[r + d (M c +
// s)] (zero past what may be read, leaky ReLU applied when asked), and
// V_p[i][r nb + c] = sum_q BT[p][q] P_{q mod M}[c + q div M].
template <int W, int M, int K>
SABLE_INLINE void input_body(const float *bt, const float *in, int64_t in_stride, int64_t in_ch, int64_t readable,
                             int64_t d, int64_t t0, int64_t nb, bool leaky, float slope, float *v, float *work) {
    using V = vec_t<W>;
    constexpr int A = M + K - 1;
    const int64_t cols = d * nb;
    const int64_t nv = vector_columns(nb);     // columns computed, whole vectors
    const int64_t np = nv + kLane;             // stream length: the reach past nv fits in a vector
    // The tiles of nv columns read M nv + A - M inputs of each phase.
    const int64_t need = M * nv + A - M, row_floats = phase_row_floats(M, A, nb);
    // See work_floats.
    float *streams = work, *vrow = work + M * np, *phase_rows = vrow + A * kLane;
    // Whether every phase's inputs lie inside what may be read.
    const bool inside = t0 + d * need <= readable;
    float b[A * A];
    for (int i = 0; i < A * A; ++i) b[i] = bt[i];
    // The inputs the task reads of a row: rows lie far apart, more of them
    // than the hardware prefetcher follows, so the next rows' are asked for
    // while this one is transformed.
    const int64_t span = std::min<int64_t>(d * (M * nv + A - M), std::max<int64_t>(0, readable - t0));
    const auto prefetch_row = [&](int64_t i) {
        if (i >= in_ch) return;
        const char *p = reinterpret_cast<const char *>(in + i * in_stride + t0);
        for (int64_t byte = 0; byte < span * int64_t(sizeof(float)); byte += 64) __builtin_prefetch(p + byte);
    };
    prefetch_row(0);
    prefetch_row(1);
    for (int64_t i = 0; i < in_ch; ++i) {
        const float *row = in + i * in_stride;
        prefetch_row(i + 2);
        // The phases' inputs as dense rows: a dilated convolution's split
        // from the contiguous stretch they share, as vectors, where it lies
        // inside what may be read.
        if (joins_phases(d) && inside) split_row<W>(d, row + t0, need, phase_rows, row_floats);
        for (int64_t r = 0; r < d; ++r) {
            const int64_t first = t0 + r;
            const float *x = row + first;
            // Else a phase's inputs are read in place when the convolution
            // is dense and the row holds them all, or copied a value at a
            // time (zero past what may be read).
            const float *dense = x;
            if (joins_phases(d) && inside) {
                dense = phase_rows + r * row_floats;
            } else if (d > 1 || !inside) {
                const int64_t have =
                    std::clamp<int64_t>(readable > first ? ceil_div(readable - first, d) : 0, 0, need);
                float *copy = phase_rows + r * row_floats;
                for (int64_t u = 0; u < have; ++u) copy[u] = x[u * d];
                std::fill(copy + have, copy + need, 0.f);
                dense = copy;
            }
            if constexpr (shuffled(M)) {
                for (int64_t c = 0; c < nv; c += W) {
                    V x[M], xs[M];
                    for (int q = 0; q < M; ++q) x[q] = load_as<V>(dense + M * c + q * W);
                    lane_moves::split_vectors<M>(x, xs);
                    for (int q = 0; q < M; ++q) store_as(streams + q * np + c, xs[q]);
                }
            } else {
                for (int64_t c = 0; c < nv; ++c)
                    for (int q = 0; q < M; ++q) streams[q * np + c] = dense[M * c + q];
            }
            // The last vector's tiles reach one column further.
            for (int q = 0; q < A - M; ++q) streams[q * np + nv] = dense[M * nv + q];
            if (leaky)
                for (int q = 0; q < M; ++q)
                    for (int64_t c = 0; c < nv + kLane; c += W)
                        store_as(streams + q * np + c, leaky_as(load_as<V>(streams + q * np + c), slope));
            // Each vector of tiles: its A stream vectors loaded once, the A
            // transformed rows written straight into V (through vrow for a
            // last, partial vector).
            float *vr = v + i * cols + r * nb;
            for (int64_t c = 0; c < nv; c += kLane) {
                const bool whole = c + kLane <= nb;
                for (int h = 0; h < kLane; h += W) {
                    V xq[A];
                    for (int q = 0; q < A; ++q) xq[q] = load_as<V>(streams + (q % M) * np + c + h + q / M);
                    for (int p = 0; p < A; ++p) {
                        V acc = b[p * A] * xq[0];
                        for (int q = 1; q < A; ++q) acc += b[p * A + q] * xq[q];
                        if (whole) store_as(vr + p * in_ch * cols + c + h, acc);
                        else store_as(vrow + p * kLane + h, acc);
                    }
                }
                if (!whole)
                    for (int p = 0; p < A; ++p)
                        std::memcpy(vr + p * in_ch * cols + c, vrow + p * kLane, size_t(nb - c) * sizeof(float));
            }
        }
    }
}

// The output transform of one task: for rows [0, rows) of the products
// (output channels o0 + row), y_j = bias + sum_p AT[j][p] M_p, finished and
// written to the outputs t0 + r + d (M c + j) below len. `prod` must be
// readable a vector past its end.
template <int W, int M, int K>
SABLE_INLINE void output_body(const float *at, const float *prod, int64_t rows, int64_t cols, int64_t nb,
                              int64_t d, int64_t t0, int64_t len, const float *bias, ConvEpilogue fin, float *dst,
                              int64_t dst_stride, float *work) {
    using V = vec_t<W>;
    constexpr int A = M + K - 1;
    float a[M * A];
    for (int i = 0; i < M * A; ++i) a[i] = at[i];
    const int64_t nv = vector_columns(nb);
    const int64_t plane = rows * cols;
    // A dilated convolution's task whose outputs all lie below len writes
    // them as one contiguous stretch, its phases joined as vectors.
    const bool joined_rows = joins_phases(d) && t0 + d * M * nb <= len;
    // Likewise the rows of the outputs, for writing.
    const int64_t span = std::min<int64_t>(d * M * nb, std::max<int64_t>(0, len - t0));
    const auto prefetch_row = [&](int64_t o) {
        if (o >= rows) return;
        const char *p = reinterpret_cast<const char *>(dst + o * dst_stride + t0);
        for (int64_t byte = 0; byte < span * int64_t(sizeof(float)); byte += 64) __builtin_prefetch(p + byte, 1);
    };
    prefetch_row(0);
    prefetch_row(1);
    for (int64_t o = 0; o < rows; ++o) {
        const float bo = bias[o];
        float *out = dst + o * dst_stride;
        prefetch_row(o + 2);
        for (int64_t r = 0; r < d; ++r) {
            // [nv][M], the phase's outputs in order (a row per phase when
            // they are joined).
            float *y = work + (joined_rows ? r * M * nv : 0);
            const float *mp = prod + o * cols + r * nb;
            for (int64_t c = 0; c < nv; c += kLane) {
                // A block wholly inside the outputs of a dense convolution
                // goes straight to its place.
                const bool in_place = d == 1 && t0 + M * (c + kLane) <= std::min(len, t0 + M * nb);
                for (int h = 0; h < kLane; h += W) {
                    V acc[M];
                    for (int j = 0; j < M; ++j) acc[j] = splat_as<V>(bo);
                    for (int p = 0; p < A; ++p) {
                        const V mv = load_as<V>(mp + p * plane + c + h);
                        for (int j = 0; j < M; ++j) acc[j] += a[j * A + p] * mv;
                    }
                    if (fin.leaky)
                        for (int j = 0; j < M; ++j) acc[j] = leaky_as(acc[j], fin.slope);
                    if constexpr (shuffled(M)) {
                        // The W tiles' outputs in order: M W consecutive values.
                        V joined[M];
                        join_vectors<M>(acc, joined);
                        if (in_place) {
                            float *place = out + t0 + r + M * (c + h);
                            for (int j = 0; j < M; ++j) {
                                V v = joined[j];
                                if (fin.accumulate) v = load_as<V>(place + j * W) + v;
                                store_as(place + j * W, v);
                            }
                        } else {
                            for (int j = 0; j < M; ++j) store_as(y + M * (c + h) + j * W, joined[j]);
                        }
                    } else {
                        for (int j = 0; j < M; ++j)
                            for (int l = 0; l < W; ++l) y[M * (c + h + l) + j] = acc[j][l];
                    }
                }
            }
            if (joined_rows) continue;
            const int64_t first = t0 + r;
            const int64_t n = std::clamp<int64_t>(len > first ? ceil_div(len - first, d) : 0, 0, M * nb);
            float *o_row = out + first;
            if (d == 1) {
                // The blocks written above.
                int64_t w = shuffled(M) ? std::min(n, M * kLane * ((n / M) / kLane)) : 0;
                for (; w + kLane <= n; w += kLane) put_lanes<W>(o_row + w, load_lanes(y + w), fin.accumulate);
                for (; w < n; ++w) o_row[w] = fin.accumulate ? o_row[w] + y[w] : y[w];
            } else if (fin.accumulate) {
                for (int64_t w = 0; w < n; ++w) o_row[w * d] += y[w];
            } else {
                for (int64_t w = 0; w < n; ++w) o_row[w * d] = y[w];
            }
        }
        // Output t0 + r + d w is phase r's w-th.
        if (joined_rows) join_row<W>(d, work, M * nv, M * nb, fin.accumulate, out + t0);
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
    input_body<kShuffleLanes<Isa::avx512>, M, K>(SABLE_INPUT_CALL);
}
template <int M, int K> __attribute__((target("avx2,fma"))) void input_avx2(SABLE_INPUT_ARGS) {
    input_body<kShuffleLanes<Isa::avx2>, M, K>(SABLE_INPUT_CALL);
}
template <int M, int K> void input_base(SABLE_INPUT_ARGS) {
    input_body<kShuffleLanes<Isa::base>, M, K>(SABLE_INPUT_CALL);
}
template <int M, int K> __attribute__((target("avx512f,avx512vl,avx2,fma"))) void output_avx512(SABLE_OUTPUT_ARGS) {
    output_body<kShuffleLanes<Isa::avx512>, M, K>(SABLE_OUTPUT_CALL);
}
template <int M, int K> __attribute__((target("avx2,fma"))) void output_avx2(SABLE_OUTPUT_ARGS) {
    output_body<kShuffleLanes<Isa::avx2>, M, K>(SABLE_OUTPUT_CALL);
}
template <int M, int K> void output_base(SABLE_OUTPUT_ARGS) {
    output_body<kShuffleLanes<Isa::base>, M, K>(SABLE_OUTPUT_CALL);
}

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
    require_taps(taps, dilation, "winograd_conv");
    k_ = taps.size(0);
    out_ = taps.size(1);
    in_ = taps.size(2);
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
    const Tasks t = plan_tasks(out_, in_, len, d_, m_, alpha_);
    const double tiles = double(t.runs) * double(t.blocks) * double(d_);
    // The transforms run on whole vectors of 16 tiles per phase.
    const double vector_tiles = double(t.runs) * double(vector_columns(t.blocks)) * double(d_);
    const double mix = double(out_) * double(in_);
    // In multiply-adds at the products' rate: the per-point products, the
    // filter transform (alpha floats per channel pair, which go through
    // memory at memory_float_price(): with 512 channels, a short span's
    // dearest part), and the element-wise transforms, which cost about as
    // much as kDense (kDilated, whose phases are also split and joined)
    // multiply-adds per channel of a tile (measured with bench/conv_bench
    // on the decoder's kernel-3 layers). Without vector shuffles the splits
    // and joins go a value at a time: a dilated tile costs kDilatedNarrow,
    // and a task's phase of fewer than a vector of blocks, whose transforms
    // run mostly on padding, was measured slower than the direct form on
    // every such shape.
    constexpr double kDense = 64, kDilated = 128, kDilatedNarrow = 256;
    if (d_ > 1 && !vector_shuffles() && t.blocks < 16) return false;
    const double dilated = vector_shuffles() ? kDilated : kDilatedNarrow;
    const double products = double(alpha_) * mix * tiles;
    const double filters = memory_float_price() * double(alpha_) * mix;
    const double transforms =
        (d_ > 1 ? dilated : kDense) * (double(in_) * double(t.row_blocks) + double(out_)) * vector_tiles;
    const double direct = double(k_) * mix * double(len);
    return products + filters + transforms < direct;
}

double WinogradConv::multiply_adds(int64_t len) const {
    if (len <= 0) return 0;
    const Tasks t = plan_tasks(out_, in_, len, d_, m_, alpha_);
    const double mix = double(out_) * double(in_), alpha = double(alpha_);
    // The filter transform skips G's zeros.
    const double filters = double(std::count_if(g_.begin(), g_.end(), [](float v) { return v != 0.f; })) * mix;
    // Per tile column and channel: alpha points of alpha terms in (one
    // multiplication and alpha - 1 multiply-adds, the zeros of BT too), m
    // outputs of alpha multiply-adds out (the first one adds to the bias).
    const double input_per_column = alpha * (2 * alpha - 1) / 2;
    const double output_per_column = alpha * double(m_);
    double total = filters;
    for (int64_t run = 0; run < t.runs; ++run) {
        const int64_t t0 = run * t.blocks * d_ * m_;
        const int64_t nb = std::min(t.blocks, ceil_div(len - t0, d_ * m_));
        const double nv = double(ceil_div(nb, kLane) * kLane), cols = double(d_ * nb);
        // Every row block of a run transforms the run's inputs again.
        total += double(t.row_blocks) * double(in_) * double(d_) * nv * input_per_column;
        total += alpha * mix * cols;
        total += double(out_) * double(d_) * nv * output_per_column;
    }
    return total;
}

void WinogradConv::run(const float *in, int64_t in_stride, int64_t len, const float *bias, ConvEpilogue fin,
                       float *dst, int64_t dst_stride, bool input_leaky, float input_slope) const {
    if (len <= 0) return;
    const Kernels kern = kernels_for(m_, k_);
    const int64_t m = m_, alpha = alpha_, d = d_, in_ch = in_, out_ch = out_, k = k_;
    const int64_t mix = out_ch * in_ch;
    const Tasks tasks = plan_tasks(out_ch, in_ch, len, d, m, alpha);
    const int64_t readable = len + d * (k - 1);
    const float *taps = taps_.data_ptr<float>();
    float *u = thread_scratch(alpha * mix, kWinogradFilters);
    const float *g = g_.data(), *bt = bt_.data(), *at = at_.data();

    // The filter transform's tasks go out first; a task transforms its
    // inputs meanwhile and waits for the filters only before its products,
    // so no thread waits at the end of a phase of its own.
    const int64_t filter_tasks = ceil_div(mix, kFilterCols);
    std::atomic<int64_t> filters_done{0};
    Phase filters{filter_tasks, [&](int64_t task) {
                      const int64_t e0 = task * kFilterCols;
                      filter_rows(g, alpha, k, taps, mix, e0, std::min(mix, e0 + kFilterCols), u);
                      filters_done.fetch_add(1, std::memory_order_release);
                  }};
    Phase products{tasks.count(), [&](int64_t task) {
                       const int64_t run = task / tasks.row_blocks;
                       const int64_t o0 = (task % tasks.row_blocks) * tasks.rows;
                       const int64_t rows = std::min(tasks.rows, out_ch - o0);
                       const int64_t t0 = run * tasks.blocks * d * m;
                       const int64_t nb = std::min(tasks.blocks, ceil_div(len - t0, d * m));
                       const int64_t cols = d * nb;
                       float *v = thread_scratch(alpha * in_ch * cols, kWinogradInput);
                       float *prod = thread_scratch(alpha * rows * cols + 16, kWinogradProducts);
                       float *work = thread_scratch(work_floats(m, alpha, d, nb), kWinogradWork);
                       kern.input(bt, in, in_stride, in_ch, readable, d, t0, nb, input_leaky, input_slope, v, work);
                       while (filters_done.load(std::memory_order_acquire) < filter_tasks) std::this_thread::yield();
                       for (int64_t p = 0; p < alpha; ++p)
                           sgemm(rows, cols, in_ch, u + p * mix + o0 * in_ch, in_ch, v + p * in_ch * cols, cols, false,
                                 0.f, prod + p * rows * cols, cols);
                       kern.output(at, prod, rows, cols, nb, d, t0, len, bias + o0, fin, dst + o0 * dst_stride,
                                   dst_stride, work);
                   }};
    run_phases({side_by_side(std::move(filters), std::move(products))}, at::get_num_threads());
}

} // namespace sable
