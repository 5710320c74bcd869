/*
 * Multiplies a real or complex filter matrix by a matrix of spectra, with real and imaginary parts
 * in separate arrays, and forms such filter coefficients from taps. bin_filter takes three
 * weighted sums of the taps, named like the three arrays of a BinFilter; bin_product uses those to
 * get a complex product from three real multiplications instead of four. Both pick a build by
 * cpu_isa() at each call, and the builds share one template body that differs in vector width and
 * tile size. bin_product_sums estimates the work from the same tile heights.
 */
#include "model/kernels/bin_products.h"

#include "model/kernels/lanes.h"
#include "model/kernels/parallel.h"

namespace sable {

namespace {

// One tile: R rows of a by L vectors of W columns, every accumulator in a
// register over the whole depth.
template <int W, int R, int L>
SABLE_INLINE void complex_tile(const BinFilter &a, int64_t depth, const float *xr, const float *xi, int64_t ldx,
                               float *yr, float *yi, int64_t ldy) {
    using V = vec_t<W>;
    // p, q and s gather re * (xr + xi), sum * xi and diff * xr over the depth. p - q and p + s are
    // then the real and imaginary parts, provided sum is re + im and diff is im - re. For (3 +
    // 2i)(1 + 4i), re = 3, sum = 5 and diff = -1 give p = 15, q = 20 and s = -1, hence -5 + 14i.
    V p[R][L], q[R][L], s[R][L];
    for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l) p[r][l] = q[r][l] = s[r][l] = V{};
    for (int64_t j = 0; j < depth; ++j) {
        V vr[L], vi[L], vs[L];
        for (int l = 0; l < L; ++l) {
            vr[l] = load_as<V>(xr + j * ldx + l * W);
            vi[l] = load_as<V>(xi + j * ldx + l * W);
            // This addition does not depend on the filter row, so it is done once per column
            // vector and reused by all R rows.
            vs[l] = vr[l] + vi[l];
        }
        for (int r = 0; r < R; ++r) {
            const float re = a.re[r * a.ld + j], sum = a.sum[r * a.ld + j], diff = a.diff[r * a.ld + j];
            for (int l = 0; l < L; ++l) {
                p[r][l] += re * vs[l];
                q[r][l] += sum * vi[l];
                s[r][l] += diff * vr[l];
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l) {
            // Results replace what y held and are not added to it; a depth of zero therefore
            // writes zeros.
            store_as(yr + r * ldy + l * W, p[r][l] - q[r][l]);
            store_as(yi + r * ldy + l * W, p[r][l] + s[r][l]);
        }
}

// The form for data whose imaginary parts are all zero: it reads neither xi nor the filter's sum
// and diff. It still writes zeros to yi, so a caller finds both halves of the output set.
template <int W, int R, int L>
SABLE_INLINE void real_tile(const BinFilter &a, int64_t depth, const float *xr, int64_t ldx, float *yr,
                            float *yi, int64_t ldy) {
    using V = vec_t<W>;
    V p[R][L];
    for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l) p[r][l] = V{};
    for (int64_t j = 0; j < depth; ++j) {
        V vr[L];
        for (int l = 0; l < L; ++l) vr[l] = load_as<V>(xr + j * ldx + l * W);
        for (int r = 0; r < R; ++r) {
            const float re = a.re[r * a.ld + j];
            for (int l = 0; l < L; ++l) p[r][l] += re * vr[l];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l) {
            store_as(yr + r * ldy + l * W, p[r][l]);
            store_as(yi + r * ldy + l * W, V{});
        }
}

template <int W, int R, int L>
SABLE_INLINE void tile(const BinFilter &a, int64_t depth, const float *xr, const float *xi, int64_t ldx,
                       float *yr, float *yi, int64_t ldy, bool real) {
    if (real) real_tile<W, R, L>(a, depth, xr, ldx, yr, yi, ldy);
    else complex_tile<W, R, L>(a, depth, xr, xi, ldx, yr, yi, ldy);
}

// Rows r0.. of a, as a filter of its own.
SABLE_INLINE BinFilter rows_from(const BinFilter &a, int64_t r0) {
    // The row stride stays the same and only the starting pointers move, so a tile can count its
    // rows from zero.
    return {a.re + r0 * a.ld, a.sum + r0 * a.ld, a.diff + r0 * a.ld, a.ld};
}

// Columns in tiles of L vectors (then single vectors), rows in tiles of R
// (then the rows left, one tile of fewer rows).
template <int W, int R, int L>
SABLE_INLINE void product_body(const BinFilter &a, int64_t rows, int64_t depth, const float *xr, const float *xi,
                               int64_t ldx, int64_t cols, float *yr, float *yi, int64_t ldy, bool real) {
    for (int64_t c0 = 0; c0 < cols;) {
        // Once fewer than L * W columns are left, single vectors finish the row. With W = 16, L =
        // 2 and 48 columns, one wide step covers 0 to 31 and one narrow step 32 to 47. A last
        // partial vector is loaded and stored whole, so the rows of x and y need room up to the
        // next multiple of W.
        const bool wide = c0 + L * W <= cols;
        const float *xr0 = xr + c0, *xi0 = xi + c0;
        float *yr0 = yr + c0, *yi0 = yi + c0;
        int64_t r0 = 0;
        for (; r0 + R <= rows; r0 += R) {
            const BinFilter ar = rows_from(a, r0);
            if (wide) tile<W, R, L>(ar, depth, xr0, xi0, ldx, yr0 + r0 * ldy, yi0 + r0 * ldy, ldy, real);
            else tile<W, R, 1>(ar, depth, xr0, xi0, ldx, yr0 + r0 * ldy, yi0 + r0 * ldy, ldy, real);
        }
        const BinFilter ar = rows_from(a, r0);
        float *yrr = yr0 + r0 * ldy, *yir = yi0 + r0 * ldy;
        static_assert(R <= 4, "the rows left are handled up to three");
        // The key joins the rows left and the width, because tile sizes must be compile-time
        // constants. Seven rows in tiles of 4 leave 3, so a wide step gives 3 * 2 + 1 = 7 and runs
        // the 3-row, L-vector tile. With no rows left the key is 0 or 1 and nothing runs.
        switch ((rows - r0) * 2 + (wide ? 1 : 0)) {
        case 2: tile<W, 1, 1>(ar, depth, xr0, xi0, ldx, yrr, yir, ldy, real); break;
        case 3: tile<W, 1, L>(ar, depth, xr0, xi0, ldx, yrr, yir, ldy, real); break;
        case 4: tile<W, 2, 1>(ar, depth, xr0, xi0, ldx, yrr, yir, ldy, real); break;
        case 5: tile<W, 2, L>(ar, depth, xr0, xi0, ldx, yrr, yir, ldy, real); break;
        case 6: tile<W, 3, 1>(ar, depth, xr0, xi0, ldx, yrr, yir, ldy, real); break;
        case 7: tile<W, 3, L>(ar, depth, xr0, xi0, ldx, yrr, yir, ldy, real); break;
        default: break;
        }
        c0 += wide ? L * W : W;
    }
}

// The builds and the public entry share this parameter list, and the call list below must name the
// same parameters in the same order.
#define SABLE_PRODUCT_ARGS                                                                                   \
    const BinFilter &a, int64_t rows, int64_t depth, const float *xr, const float *xi, int64_t ldx,         \
        int64_t cols, float *yr, float *yi, int64_t ldy, bool real
#define SABLE_PRODUCT_CALL a, rows, depth, xr, xi, ldx, cols, yr, yi, ldy, real

// Rows per tile of each build (see below).
constexpr int64_t kRowsAvx512 = 4, kRowsNarrow = 3;

// Tiles per build, as many accumulators as the registers hold beside the
// loaded spectra: AVX-512 4 rows by 32 columns (24 of 32 registers), AVX2
// and SSE 3 rows by one vector (9 of 16).
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void product_avx512(SABLE_PRODUCT_ARGS) {
    // The target attribute allows these instructions in this function alone, so it may be called
    // only after cpu_isa() has reported them.
    product_body<16, kRowsAvx512, 2>(SABLE_PRODUCT_CALL);
}
__attribute__((target("avx2,fma"))) void product_avx2(SABLE_PRODUCT_ARGS) {
    product_body<8, kRowsNarrow, 1>(SABLE_PRODUCT_CALL);
}
void product_base(SABLE_PRODUCT_ARGS) { product_body<4, kRowsNarrow, 1>(SABLE_PRODUCT_CALL); }

template <int W>
SABLE_INLINE void filter_body(const float *coef, int64_t k, const float *taps, int64_t tap_stride, int64_t count,
                              float *re, float *sum, float *diff) {
    using V = vec_t<W>;
    // coef holds three rows of k coefficients, one after another, for re, sum and diff. With k =
    // 2, coef {1, 2, 3, 4, 5, 6} and taps 10 and 20 at some position, the outputs there are 50,
    // 110 and 170.
    const float *c_re = coef, *c_sum = coef + k, *c_diff = coef + 2 * k;
    int64_t p = 0;
    for (; p + W <= count; p += W) {
        V a{}, b{}, c{};
        for (int64_t j = 0; j < k; ++j) {
            const V t = load_as<V>(taps + j * tap_stride + p);
            a += c_re[j] * t;
            b += c_sum[j] * t;
            c += c_diff[j] * t;
        }
        store_as(re + p, a);
        store_as(sum + p, b);
        store_as(diff + p, c);
    }
    // The positions left are done one by one, so nothing at or past count is read or written,
    // unlike the whole vectors of product_body.
    for (; p < count; ++p) {
        float a = 0.f, b = 0.f, c = 0.f;
        for (int64_t j = 0; j < k; ++j) {
            const float t = taps[j * tap_stride + p];
            a += c_re[j] * t;
            b += c_sum[j] * t;
            c += c_diff[j] * t;
        }
        re[p] = a;
        sum[p] = b;
        diff[p] = c;
    }
}

#define SABLE_FILTER_ARGS                                                                                    \
    const float *coef, int64_t k, const float *taps, int64_t tap_stride, int64_t count, float *re, float *sum, \
        float *diff
#define SABLE_FILTER_CALL coef, k, taps, tap_stride, count, re, sum, diff

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void filter_avx512(SABLE_FILTER_ARGS) {
    filter_body<16>(SABLE_FILTER_CALL);
}
__attribute__((target("avx2,fma"))) void filter_avx2(SABLE_FILTER_ARGS) { filter_body<8>(SABLE_FILTER_CALL); }
void filter_base(SABLE_FILTER_ARGS) { filter_body<4>(SABLE_FILTER_CALL); }

} // namespace

void bin_filter(SABLE_FILTER_ARGS) {
    if (count <= 0) return;
    switch (cpu_isa()) {
    case Isa::avx512: return filter_avx512(SABLE_FILTER_CALL);
    case Isa::avx2: return filter_avx2(SABLE_FILTER_CALL);
    default: return filter_base(SABLE_FILTER_CALL);
    }
}

void bin_product(SABLE_PRODUCT_ARGS) {
    // With no rows or columns y is left untouched, whereas a depth of zero still clears it.
    if (rows <= 0 || cols <= 0) return;
    switch (cpu_isa()) {
    case Isa::avx512: return product_avx512(SABLE_PRODUCT_CALL);
    case Isa::avx2: return product_avx2(SABLE_PRODUCT_CALL);
    default: return product_base(SABLE_PRODUCT_CALL);
    }
}

double bin_product_sums(int64_t rows, int64_t depth, int64_t cols) {
    // A tile with fewer rows counts as a full one. Four rows are one tile on AVX-512 but two on
    // the narrower builds, so depth 10 and 32 columns give 320 or 640. This choice must match the
    // tile heights that bin_product dispatches to.
    const int64_t tile = cpu_isa() == Isa::avx512 ? kRowsAvx512 : kRowsNarrow;
    return double((rows + tile - 1) / tile) * double(depth) * double(cols);
}

} // namespace sable
