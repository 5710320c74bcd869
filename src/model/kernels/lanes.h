// The float vectors the transform kernels compute on, and the shuffles
// between them: zips, the moves between one contiguous row and D
// interleaved ones (a convolution of dilation D reads and writes its D
// phases, positions r, r + D, r + 2D, ..., that way) and transposes.
//
// The kernels work on lane groups of 16 (`lanes_t`, one cache line: 16
// blocks or tiles side by side), but a 16-lane vector is a register only on
// AVX-512: built for a narrower target, GCC keeps it in memory, and moves
// each lane on its own for a two-source shuffle or for a product with a
// float. So the kernels compute in vectors of the natural width W of the
// build they are inlined into (kShuffleLanes: 16 for AVX-512, 8 for AVX2,
// 4 for the baseline), 16 / W pieces per lane group, and every 16-lane
// move here shuffles those pieces, each in one or a few instructions of
// that target. The moves on W-lane vectors are written once for any width.
//
// Everything here takes or returns vectors and is always inlined into code
// of one target (the kernels' `target` builds), so no call passes a vector
// between code built for different ones, which is what GCC's ABI note
// (-Wpsabi) warns about.
#pragma once

#include "model/kernels/parallel.h"

#include <cstdint>
#include <cstring>
#include <utility>

#pragma GCC diagnostic ignored "-Wpsabi"

#define SABLE_INLINE inline __attribute__((always_inline))

namespace sable {

// Vectors of W floats, and of W lane numbers for shuffles.
template <int W> struct VectorOf {
    typedef float type __attribute__((vector_size(4 * W)));
    typedef int index __attribute__((vector_size(4 * W)));
};
template <int W> using vec_t = typename VectorOf<W>::type;
template <class V> constexpr int lanes_in = int(sizeof(V) / sizeof(float));

constexpr int kVectorLanes = 16;
using lanes_t = vec_t<kVectorLanes>;

// The shuffle width of each build (see above).
template <Isa I> constexpr int kShuffleLanes = I == Isa::avx512 ? 16 : I == Isa::avx2 ? 8 : 4;

template <class V> SABLE_INLINE V load_as(const float *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V> SABLE_INLINE void store_as(float *p, V v) { std::memcpy(p, &v, sizeof v); }
SABLE_INLINE lanes_t load_lanes(const float *p) { return load_as<lanes_t>(p); }
SABLE_INLINE void store_lanes(float *p, lanes_t v) { store_as(p, v); }
template <class V> SABLE_INLINE V splat_as(float x) { return V{} + x; }
// The leaky ReLU of every lane. The product is taken whichever sign a lane
// has, so that the choice is a blend: a branch per value would be
// mispredicted about every other one.
template <class V> SABLE_INLINE V leaky_as(V v, float slope) {
    const V scaled = v * slope;
    return v >= 0.f ? v : scaled;
}

namespace lane_moves {

// Masks of two-vector shuffles, built at compile time so that each shuffle
// is one permute instruction where the target has it.
template <class V, class F, int... L>
constexpr typename VectorOf<lanes_in<V>>::index mask(F lane, std::integer_sequence<int, L...>) {
    return typename VectorOf<lanes_in<V>>::index{lane(L)...};
}
template <class V, class F> constexpr auto mask(F lane) {
    return mask<V>(lane, std::make_integer_sequence<int, lanes_in<V>>{});
}

template <class V> SABLE_INLINE V even_of(V a, V b) {
    return __builtin_shuffle(a, b, mask<V>([](int l) { return 2 * l; }));
}
template <class V> SABLE_INLINE V odd_of(V a, V b) {
    return __builtin_shuffle(a, b, mask<V>([](int l) { return 2 * l + 1; }));
}

// Piece p (lanes [W p, W p + W)) of a 16-lane vector, and its replacement.
template <int W> SABLE_INLINE vec_t<W> piece(const lanes_t &v, int p) {
    vec_t<W> h;
    std::memcpy(&h, reinterpret_cast<const char *>(&v) + p * sizeof h, sizeof h);
    return h;
}
template <int W> SABLE_INLINE void set_piece(lanes_t &v, int p, vec_t<W> h) {
    std::memcpy(reinterpret_cast<char *>(&v) + p * sizeof h, &h, sizeof h);
}

// Phase R of D vectors v of W lanes: lane l is element D l + R of the W D
// floats. The first shuffle takes what lies in v[0] and v[1], each later
// one what lies in v[J].
template <int D, int R, int J, int W> constexpr auto split_mask() {
    return mask<vec_t<W>>([](int l) {
        const int e = D * l + R;
        if (J == 1) return e < 2 * W ? e : 0;
        return e / W == J ? W + e % W : l;
    });
}
template <int D, int R, int J = 1, class V> SABLE_INLINE V phase_of(const V *v, V acc) {
    constexpr int W = lanes_in<V>;
    if constexpr (J >= D) return acc;
    else if constexpr (J == 1) return phase_of<D, R, 2>(v, __builtin_shuffle(v[0], v[1], split_mask<D, R, 1, W>()));
    else return phase_of<D, R, J + 1>(v, __builtin_shuffle(acc, v[J], split_mask<D, R, J, W>()));
}

// Vector J of the row joined from D phases p of W lanes: lane l is element
// W J + l, phase (W J + l) mod D, its lane (W J + l) div D. The first
// shuffle takes phases 0 and 1, each later one phase R.
template <int D, int J, int R, int W> constexpr auto join_mask() {
    return mask<vec_t<W>>([](int l) {
        const int e = W * J + l;
        if (R == 1) return e % D == 0 ? e / D : e % D == 1 ? W + e / D : 0;
        return e % D == R ? W + e / D : l;
    });
}
template <int D, int J, int R = 1, class V> SABLE_INLINE V joined(const V *p, V acc) {
    constexpr int W = lanes_in<V>;
    if constexpr (R >= D) return acc;
    else if constexpr (R == 1) return joined<D, J, 2>(p, __builtin_shuffle(p[0], p[1], join_mask<D, J, 1, W>()));
    else return joined<D, J, R + 1>(p, __builtin_shuffle(acc, p[R], join_mask<D, J, R, W>()));
}

template <int D, class V, int... R> SABLE_INLINE void split_all(const V *v, V *out, std::integer_sequence<int, R...>) {
    ((out[R] = phase_of<D, R>(v, v[0])), ...);
}
template <int D, class V, int... J> SABLE_INLINE void join_all(const V *p, V *out, std::integer_sequence<int, J...>) {
    ((out[J] = joined<D, J>(p, p[0])), ...);
}

// The D phases of D vectors v: out[r] lane l = element D l + r. Powers of
// two by rounds of even and odd halves, other D by D - 1 shuffles per
// phase.
template <int D, class V> SABLE_INLINE void split_vectors(const V *v, V *out) {
    if constexpr (D == 1) {
        out[0] = v[0];
    } else if constexpr (D == 2) {
        out[0] = even_of(v[0], v[1]);
        out[1] = odd_of(v[0], v[1]);
    } else if constexpr (D == 4) {
        const V e = even_of(v[0], v[1]), o = odd_of(v[0], v[1]);
        const V e2 = even_of(v[2], v[3]), o2 = odd_of(v[2], v[3]);
        out[0] = even_of(e, e2);
        out[1] = even_of(o, o2);
        out[2] = odd_of(e, e2);
        out[3] = odd_of(o, o2);
    } else {
        split_all<D>(v, out, std::make_integer_sequence<int, D>{});
    }
}

} // namespace lane_moves

// The lanes of a and b alternating: those of their first halves, or of
// their second (any width).
template <class V> SABLE_INLINE V low_zip(V a, V b) {
    constexpr int W = lanes_in<V>;
    return __builtin_shuffle(a, b, lane_moves::mask<V>([](int l) { return l / 2 + (l % 2) * W; }));
}
template <class V> SABLE_INLINE V high_zip(V a, V b) {
    constexpr int W = lanes_in<V>;
    return __builtin_shuffle(a, b, lane_moves::mask<V>([](int l) { return W / 2 + l / 2 + (l % 2) * W; }));
}

// The inverse of the split on W-lane vectors: out, as W D consecutive
// floats, holds p[r][l] at D l + r.
template <int D, class V> SABLE_INLINE void join_vectors(const V *p, V *out) {
    using namespace lane_moves;
    if constexpr (D == 1) {
        out[0] = p[0];
    } else if constexpr (D == 2) {
        out[0] = low_zip(p[0], p[1]);
        out[1] = high_zip(p[0], p[1]);
    } else if constexpr (D == 4) {
        const V z0 = low_zip(p[0], p[2]), z1 = high_zip(p[0], p[2]);
        const V z2 = low_zip(p[1], p[3]), z3 = high_zip(p[1], p[3]);
        out[0] = low_zip(z0, z2);
        out[1] = high_zip(z0, z2);
        out[2] = low_zip(z1, z3);
        out[3] = high_zip(z1, z3);
    } else {
        join_all<D>(p, out, std::make_integer_sequence<int, D>{});
    }
}

// Transposes the W x W floats in v (lane j of v[i] trades places with lane
// i of v[j]). Eight lanes (AVX2) by the three in-lane rounds that are one
// instruction each there: pairs of rows, pairs of pairs, then the 128-bit
// halves; other widths by log2(W) rounds of zipping the first half of the
// rows with the second.
template <class V> SABLE_INLINE void transpose_vectors(V *v) {
    using lane_moves::mask;
    constexpr int W = lanes_in<V>;
    if constexpr (W == 8) {
        constexpr auto pair_low = mask<V>([](int l) { return (l / 4) * 4 + (l % 4) / 2 + (l % 2) * 8; });
        constexpr auto pair_high = mask<V>([](int l) { return (l / 4) * 4 + 2 + (l % 4) / 2 + (l % 2) * 8; });
        constexpr auto quad_low = mask<V>([](int l) { return (l / 4) * 4 + l % 2 + (l % 4 / 2) * 8; });
        constexpr auto quad_high = mask<V>([](int l) { return (l / 4) * 4 + 2 + l % 2 + (l % 4 / 2) * 8; });
        constexpr auto half_low = mask<V>([](int l) { return l % 4 + (l / 4) * 8; });
        constexpr auto half_high = mask<V>([](int l) { return 4 + l % 4 + (l / 4) * 8; });
        V t[8], u[8];
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = __builtin_shuffle(v[2 * i], v[2 * i + 1], pair_low);
            t[2 * i + 1] = __builtin_shuffle(v[2 * i], v[2 * i + 1], pair_high);
        }
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 2; ++i) {
                u[4 * h + 2 * i] = __builtin_shuffle(t[4 * h + i], t[4 * h + i + 2], quad_low);
                u[4 * h + 2 * i + 1] = __builtin_shuffle(t[4 * h + i], t[4 * h + i + 2], quad_high);
            }
        for (int i = 0; i < 4; ++i) {
            v[i] = __builtin_shuffle(u[i], u[i + 4], half_low);
            v[i + 4] = __builtin_shuffle(u[i], u[i + 4], half_high);
        }
    } else {
        for (int round = 1; round < W; round *= 2) {
            V t[W];
            for (int i = 0; i < W / 2; ++i) {
                t[2 * i] = low_zip(v[i], v[i + W / 2]);
                t[2 * i + 1] = high_zip(v[i], v[i + W / 2]);
            }
            for (int i = 0; i < W; ++i) v[i] = t[i];
        }
    }
}

// out[r][l] = src[D l + r] for r < D, l < 16: the D phases of 16 D
// consecutive floats, in pieces of W lanes.
template <int W, int D> SABLE_INLINE void split_phases(const float *src, lanes_t *out) {
    using namespace lane_moves;
    for (int p = 0; p < kVectorLanes / W; ++p) {
        vec_t<W> v[D], part[D];
        for (int j = 0; j < D; ++j) v[j] = load_as<vec_t<W>>(src + (p * D + j) * W);
        split_vectors<D>(v, part);
        for (int r = 0; r < D; ++r) set_piece<W>(out[r], p, part[r]);
    }
}

// The inverse: out, as 16 D consecutive floats, holds p[r][l] at D l + r.
template <int W, int D> SABLE_INLINE void join_phases(const lanes_t *p, lanes_t *out) {
    using namespace lane_moves;
    for (int q = 0; q < kVectorLanes / W; ++q) {
        vec_t<W> v[D], part[D];
        for (int r = 0; r < D; ++r) v[r] = piece<W>(p[r], q);
        join_vectors<D>(v, part);
        for (int j = 0; j < D; ++j)
            std::memcpy(reinterpret_cast<char *>(out) + ((q * D + j) * W) * sizeof(float), &part[j], sizeof part[j]);
    }
}

// d[0, 16) <- v, or += v when accumulating, in pieces of W lanes.
template <int W> SABLE_INLINE void put_lanes(float *d, const lanes_t &v, bool accumulate) {
    for (int p = 0; p < kVectorLanes / W; ++p) {
        vec_t<W> x = lane_moves::piece<W>(v, p);
        if (accumulate) x = load_as<vec_t<W>>(d + p * W) + x;
        store_as(d + p * W, x);
    }
}

// Transposes the 16 x 16 floats in v, as (16 / W)^2 transposes of W x W.
template <int W> SABLE_INLINE void transpose_lanes(lanes_t *v) {
    using namespace lane_moves;
    if constexpr (W == kVectorLanes) {
        transpose_vectors(v);
    } else {
        constexpr int pieces = kVectorLanes / W;
        lanes_t t[kVectorLanes];
        for (int r = 0; r < pieces; ++r)
            for (int c = 0; c < pieces; ++c) {
                vec_t<W> b[W];
                for (int i = 0; i < W; ++i) b[i] = piece<W>(v[r * W + i], c);
                transpose_vectors(b);
                for (int j = 0; j < W; ++j) set_piece<W>(t[c * W + j], r, b[j]);
            }
        for (int i = 0; i < kVectorLanes; ++i) v[i] = t[i];
    }
}

// Whether the kernels' build for this CPU shuffles in vector instructions
// (AVX-512 and AVX2). The baseline build's shuffles move values nearly one
// at a time, which makes the transposes and the phase splits and joins
// several times dearer: the forms' cost rules price them so, and its
// transforms gather and scatter a dilated convolution's phases a value at
// a time instead.
inline bool vector_shuffles() { return cpu_isa() != Isa::base; }

// What writing a float and reading it back costs the forms' cost rules, in
// multiply-adds at the matrix products' rate: the price of the filter
// transforms, which go at the speed their output goes through memory
// (measured with bench/conv_bench on the 512-channel layers over short
// spans, where it decides). AVX2 products run at half the AVX-512 rate
// while memory does not, so a float costs half as many of them there.
inline double memory_float_price() { return cpu_isa() == Isa::avx512 ? 56 : 28; }

// The same for a D known at run time, 1 <= D <= kMostPhases.
constexpr int64_t kMostPhases = 5;
template <int W> SABLE_INLINE void split_phases(int64_t d, const float *src, lanes_t *out) {
    switch (d) {
    case 1: return split_phases<W, 1>(src, out);
    case 2: return split_phases<W, 2>(src, out);
    case 3: return split_phases<W, 3>(src, out);
    case 4: return split_phases<W, 4>(src, out);
    default: return split_phases<W, 5>(src, out);
    }
}
template <int W> SABLE_INLINE void join_phases(int64_t d, const lanes_t *p, lanes_t *out) {
    switch (d) {
    case 1: return join_phases<W, 1>(p, out);
    case 2: return join_phases<W, 2>(p, out);
    case 3: return join_phases<W, 3>(p, out);
    case 4: return join_phases<W, 4>(p, out);
    default: return join_phases<W, 5>(p, out);
    }
}

} // namespace sable
