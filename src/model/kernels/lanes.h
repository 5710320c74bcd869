// The 16-float vectors the transform kernels compute on (one AVX-512
// register, two AVX2 ones), and the moves between one contiguous row and D
// interleaved ones: a convolution of dilation D reads and writes its D
// phases (positions r, r + D, r + 2D, ...) that way.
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

constexpr int kVectorLanes = 16;
typedef float lanes_t __attribute__((vector_size(4 * kVectorLanes)));
typedef int lane_index_t __attribute__((vector_size(4 * kVectorLanes)));

SABLE_INLINE lanes_t load_lanes(const float *p) {
    lanes_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
SABLE_INLINE void store_lanes(float *p, lanes_t v) { std::memcpy(p, &v, sizeof v); }

namespace lane_moves {

// Masks of two-vector shuffles, built at compile time so that each shuffle
// is one permute instruction (two-source on AVX-512).
template <class F, int... L> constexpr lane_index_t mask(F lane, std::integer_sequence<int, L...>) {
    return lane_index_t{lane(L)...};
}
template <class F> constexpr lane_index_t mask(F lane) {
    return mask(lane, std::make_integer_sequence<int, kVectorLanes>{});
}

SABLE_INLINE lanes_t even_of(lanes_t a, lanes_t b) {
    return __builtin_shuffle(a, b, mask([](int l) { return 2 * l; }));
}
SABLE_INLINE lanes_t odd_of(lanes_t a, lanes_t b) {
    return __builtin_shuffle(a, b, mask([](int l) { return 2 * l + 1; }));
}
SABLE_INLINE lanes_t low_zip(lanes_t a, lanes_t b) {
    return __builtin_shuffle(a, b, mask([](int l) { return l / 2 + (l % 2) * kVectorLanes; }));
}
SABLE_INLINE lanes_t high_zip(lanes_t a, lanes_t b) {
    return __builtin_shuffle(a, b, mask([](int l) { return kVectorLanes / 2 + l / 2 + (l % 2) * kVectorLanes; }));
}

// Phase R of D vectors v: lane l is element D l + R of the 16 D floats.
// The first shuffle takes what lies in v[0] and v[1], each later one what
// lies in v[J].
template <int D, int R, int J> constexpr lane_index_t split_mask() {
    return mask([](int l) {
        const int e = D * l + R;
        if (J == 1) return e < 2 * kVectorLanes ? e : 0;
        return e / kVectorLanes == J ? kVectorLanes + e % kVectorLanes : l;
    });
}
template <int D, int R, int J = 1> SABLE_INLINE lanes_t phase_of(const lanes_t *v, lanes_t acc) {
    if constexpr (J >= D) return acc;
    else if constexpr (J == 1) return phase_of<D, R, 2>(v, __builtin_shuffle(v[0], v[1], split_mask<D, R, 1>()));
    else return phase_of<D, R, J + 1>(v, __builtin_shuffle(acc, v[J], split_mask<D, R, J>()));
}

// Vector J of the row joined from D phases p: lane l is element 16 J + l,
// phase (16 J + l) mod D, its lane (16 J + l) div D. The first shuffle
// takes phases 0 and 1, each later one phase R.
template <int D, int J, int R> constexpr lane_index_t join_mask() {
    return mask([](int l) {
        const int e = kVectorLanes * J + l;
        if (R == 1) return e % D == 0 ? e / D : e % D == 1 ? kVectorLanes + e / D : 0;
        return e % D == R ? kVectorLanes + e / D : l;
    });
}
template <int D, int J, int R = 1> SABLE_INLINE lanes_t joined(const lanes_t *p, lanes_t acc) {
    if constexpr (R >= D) return acc;
    else if constexpr (R == 1) return joined<D, J, 2>(p, __builtin_shuffle(p[0], p[1], join_mask<D, J, 1>()));
    else return joined<D, J, R + 1>(p, __builtin_shuffle(acc, p[R], join_mask<D, J, R>()));
}

template <int D, int... R> SABLE_INLINE void split_all(const lanes_t *v, lanes_t *out, std::integer_sequence<int, R...>) {
    ((out[R] = phase_of<D, R>(v, v[0])), ...);
}
template <int D, int... J> SABLE_INLINE void join_all(const lanes_t *p, lanes_t *out, std::integer_sequence<int, J...>) {
    ((out[J] = joined<D, J>(p, p[0])), ...);
}

} // namespace lane_moves

// out[r][l] = src[D l + r] for r < D, l < 16: the D phases of 16 D
// consecutive floats. Powers of two by rounds of even and odd halves,
// other D by D - 1 shuffles per phase.
template <int D> SABLE_INLINE void split_phases(const float *src, lanes_t *out) {
    using namespace lane_moves;
    lanes_t v[D];
    for (int j = 0; j < D; ++j) v[j] = load_lanes(src + j * kVectorLanes);
    if constexpr (D == 1) {
        out[0] = v[0];
    } else if constexpr (D == 2) {
        out[0] = even_of(v[0], v[1]);
        out[1] = odd_of(v[0], v[1]);
    } else if constexpr (D == 4) {
        const lanes_t e = even_of(v[0], v[1]), o = odd_of(v[0], v[1]);
        const lanes_t e2 = even_of(v[2], v[3]), o2 = odd_of(v[2], v[3]);
        out[0] = even_of(e, e2);
        out[1] = even_of(o, o2);
        out[2] = odd_of(e, e2);
        out[3] = odd_of(o, o2);
    } else {
        split_all<D>(v, out, std::make_integer_sequence<int, D>{});
    }
}

// The inverse: out, as 16 D consecutive floats, holds p[r][l] at D l + r.
template <int D> SABLE_INLINE void join_phases(const lanes_t *p, lanes_t *out) {
    using namespace lane_moves;
    if constexpr (D == 1) {
        out[0] = p[0];
    } else if constexpr (D == 2) {
        out[0] = low_zip(p[0], p[1]);
        out[1] = high_zip(p[0], p[1]);
    } else if constexpr (D == 4) {
        const lanes_t z0 = low_zip(p[0], p[2]), z1 = high_zip(p[0], p[2]);
        const lanes_t z2 = low_zip(p[1], p[3]), z3 = high_zip(p[1], p[3]);
        out[0] = low_zip(z0, z2);
        out[1] = high_zip(z0, z2);
        out[2] = low_zip(z1, z3);
        out[3] = high_zip(z1, z3);
    } else {
        join_all<D>(p, out, std::make_integer_sequence<int, D>{});
    }
}

// Whether the kernels' build for this CPU shuffles 16 lanes in one
// instruction (AVX-512). The AVX2 and baseline builds of the same code
// move each lane of a shuffle on its own, which makes the transposes and
// the phase splits and joins several times dearer: the forms' cost rules
// price them so.
inline bool wide_shuffles() { return cpu_isa() == Isa::avx512; }

// The same for a D known at run time, 1 <= D <= kMostPhases.
constexpr int64_t kMostPhases = 5;
SABLE_INLINE void split_phases(int64_t d, const float *src, lanes_t *out) {
    switch (d) {
    case 1: return split_phases<1>(src, out);
    case 2: return split_phases<2>(src, out);
    case 3: return split_phases<3>(src, out);
    case 4: return split_phases<4>(src, out);
    default: return split_phases<5>(src, out);
    }
}
SABLE_INLINE void join_phases(int64_t d, const lanes_t *p, lanes_t *out) {
    switch (d) {
    case 1: return join_phases<1>(p, out);
    case 2: return join_phases<2>(p, out);
    case 3: return join_phases<3>(p, out);
    case 4: return join_phases<4>(p, out);
    default: return join_phases<5>(p, out);
    }
}

} // namespace sable
