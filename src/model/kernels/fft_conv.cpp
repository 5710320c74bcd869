#include "model/kernels/fft_conv.h"

#include "model/kernels/bin_products.h"
#include "model/kernels/lanes.h"
#include "model/kernels/parallel.h"
#include "model/kernels/weights.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace sable {

namespace {

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("fft_conv: " + what);
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A chunk's input spectra take about this many floats (its products as
// many again): a few MB, so that a chunk's spectra stay in the last-level
// cache while its products run, and long sequences do not need spectra of
// their whole length.
constexpr int64_t kChunkFloats = int64_t(2) << 20;
// A layer whose filter spectra (every bin's) take at most this many floats
// may run its long spans one lane group to a task (see
// kMinLaneGroupTasks), its spectra made once per call; wider layers (256
// and 512 channels) make each bin's filter rows inside the tasks that
// multiply by them.
constexpr int64_t kFilterFloats = int64_t(3) << 20;
// Filter spectrum rows per bin: the real part, the real plus the imaginary
// part, the imaginary minus the real part.
constexpr int64_t kFilterRows = 3;
// Blocks handed to a thread at a time in the transforms: 16 floats, one
// cache line of every spectrum row, so two threads never write one line.
constexpr int64_t kLane = 16;
// The phased path's mixing tasks (see mix_tiling): output rows per task,
// and the taps' floats a task keeps in its core's L2.
constexpr int64_t kMostMixRows = 64, kLeastMixRows = 4;
constexpr int64_t kMixTapFloats = int64_t(96) << 10;
constexpr int64_t kWantMixTasks = 128;
// Channels by lane groups per task of the transforms.
constexpr int64_t kTransformRows = 8, kTransformGroups = 2;
// The filter transform's tasks: columns of the taps (out x in) and bins
// per task, split until there are enough tasks to spread over a 16-core
// pool (a 64-channel layer's taps are only 4096 columns wide).
constexpr int64_t kFilterCols = 2048;
constexpr int64_t kWantFilterTasks = 64;

// The cost rule's prices, in multiply-adds at the products' rate: three
// real products per bin and channel pair of a block; the transforms'
// gathers, butterflies and scatters per sample of a block's channel, and
// what moving a lane's samples a value at a time adds to them (measured
// with bench/conv_bench on the decoder's 64-channel kernel-7 layers, where
// the two forms are closest). The filter transform is a product of depth k
// only: it runs at the speed its output (kFilterRows floats per bin and
// channel pair, written and read back) goes through memory, at
// memory_float_price() a float (see lanes.h; measured on the flow's 192 ->
// 384 kernel-11 layer and the 512-channel layers over short spans).
constexpr double kProductsPerPair = 3, kVectorMoves = 120, kSingleMoves = 100;

// How the phased path's channel mixing is cut into tasks: each takes
// `rows` output channels over a range of bins, making each bin's filter
// rows from the taps in its own cache just before their products. Rows are
// as many as keep the task's taps (k matrices of [rows, in]) within about
// half a core's L2, so that every bin after the first reads them there;
// the bins are split until there are kWantMixTasks, several per thread of
// a 16-core pool, so that their last round leaves few threads idle.
struct MixTiling {
    int64_t rows, row_tiles, bin_parts;
};

MixTiling mix_tiling(int64_t out_ch, int64_t in_ch, int64_t k, int64_t bins) {
    MixTiling t;
    t.rows = kMostMixRows;
    while (t.rows > kLeastMixRows && t.rows * in_ch * k > kMixTapFloats) t.rows /= 2;
    t.rows = std::min(t.rows, out_ch);
    t.row_tiles = ceil_div(out_ch, t.rows);
    t.bin_parts = std::clamp<int64_t>(ceil_div(kWantMixTasks, t.row_tiles), 1, bins);
    return t;
}

// A span of at least this many lane groups, in a layer whose filter spectra
// are all held at once, goes one lane group to a task through all three
// steps: its spectra and products never leave the core's cache, and the
// call has no phases to wait at. Shorter spans keep the steps as phases
// over the whole chunk, whose tasks split the channels too, so that a
// short span still spreads over a 16-core pool.
constexpr int64_t kMinLaneGroupTasks = 16;

// The first of `blocks` blocks in chunk `chunk` of `chunks`: chunks of
// whole lane groups (the blocks of a run of outputs never straddle two),
// of equal size.
int64_t chunk_start(int64_t blocks, int64_t chunks, int64_t chunk) {
    return std::min(blocks, chunk * ceil_div(blocks, kLane) / chunks * kLane);
}

// The lanes `blocks` blocks fill in `chunks` chunks: each chunk's blocks
// rounded up to whole lane groups. Every lane is transformed and
// multiplied, those without outputs too.
int64_t lanes_in_chunks(int64_t blocks, int64_t chunks) {
    int64_t lanes = 0;
    for (int64_t chunk = 0; chunk < chunks; ++chunk)
        lanes += ceil_div(chunk_start(blocks, chunks, chunk + 1) - chunk_start(blocks, chunks, chunk), kLane) * kLane;
    return lanes;
}

// n floats of this thread's scratch `slot`, 64-byte aligned.
float *aligned_scratch(int64_t n, int slot) {
    float *p = thread_scratch(n + 16, slot);
    const auto addr = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<float *>((addr + 63) & ~uintptr_t(63));
}

// ---------------------------------------------------------------------------
// The transforms, on kLane blocks at once: every sample position of the
// lane group is one vector of kLane floats, one float per block, so every
// step of an FFT is a vector operation and the spectra are written and read
// a whole cache line at a time. A real FFT of size n is a complex FFT of
// size n / 2 on the even samples as real parts and the odd ones as
// imaginary parts, then one pass that separates the two (and its mirror
// for the inverse). Built for AVX-512, for AVX2 + FMA and for the baseline,
// chosen once at run time.

static_assert(kLane == kVectorLanes, "a lane group is one vector of blocks");

// Vectors at aligned addresses: 16 lanes at 64-byte ones, a piece of W
// lanes at W * 4-byte ones. The arithmetic runs on pieces of the build's
// natural width W (see lanes.h): a 16-lane vector times a float, built for
// AVX2, goes through memory a lane at a time.
template <class V = lanes_t> SABLE_INLINE V load(const float *p) { return *reinterpret_cast<const V *>(p); }
template <class V> SABLE_INLINE void store(float *p, const V &v) { *reinterpret_cast<V *>(p) = v; }

// The in-place radix-2 complex FFT of size m on re/im vectors already in
// bit-reversed order; sign -1 for the forward transform, +1 for the inverse.
template <int W>
SABLE_INLINE void complex_fft(float *re, float *im, int64_t m, const float *cos_m, const float *sin_m,
                              float sign) {
    using V = vec_t<W>;
    for (int64_t len = 2; len <= m; len *= 2) {
        const int64_t half = len / 2, step = m / len;
        for (int64_t j = 0; j < m; j += len)
            for (int64_t t = 0; t < half; ++t) {
                const float c = cos_m[t * step], s = sign * sin_m[t * step];
                for (int64_t p = 0; p < kLane; p += W) {
                    float *ur = re + (j + t) * kLane + p, *ui = im + (j + t) * kLane + p;
                    float *vr = re + (j + t + half) * kLane + p, *vi = im + (j + t + half) * kLane + p;
                    const V xr = load<V>(vr), xi = load<V>(vi), yr = load<V>(ur), yi = load<V>(ui);
                    const V tr = xr * c - xi * s, ti = xr * s + xi * c;
                    store(vr, yr - tr);
                    store(vi, yi - ti);
                    store(ur, yr + tr);
                    store(ui, yi + ti);
                }
            }
    }
}

} // namespace

// Twiddle factors and the bit reversal for one FFT size.
struct FftConv::Tables {
    int64_t n, m;
    std::vector<float> cos_m, sin_m; // cos, sin of 2 pi j / m, j < m / 2
    std::vector<float> cos_n, sin_n; // cos, sin of 2 pi f / n, f <= m
    std::vector<int64_t> rev;        // bit reversal of [0, m)
    explicit Tables(int64_t size) : n(size), m(size / 2) {
        const double pi = std::acos(-1.0);
        for (int64_t j = 0; j < std::max<int64_t>(1, m / 2); ++j) {
            cos_m.push_back(float(std::cos(2 * pi * double(j) / double(m))));
            sin_m.push_back(float(std::sin(2 * pi * double(j) / double(m))));
        }
        for (int64_t f = 0; f <= m; ++f) {
            cos_n.push_back(float(std::cos(2 * pi * double(f) / double(n))));
            sin_n.push_back(f == 0 || f == m ? 0.f : float(std::sin(2 * pi * double(f) / double(n))));
        }
        int64_t bits = 0;
        while ((int64_t(1) << bits) < m) ++bits;
        for (int64_t i = 0; i < m; ++i) {
            int64_t r = 0;
            for (int64_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
            rev.push_back(r);
        }
    }
};

namespace {

// Where the kLane blocks of one lane group read and write: block c's first
// output sits at offset[c] of a row, and it has count[c] outputs (0 for a
// lane past the chunk's end).
struct LaneGroup {
    int64_t offset[kLane];
    int64_t count[kLane];
};

// Whether lanes [c, c + d) of g are the d phases of one run of outputs of
// a convolution of dilation d (1 for a dense one), with equal counts: their
// samples interleave into one contiguous row, which moves as whole vectors.
inline bool phases_at(const LaneGroup &g, int64_t c, int64_t d) {
    if (d > kMostPhases || c + d > kLane || g.count[c] <= 0) return false;
    for (int64_t r = 1; r < d; ++r)
        if (g.offset[c + r] != g.offset[c] + r || g.count[c + r] != g.count[c]) return false;
    return true;
}

// The n samples of every block of group g of a convolution of dilation D
// (2 <= D <= kMostPhases) from one input row into s, sample v of lane c at
// s[v * 16 + c]; `reach` samples past a block's outputs. Where the D phases
// of a run of outputs lie side by side as whole blocks, their 16 D
// consecutive samples go in as vectors, split into the phases, and through
// 16 x 16 transposes; other lanes one value at a time.
template <int W, int D>
SABLE_INLINE void gather_phases(const LaneGroup &g, const float *row, int64_t n, int64_t reach, float *s) {
    uint32_t runs = 0; // the lanes where such D blocks start
    for (int64_t c = 0; c < kLane; ++c)
        if (phases_at(g, c, D) && g.count[c] + reach == n) {
            runs |= 1u << c;
            c += D - 1;
        }
    for (int64_t v0 = 0; v0 < n; v0 += kLane) {
        lanes_t block[kLane];
        for (int64_t c = 0; c < kLane;) {
            const float *p = row + g.offset[c];
            if (runs >> c & 1) {
                split_phases<W, D>(p + D * v0, block + c);
                c += D;
                continue;
            }
            const int64_t have = g.count[c] > 0 ? g.count[c] + reach : 0;
            float part[kLane];
            for (int64_t v = 0; v < kLane; ++v) part[v] = v0 + v < have ? p[(v0 + v) * D] : 0.f;
            block[c++] = load_lanes(part);
        }
        transpose_lanes<W>(block);
        for (int64_t j = 0; j < kLane; ++j) store(s + (v0 + j) * kLane, block[j]);
    }
}

// The inverse's outputs of group g from s (sample v of lane c at s[v * 16
// + c]) into one output row: the first count[c] samples of lane c at
// row[offset[c] + D u] (<-, or += when accumulating). Where the D phases
// of a run of outputs lie side by side, 16 samples of each are joined into
// 16 D consecutive outputs.
template <int W, int D>
SABLE_INLINE void scatter_phases(const LaneGroup &g, const float *s, ConvEpilogue fin, float *row) {
    uint32_t runs = 0;
    int64_t longest = 0;
    for (int64_t c = 0; c < kLane; ++c) longest = std::max(longest, g.count[c]);
    for (int64_t c = 0; c < kLane; ++c)
        if (phases_at(g, c, D)) {
            runs |= 1u << c;
            c += D - 1;
        }
    for (int64_t v0 = 0; v0 < longest; v0 += kLane) {
        lanes_t block[kLane];
        for (int64_t j = 0; j < kLane; ++j) block[j] = load(s + (v0 + j) * kLane);
        transpose_lanes<W>(block);
        for (int64_t c = 0; c < kLane;) {
            float *d = row + g.offset[c];
            const int64_t valid = std::min(kLane, g.count[c] - v0);
            if (runs >> c & 1) {
                const lanes_t *phases = block + c;
                c += D;
                if (valid <= 0) continue;
                lanes_t joined[D];
                join_phases<W, D>(phases, joined);
                d += D * v0;
                if (valid == kLane) {
                    for (int64_t j = 0; j < D; ++j) put_lanes<W>(d + j * kLane, joined[j], fin.accumulate);
                    continue;
                }
                float part[D * kLane];
                for (int64_t j = 0; j < D; ++j) store_lanes(part + j * kLane, joined[j]);
                if (fin.accumulate)
                    for (int64_t e = 0; e < D * valid; ++e) d[e] += part[e];
                else
                    for (int64_t e = 0; e < D * valid; ++e) d[e] = part[e];
                continue;
            }
            float part[kLane];
            store_lanes(part, block[c++]);
            if (fin.accumulate)
                for (int64_t u = 0; u < valid; ++u) d[(v0 + u) * D] += part[u];
            else
                for (int64_t u = 0; u < valid; ++u) d[(v0 + u) * D] = part[u];
        }
    }
}

// Forward: for rows [r0, r1) of the input, the samples of every block of
// the group, transformed, into the spectra: bin f of row i at
// spectra + f * bin_stride + i * cap (real part) and + half (imaginary).
// The spectra come out twice the DFT (the halving is left to the filters).
template <int W>
SABLE_INLINE void forward_body(const FftConv::Tables &tb, const LaneGroup *groups, int64_t ngroups,
                               const float *in, int64_t in_stride, int64_t step, int64_t reach, int64_t r0,
                               int64_t r1, float *spectra, int64_t bin_stride, int64_t cap, int64_t half,
                               bool leaky, float slope, float *work) {
    using V = vec_t<W>;
    const int64_t n = tb.n, m = tb.m;
    float *s = work, *re = work + n * kLane, *im = re + m * kLane;
    // Row by row, so that each input row is read front to back.
    for (int64_t i = r0; i < r1; ++i)
        for (int64_t lg = 0; lg < ngroups; ++lg) {
            const LaneGroup &g = groups[lg];
            const float *row = in + i * in_stride;
            // A group of whole blocks of a dense convolution reads n
            // consecutive samples per lane: 16 x 16 transposes of vector
            // loads. A dilated convolution's the same where the d phases of
            // a run of outputs lie side by side and the shuffles that split
            // them are vector code (see vector_shuffles); other groups (the
            // chunk's last) one value at a time.
            bool whole = step == 1 && n % kLane == 0;
            for (int64_t c = 0; c < kLane && whole; ++c) whole = g.count[c] > 0 && g.count[c] + reach == n;
            if (whole) {
                for (int64_t v0 = 0; v0 < n; v0 += kLane) {
                    lanes_t block[kLane];
                    for (int64_t c = 0; c < kLane; ++c) block[c] = load_lanes(row + g.offset[c] + v0);
                    transpose_lanes<W>(block);
                    for (int64_t j = 0; j < kLane; ++j) store(s + (v0 + j) * kLane, block[j]);
                }
            } else if (step > 1 && step <= kMostPhases && n % kLane == 0 && vector_shuffles()) {
                switch (step) {
                case 2: gather_phases<W, 2>(g, row, n, reach, s); break;
                case 3: gather_phases<W, 3>(g, row, n, reach, s); break;
                case 4: gather_phases<W, 4>(g, row, n, reach, s); break;
                default: gather_phases<W, 5>(g, row, n, reach, s); break;
                }
            } else {
                for (int64_t c = 0; c < kLane; ++c) {
                    const int64_t have = g.count[c] > 0 ? g.count[c] + reach : 0;
                    const float *p = row + g.offset[c];
                    for (int64_t v = 0; v < have; ++v) s[v * kLane + c] = p[v * step];
                    for (int64_t v = have; v < n; ++v) s[v * kLane + c] = 0.f;
                }
            }
            // The input's activation, when asked for, on the gathered
            // samples (zeros stay zeros).
            if (leaky)
                for (int64_t e = 0; e < n * kLane; e += W) store(s + e, leaky_as(load<V>(s + e), slope));
            for (int64_t j = 0; j < m; ++j) {
                std::memcpy(re + tb.rev[size_t(j)] * kLane, s + 2 * j * kLane, kLane * sizeof(float));
                std::memcpy(im + tb.rev[size_t(j)] * kLane, s + (2 * j + 1) * kLane, kLane * sizeof(float));
            }
            complex_fft<W>(re, im, m, tb.cos_m.data(), tb.sin_m.data(), -1.f);
            // Split Z = DFT(even) + i DFT(odd) into X[f] = E[f] + e^(-2 pi i f / n) O[f].
            float *out = spectra + lg * kLane + i * cap;
            for (int64_t f = 0; f <= m; ++f) {
                const int64_t a = f == m ? 0 : f, b = f == 0 ? 0 : m - f;
                const float c = tb.cos_n[size_t(f)], sn = -tb.sin_n[size_t(f)];
                for (int64_t p = 0; p < kLane; p += W) {
                    const V zar = load<V>(re + a * kLane + p), zai = load<V>(im + a * kLane + p);
                    const V zbr = load<V>(re + b * kLane + p), zbi = load<V>(im + b * kLane + p);
                    const V er = zar + zbr, ei = zai - zbi, orr = zai + zbi, oi = zbr - zar;
                    store(out + f * bin_stride + p, er + orr * c - oi * sn);
                    store(out + f * bin_stride + half + p, ei + oi * c + orr * sn);
                }
            }
        }
}

// Inverse: for rows [r0, r1) of the products, the n samples of every block
// of the group (the unnormalised inverse, n times the samples, which the
// filters' 1 / n undoes), whose first count[c] samples become outputs:
// dst[o * dst_stride + offset[c] + u * step] (<-, or +=) finish(sample +
// bias[o]).
template <int W>
SABLE_INLINE void inverse_body(const FftConv::Tables &tb, const LaneGroup *groups, int64_t ngroups,
                               const float *products, int64_t bin_stride, int64_t cap, int64_t half, int64_t r0,
                               int64_t r1, const float *bias, ConvEpilogue fin, float *dst,
                               int64_t dst_stride, int64_t step, float *work) {
    using V = vec_t<W>;
    const int64_t n = tb.n, m = tb.m;
    float *s = work, *re = work + n * kLane, *im = re + m * kLane;
    for (int64_t o = r0; o < r1; ++o)
        for (int64_t lg = 0; lg < ngroups; ++lg) {
            const LaneGroup &g = groups[lg];
            const float *y = products + lg * kLane + o * cap;
            // Z[f] = (Y[f] + conj Y[m - f]) + i (Y[f] - conj Y[m - f]) e^(2 pi i f / n).
            for (int64_t f = 0; f < m; ++f) {
                const float c = tb.cos_n[size_t(f)], sn = tb.sin_n[size_t(f)];
                for (int64_t p = 0; p < kLane; p += W) {
                    const V ar = load<V>(y + f * bin_stride + p), ai = load<V>(y + f * bin_stride + half + p);
                    const V br = load<V>(y + (m - f) * bin_stride + p);
                    const V bi = load<V>(y + (m - f) * bin_stride + half + p);
                    const V er = ar + br, ei = ai - bi, dr0 = ar - br, di0 = ai + bi;
                    const V dr = dr0 * c - di0 * sn, di = dr0 * sn + di0 * c;
                    store(re + tb.rev[size_t(f)] * kLane + p, er - di);
                    store(im + tb.rev[size_t(f)] * kLane + p, ei + dr);
                }
            }
            complex_fft<W>(re, im, m, tb.cos_m.data(), tb.sin_m.data(), 1.f);
            // Bias and activation on whole vectors of the block samples, so
            // that the scatter below only moves values.
            const V b = splat_as<V>(bias[o]);
            for (int64_t j = 0; j < m; ++j)
                for (int64_t p = 0; p < kLane; p += W) {
                    store(s + 2 * j * kLane + p, load<V>(re + j * kLane + p) + b);
                    store(s + (2 * j + 1) * kLane + p, load<V>(im + j * kLane + p) + b);
                }
            if (fin.leaky)
                for (int64_t e = 0; e < n * kLane; e += W) store(s + e, leaky_as(load<V>(s + e), fin.slope));
            float *row = dst + o * dst_stride;
            // A dense convolution's blocks write consecutive outputs: their
            // whole runs of 16 go out through 16 x 16 transposes and vector
            // stores, the rest one value at a time; a dilated one's likewise
            // where its phases lie side by side and the shuffles are vector
            // code.
            if (step > 1 && step <= kMostPhases && n % kLane == 0 && vector_shuffles()) {
                switch (step) {
                case 2: scatter_phases<W, 2>(g, s, fin, row); break;
                case 3: scatter_phases<W, 3>(g, s, fin, row); break;
                case 4: scatter_phases<W, 4>(g, s, fin, row); break;
                default: scatter_phases<W, 5>(g, s, fin, row); break;
                }
                continue;
            }
            int64_t vector_part = 0;
            if (step == 1) {
                int64_t shortest = n;
                for (int64_t c = 0; c < kLane; ++c) shortest = std::min(shortest, g.count[c]);
                vector_part = shortest / kLane * kLane;
            }
            for (int64_t v0 = 0; v0 < vector_part; v0 += kLane) {
                lanes_t block[kLane];
                for (int64_t j = 0; j < kLane; ++j) block[j] = load(s + (v0 + j) * kLane);
                transpose_lanes<W>(block);
                for (int64_t c = 0; c < kLane; ++c) put_lanes<W>(row + g.offset[c] + v0, block[c], fin.accumulate);
            }
            for (int64_t c = 0; c < kLane; ++c) {
                float *d = row + g.offset[c];
                const float *v = s + c;
                if (fin.accumulate)
                    for (int64_t u = vector_part; u < g.count[c]; ++u) d[u * step] += v[u * kLane];
                else
                    for (int64_t u = vector_part; u < g.count[c]; ++u) d[u * step] = v[u * kLane];
            }
        }
}

#define SABLE_FORWARD_ARGS                                                                                   \
    const FftConv::Tables &tb, const LaneGroup *groups, int64_t ngroups, const float *in, int64_t in_stride,  \
        int64_t step, int64_t reach, int64_t r0, int64_t r1, float *spectra, int64_t bin_stride, int64_t cap, \
        int64_t half, bool leaky, float slope, float *work
#define SABLE_FORWARD_CALL                                                                                   \
    tb, groups, ngroups, in, in_stride, step, reach, r0, r1, spectra, bin_stride, cap, half, leaky, slope, work
#define SABLE_INVERSE_ARGS                                                                                   \
    const FftConv::Tables &tb, const LaneGroup *groups, int64_t ngroups, const float *products,              \
        int64_t bin_stride, int64_t cap, int64_t half, int64_t r0, int64_t r1, const float *bias,             \
        ConvEpilogue fin, float *dst, int64_t dst_stride, int64_t step, float *work
#define SABLE_INVERSE_CALL                                                                                   \
    tb, groups, ngroups, products, bin_stride, cap, half, r0, r1, bias, fin, dst, dst_stride, step, work

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void forward_avx512(SABLE_FORWARD_ARGS) {
    forward_body<kShuffleLanes<Isa::avx512>>(SABLE_FORWARD_CALL);
}
__attribute__((target("avx2,fma"))) void forward_avx2(SABLE_FORWARD_ARGS) {
    forward_body<kShuffleLanes<Isa::avx2>>(SABLE_FORWARD_CALL);
}
void forward_base(SABLE_FORWARD_ARGS) { forward_body<kShuffleLanes<Isa::base>>(SABLE_FORWARD_CALL); }
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void inverse_avx512(SABLE_INVERSE_ARGS) {
    inverse_body<kShuffleLanes<Isa::avx512>>(SABLE_INVERSE_CALL);
}
__attribute__((target("avx2,fma"))) void inverse_avx2(SABLE_INVERSE_ARGS) {
    inverse_body<kShuffleLanes<Isa::avx2>>(SABLE_INVERSE_CALL);
}
void inverse_base(SABLE_INVERSE_ARGS) { inverse_body<kShuffleLanes<Isa::base>>(SABLE_INVERSE_CALL); }

void forward(SABLE_FORWARD_ARGS) {
    switch (cpu_isa()) {
    case Isa::avx512: return forward_avx512(SABLE_FORWARD_CALL);
    case Isa::avx2: return forward_avx2(SABLE_FORWARD_CALL);
    default: return forward_base(SABLE_FORWARD_CALL);
    }
}

void inverse(SABLE_INVERSE_ARGS) {
    switch (cpu_isa()) {
    case Isa::avx512: return inverse_avx512(SABLE_INVERSE_CALL);
    case Isa::avx2: return inverse_avx2(SABLE_INVERSE_CALL);
    default: return inverse_base(SABLE_INVERSE_CALL);
    }
}

std::shared_ptr<const FftConv::Tables> shared_tables(int64_t n) {
    static std::mutex m;
    static std::map<int64_t, std::shared_ptr<const FftConv::Tables>> cache;
    std::lock_guard<std::mutex> lock(m);
    auto &t = cache[n];
    if (!t) t = std::make_shared<const FftConv::Tables>(n);
    return t;
}

} // namespace

FftConv::FftConv(const torch::Tensor &taps, int64_t dilation, int64_t fft_size) {
    require_taps(taps, dilation, "fft_conv");
    k_ = taps.size(0);
    out_ = taps.size(1);
    in_ = taps.size(2);
    require(fft_size > k_ && fft_size >= 4 && fft_size <= 1024 && (fft_size & (fft_size - 1)) == 0,
            "the FFT size must be a power of two above the kernel");
    taps_ = taps;
    d_ = dilation;
    n_ = fft_size;
    bins_ = n_ / 2 + 1;
    const int64_t widest = std::max(in_, out_);
    capacity_ = std::clamp<int64_t>(kChunkFloats / (2 * bins_ * widest) / kLane * kLane, kLane, 1024);
    filters_fit_ = kFilterRows * bins_ * out_ * in_ <= kFilterFloats;
    // The spectra come out of the forward transform doubled; the 1 / (2 n)
    // undoes that and the inverse's factor n. cos + i sin is the conjugate
    // of the taps' spectrum: the layer correlates.
    dft_.resize(size_t(kFilterRows * bins_ * k_));
    const double pi = std::acos(-1.0);
    for (int64_t f = 0; f < bins_; ++f)
        for (int64_t j = 0; j < k_; ++j) {
            // Rows per bin: the real part, the real plus the imaginary
            // part, and the imaginary minus the real part (see the
            // products). f j mod n keeps the argument small; the DC and
            // Nyquist bins have no imaginary part.
            const double angle = 2 * pi * double((f * j) % n_) / double(n_);
            const double re = std::cos(angle) / double(2 * n_);
            const double im = f == 0 || 2 * f == n_ ? 0.0 : std::sin(angle) / double(2 * n_);
            dft_[size_t((kFilterRows * f) * k_ + j)] = float(re);
            dft_[size_t((kFilterRows * f + 1) * k_ + j)] = float(re + im);
            dft_[size_t((kFilterRows * f + 2) * k_ + j)] = float(im - re);
        }
    tables_ = shared_tables(n_);
}

FftConv::Layout FftConv::layout_of(int64_t len) const {
    // Run by run of outputs, each run's phases side by side: the d blocks
    // of a run read and write one contiguous stretch of every row between
    // them, which moves as whole vectors where the run's blocks are whole
    // and lie in one lane group (see phases_at); other lanes move a value
    // at a time. Runs may instead start the next lane group where they
    // would straddle two, after lanes without outputs (one in 16 for
    // dilation 3 and 5), where those cost less than the lanes they spare
    // from moving a value at a time: for narrow layers, whose transforms
    // outweigh their products.
    const int64_t step = n_ - k_ + 1, phases = std::min(d_, len);
    const bool joined = d_ > 1 && d_ <= kMostPhases && n_ % kLane == 0;
    const auto build = [&](bool padded) {
        Layout lay;
        for (int64_t u = 0; u < (len + d_ - 1) / d_; u += step) {
            int64_t at = int64_t(lay.blocks.size()) % kLane;
            if (padded && at + phases > kLane) {
                while (lay.blocks.size() % kLane) lay.blocks.push_back({0, 0, 0});
                at = 0;
            }
            const size_t first = lay.blocks.size();
            bool whole = phases == d_;
            for (int64_t r = 0; r < phases; ++r) {
                const int64_t count = (len - r + d_ - 1) / d_;
                if (u >= count) {
                    whole = false;
                    continue;
                }
                lay.blocks.push_back({r, u, std::min(step, count - u)});
                whole = whole && count - u >= step;
            }
            if (d_ > 1 && !(joined && whole && at + phases <= kLane))
                lay.single += int64_t(lay.blocks.size() - first);
        }
        return lay;
    };
    Layout packed = build(false);
    if (!joined || packed.single == 0 || !vector_shuffles()) return packed;
    Layout padded = build(true);
    const double samples = double(in_ + out_) * double(n_);
    const double per_lane = kProductsPerPair * double(bins_) * double(out_) * double(in_) + kVectorMoves * samples;
    const auto cost = [&](const Layout &lay) {
        return per_lane * double(ceil_div(int64_t(lay.blocks.size()), kLane) * kLane) +
               kSingleMoves * samples * double(lay.single);
    };
    return cost(padded) < cost(packed) ? padded : packed;
}

bool FftConv::pays(int64_t len) const {
    if (len <= 0) return false;
    const Layout lay = layout_of(len);
    const int64_t blocks = int64_t(lay.blocks.size());
    const bool carried = by_lane_groups(blocks);
    const int64_t chunks = carried ? 1 : ceil_div(blocks, capacity_);
    const double mix = double(out_) * double(in_);
    // In multiply-adds at the products' rate (see the constants): the
    // per-bin products of every lane, the filter transforms, and the
    // transforms, dearer for the lanes moved a value at a time: without
    // vector shuffles, every lane of a dilated convolution. A task per lane
    // group reads filter spectra made once per call, through memory; the
    // phased path makes them in each mixing task's cache, once per chunk,
    // at about the products' rate.
    const double lanes = double(lanes_in_chunks(blocks, chunks));
    const double products = kProductsPerPair * double(bins_) * mix * lanes;
    const double filters = carried ? memory_float_price() * double(kFilterRows * bins_) * mix
                                   : double(kFilterRows * bins_ * k_) * mix * double(chunks);
    const double samples = double(in_ + out_) * double(n_);
    const double single = vector_shuffles() ? double(lay.single) : d_ > 1 ? double(blocks) : 0.0;
    const double transforms = kVectorMoves * samples * double(blocks) + kSingleMoves * samples * single;
    const double direct = double(k_) * mix * double(len);
    return products + filters + transforms < direct;
}

double FftConv::multiply_adds(int64_t len) const {
    if (len <= 0) return 0;
    const int64_t nb = int64_t(layout_of(len).blocks.size());
    const bool carried = by_lane_groups(nb);
    const int64_t chunks = carried ? 1 : ceil_div(nb, capacity_);
    const double mix = double(out_) * double(in_);
    const double lanes = double(lanes_in_chunks(nb, chunks));
    // Per bin, three real products of [out, in] by [in, lanes], padding
    // lanes included; one for the DC and Nyquist bins, whose spectra are
    // real. Beside the three, the sums Xr + Xi the product kernel forms
    // per tile of its rows (see bin_product_sums), counted as flops / 2.
    // The phased path cuts the rows into its mixing tasks' tiles first.
    const double products = (3.0 * double(bins_ - 2) + 2.0) * mix * lanes;
    double sums = 0;
    if (carried) {
        sums = bin_product_sums(out_, in_, int64_t(lanes));
    } else {
        const MixTiling mt = mix_tiling(out_, in_, k_, bins_);
        const int64_t last = out_ - (mt.row_tiles - 1) * mt.rows;
        sums = double(mt.row_tiles - 1) * bin_product_sums(mt.rows, in_, int64_t(lanes)) +
               bin_product_sums(last, in_, int64_t(lanes));
    }
    const double combine = double(bins_ - 2) * sums / 2;
    // The filter transforms: k multiply-adds per bin, row and entry of the
    // taps' matrices, once per call, or once per chunk in the phased path.
    const double filters = double(kFilterRows * bins_ * k_) * mix * double(chunks);
    // Per lane and channel in flops: the complex FFT of n / 2 points has
    // n / 4 butterflies in each of its log2(n / 2) rounds, of 10 flops
    // each (a complex product by the twiddle, a sum and a difference); the
    // pass that splits its result into the real spectrum (n / 2 + 1 bins)
    // and the one that merges a spectrum before the inverse (n / 2 bins)
    // take 12 flops a bin.
    const int64_t m = n_ / 2;
    int64_t rounds = 0;
    while ((int64_t(1) << rounds) < m) ++rounds;
    const double butterflies = 10.0 * double(m / 2) * double(rounds);
    const double forward_flops = butterflies + 12.0 * double(m + 1);
    const double inverse_flops = butterflies + 12.0 * double(m);
    const double transforms = (double(in_) * forward_flops + double(out_) * inverse_flops) * lanes / 2;
    return products + combine + filters + transforms;
}

namespace {

// The lane groups of blocks [b0, b0 + count), kLane to a group; lanes past
// the end have no outputs (and transform zeros).
template <class Block>
std::vector<LaneGroup> lane_groups_of(const std::vector<Block> &blocks, int64_t b0, int64_t count, int64_t d) {
    std::vector<LaneGroup> lanes(size_t(ceil_div(count, kLane)));
    for (int64_t c = 0; c < int64_t(lanes.size()) * kLane; ++c) {
        LaneGroup &g = lanes[size_t(c / kLane)];
        const bool used = c < count;
        const Block &b = blocks[size_t(b0 + (used ? c : 0))];
        g.offset[c % kLane] = used ? b.phase + d * b.first : 0;
        g.count[c % kLane] = used ? b.count : 0;
    }
    return lanes;
}

// The filter spectra of every bin into `filters` (rows 3 f, 3 f + 1 and
// 3 f + 2, each [out, in]: Ar, Ar + Ai and Ai - Ar), in tasks of a few bins
// over a run of the matrices' entries.
Phase filter_transform(const float *dft, const float *taps, int64_t k, int64_t mix, int64_t bins, float *filters) {
    const int64_t col_parts = ceil_div(mix, kFilterCols);
    const int64_t bin_step = ceil_div(bins, std::min(bins, ceil_div(kWantFilterTasks, col_parts)));
    const int64_t bin_parts = ceil_div(bins, bin_step);
    return Phase{bin_parts * col_parts, [=](int64_t task) {
                     const int64_t f0 = (task / col_parts) * bin_step, f1 = std::min(bins, f0 + bin_step);
                     const int64_t c0 = (task % col_parts) * kFilterCols, nc = std::min(kFilterCols, mix - c0);
                     for (int64_t f = f0; f < f1; ++f) {
                         float *a = filters + kFilterRows * f * mix + c0;
                         bin_filter(dft + kFilterRows * f * k, k, taps + c0, mix, nc, a, a + mix, a + 2 * mix);
                     }
                 }};
}

} // namespace

bool FftConv::by_lane_groups(int64_t blocks) const {
    return filters_fit_ && ceil_div(blocks, kLane) >= kMinLaneGroupTasks;
}

void FftConv::run(const float *in, int64_t in_stride, int64_t len, const float *bias, ConvEpilogue fin,
                  float *dst, int64_t dst_stride, bool input_leaky, float input_slope) const {
    const std::vector<Block> blocks = layout_of(len).blocks;
    const int64_t nb = int64_t(blocks.size());
    if (nb == 0) return;
    if (by_lane_groups(nb)) {
        run_by_lane_groups(blocks, in, in_stride, bias, fin, dst, dst_stride, input_leaky, input_slope);
        return;
    }
    // Chunks of whole lane groups (see chunk_start); the spectra's rows are as
    // wide as the largest (a short span takes no more scratch than it needs).
    const int64_t chunks = ceil_div(nb, capacity_);
    const int64_t cap = ceil_div(ceil_div(nb, kLane), chunks) * kLane;
    const int64_t n = n_, bins = bins_, in_ch = in_, out_ch = out_, k = k_, d = d_;
    const int64_t mix = out_ch * in_ch;
    const float *taps = taps_.data_ptr<float>();
    // Spectra, per bin f: [2][channels][cap], the real parts of every row,
    // then the imaginary parts; a block's column is its place in the chunk.
    const int64_t x_bin = 2 * in_ch * cap, y_bin = 2 * out_ch * cap;
    float *spectra = aligned_scratch(bins * x_bin, kFftSpectra);
    float *products = aligned_scratch(bins * y_bin, kFftProducts);
    const Tables &tb = *tables_;
    const int64_t work_floats = 2 * n * kLane;

    // Each chunk's blocks, kLane to a lane group; lanes past the chunk's end
    // have no outputs (and transform zeros).
    struct Chunk {
        int64_t cols;
        std::vector<LaneGroup> lanes;
    };
    std::vector<Chunk> plan(static_cast<size_t>(chunks));
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        const int64_t b0 = chunk_start(nb, chunks, chunk), cb = chunk_start(nb, chunks, chunk + 1) - b0;
        plan[size_t(chunk)] = {ceil_div(cb, kLane) * kLane, lane_groups_of(blocks, b0, cb, d)};
    }

    std::vector<Phase> phases;
    const float *dft = dft_.data();
    const MixTiling mt = mix_tiling(out_ch, in_ch, k, bins);
    // Per chunk and tile of the products' rows, the mixing tasks done.
    std::vector<std::atomic<int64_t>> mixed_rows(static_cast<size_t>(chunks * mt.row_tiles));
    for (auto &m : mixed_rows) m.store(0, std::memory_order_relaxed);
    // A transform task takes a few rows over a run of lane groups.
    const auto ranges = [](const Chunk &ch) { return ceil_div(int64_t(ch.lanes.size()), kTransformGroups); };
    const auto range = [](const Chunk &ch, int64_t r) {
        const int64_t first = r * kTransformGroups;
        return std::make_pair(first, std::min(int64_t(ch.lanes.size()), first + kTransformGroups) - first);
    };
    const int64_t in_tiles = ceil_div(in_ch, kTransformRows), out_tiles = ceil_div(out_ch, kTransformRows);
    for (const Chunk &ch : plan) {
        // 1. Input spectra.
        phases.push_back({ranges(ch) * in_tiles, [=, &ch, &tb](int64_t task) {
                              const auto [first, count] = range(ch, task / in_tiles);
                              const int64_t r0 = (task % in_tiles) * kTransformRows;
                              float *work = aligned_scratch(work_floats, kFftBlock);
                              forward(tb, ch.lanes.data() + first, count, in, in_stride, d, k - 1, r0,
                                      std::min(in_ch, r0 + kTransformRows), spectra + first * kLane, x_bin, cap,
                                      in_ch * cap, input_leaky, input_slope, work);
                          }});
        // 2. Per bin, Y = A X (see bin_products.h), a task's rows of A made
        // from the taps bin by bin into its own scratch. The lanes past the
        // chunk's end hold zeros and yield zeros.
        // 3. Outputs: the first `count` samples of each block's inverse. Its
        // tasks share the products' phase, rows first: each waits only for
        // the products of its own rows (every bin), so the threads that the
        // products' last round leaves idle start on the outputs.
        const int64_t cols = ch.cols;
        std::atomic<int64_t> *mixed = mixed_rows.data() + (&ch - plan.data()) * mt.row_tiles;
        Phase mixing{mt.row_tiles * mt.bin_parts, [=](int64_t task) {
                         const int64_t tile = task / mt.bin_parts, part = task % mt.bin_parts;
                         const int64_t o0 = tile * mt.rows, rows = std::min(mt.rows, out_ch - o0);
                         const int64_t f0 = part * bins / mt.bin_parts, f1 = (part + 1) * bins / mt.bin_parts;
                         const int64_t entries = rows * in_ch;
                         float *a = aligned_scratch(kFilterRows * entries, kFftRowFilters);
                         for (int64_t f = f0; f < f1; ++f) {
                             bin_filter(dft + kFilterRows * f * k, k, taps + o0 * in_ch, mix, entries, a, a + entries,
                                        a + 2 * entries);
                             const float *xr = spectra + f * x_bin;
                             float *yr = products + f * y_bin + o0 * cap;
                             bin_product({a, a + entries, a + 2 * entries, in_ch}, rows, in_ch, xr, xr + in_ch * cap,
                                         cap, cols, yr, yr + out_ch * cap, cap, f == 0 || 2 * f == n);
                         }
                         mixed[tile].fetch_add(1, std::memory_order_release);
                     }};
        const int64_t out_ranges = ranges(ch);
        Phase outputs{out_ranges * out_tiles, [=, &ch, &tb](int64_t task) {
                          const auto [first, count] = range(ch, task % out_ranges);
                          const int64_t r0 = (task / out_ranges) * kTransformRows;
                          const int64_t r1 = std::min(out_ch, r0 + kTransformRows);
                          for (int64_t tile = r0 / mt.rows; tile <= (r1 - 1) / mt.rows; ++tile)
                              while (mixed[tile].load(std::memory_order_acquire) < mt.bin_parts)
                                  std::this_thread::yield();
                          float *work = aligned_scratch(work_floats, kFftBlock);
                          inverse(tb, ch.lanes.data() + first, count, products + first * kLane, y_bin, cap,
                                  out_ch * cap, r0, r1, bias, fin, dst, dst_stride, d, work);
                      }};
        phases.push_back(side_by_side(std::move(mixing), std::move(outputs)));
    }
    run_phases(phases, at::get_num_threads());
}

void FftConv::run_by_lane_groups(const std::vector<Block> &blocks, const float *in, int64_t in_stride,
                                 const float *bias, ConvEpilogue fin, float *dst, int64_t dst_stride,
                                 bool input_leaky, float input_slope) const {
    const std::vector<LaneGroup> lanes = lane_groups_of(blocks, 0, int64_t(blocks.size()), d_);
    const int64_t n = n_, bins = bins_, in_ch = in_, out_ch = out_, k = k_, d = d_, mix = out_ * in_;
    const Tables &tb = *tables_;
    float *filters = aligned_scratch(kFilterRows * bins * mix, kFftFilters);
    // Each task's spectra take bins + 1 slots of [2][channels][16] floats:
    // bin f's input spectrum in slot f + 1, and its products in slot f,
    // whose input spectrum (of bin f - 1) has been used by then. So the
    // products need no room of their own and all of it stays in L2.
    const int64_t slot = 2 * std::max(in_ch, out_ch) * kLane;
    const int64_t x_half = in_ch * kLane, y_half = out_ch * kLane;
    // The filter transform's tasks go out first; a lane group's task
    // transforms its inputs meanwhile and waits for them only before its
    // products, so no thread waits at a phase's end.
    Phase filter_phase = filter_transform(dft_.data(), taps_.data_ptr<float>(), k, mix, bins, filters);
    const int64_t filter_tasks = filter_phase.tasks;
    std::atomic<int64_t> filters_done{0};
    Phase counted{filter_tasks, [&](int64_t task) {
                      filter_phase.run(task);
                      filters_done.fetch_add(1, std::memory_order_release);
                  }};
    Phase groups{int64_t(lanes.size()), [&](int64_t g) {
                     float *spectra = aligned_scratch((bins + 1) * slot, kFftLaneGroup);
                     float *work = aligned_scratch(2 * n * kLane, kFftBlock);
                     forward(tb, &lanes[size_t(g)], 1, in, in_stride, d, k - 1, 0, in_ch, spectra + slot, slot, kLane,
                             x_half, input_leaky, input_slope, work);
                     while (filters_done.load(std::memory_order_acquire) < filter_tasks) std::this_thread::yield();
                     for (int64_t f = 0; f < bins; ++f) {
                         const float *a = filters + kFilterRows * f * mix, *x = spectra + (f + 1) * slot;
                         float *y = spectra + f * slot;
                         bin_product({a, a + mix, a + 2 * mix, in_ch}, out_ch, in_ch, x, x + x_half, kLane, kLane, y,
                                     y + y_half, kLane, f == 0 || 2 * f == n);
                     }
                     inverse(tb, &lanes[size_t(g)], 1, spectra, slot, kLane, y_half, 0, out_ch, bias, fin, dst,
                             dst_stride, d, work);
                 }};
    run_phases({side_by_side(std::move(counted), std::move(groups))}, at::get_num_threads());
}

} // namespace sable
