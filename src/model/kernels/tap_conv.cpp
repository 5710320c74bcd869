#include "model/kernels/tap_conv.h"

#include "model/kernels/fft_conv.h"
#include "model/kernels/lanes.h"
#include "model/kernels/parallel.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sable {

namespace {

// Element-wise passes are memory-bound: below this many elements a second
// thread costs more than it saves, so small tensors stay on one core.
constexpr int64_t kElementGrain = 1 << 15;

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("tap_conv: " + what);
}

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Kernels from this size on also get the FFT form: below it the FFT's
// fixed costs (transforms, the complex products' four real ones) eat the
// saving.
constexpr int64_t kFftMinKernel = 7;
constexpr int64_t kFftSize = 64;
// Kernel 3 also gets the Winograd form F(4, 3): six products per four
// outputs instead of twelve. Larger tiles save less each and round more.
constexpr int64_t kWinogradKernel = 3;
constexpr int64_t kWinogradTile = 4;

// Output tiles: a block of output channels by a run of time steps. The run
// shrinks until there are enough tiles to keep a 16-core pool busy, so short
// inputs still spread over the cores while long ones keep tiles large enough
// for the matrix products to run near peak. Threads take whole tiles one at
// a time, so the last round leaves some threads idle; more, smaller tiles
// shrink that share at no measurable cost on one thread. The tiling depends
// on the shape only, never on the thread count: oneDNN's blocking follows the tile's
// size, so a thread-dependent tiling would make the rounding of every sample
// depend on the host's thread setting.
struct Tiling {
    int64_t rows, cols, row_blocks, col_blocks;
    int64_t count() const { return row_blocks * col_blocks; }
};

Tiling make_tiling(int64_t out_ch, int64_t len) {
    Tiling t;
    t.rows = std::min<int64_t>(out_ch, 256);
    t.row_blocks = ceil_div(out_ch, t.rows);
    constexpr int64_t want = 128;
    t.cols = 512;
    while (t.cols > 64 && t.row_blocks * ceil_div(len, t.cols) < want) t.cols /= 2;
    // A short run (a streaming window's span) still leaves too few tiles:
    // split the channels further, down to blocks of 64.
    while (t.rows > 64 && ceil_div(out_ch, t.rows) * ceil_div(len, t.cols) < want) t.rows /= 2;
    t.row_blocks = ceil_div(out_ch, t.rows);
    t.col_blocks = ceil_div(len, t.cols);
    return t;
}

// A transposed convolution of stride s computes output m = Q·s + r − p
// (0 <= r < s) from the inputs Q − u through the taps j = r + u·s < k. Its
// tiles are blocks of output channels by runs of `steps` consecutive Q, so
// each tile holds whole groups of s outputs except at the span's two ends,
// and two tiles never write the same output.
struct UpTiling {
    int64_t rows, row_blocks, steps, col_blocks;
    int64_t q_lo;                  // Q of the span's first output
    int64_t out_lo, out_hi, s, p;  // the span and the layer's stride and padding
    int64_t count() const { return row_blocks * col_blocks; }
    // The outputs [m0, m1) of column block t.
    std::pair<int64_t, int64_t> outputs(int64_t t) const {
        const int64_t q0 = q_lo + t * steps;
        return {std::max(out_lo, q0 * s - p), std::min(out_hi, (q0 + steps) * s - p)};
    }
};

// Each tile is one product [rows·k, in] by [in, inputs], for which oneDNN
// packs the tile's taps and inputs anew: long runs (up to 256 steps) keep
// the packing's share small. A short span first gets narrower blocks of
// channels (down to 16) and only then shorter runs (down to 64), so that a
// 16-core pool still gets enough tiles. Like make_tiling, it follows the
// shape only.
UpTiling make_up_tiling(int64_t out_ch, int64_t out_lo, int64_t out_hi, int64_t s, int64_t p) {
    constexpr int64_t want = 128;
    UpTiling t;
    t.q_lo = floor_div(out_lo + p, s);
    t.out_lo = out_lo;
    t.out_hi = out_hi;
    t.s = s;
    t.p = p;
    const int64_t groups = floor_div(out_hi - 1 + p, s) - t.q_lo + 1; // the Q of the span
    const auto tiles = [&] { return ceil_div(out_ch, t.rows) * ceil_div(groups, t.steps); };
    t.rows = std::min<int64_t>(out_ch, 64);
    t.steps = 256;
    while (t.rows > 16 && tiles() < want) t.rows /= 2;
    while (t.steps > 64 && tiles() < want) t.steps /= 2;
    t.row_blocks = ceil_div(out_ch, t.rows);
    t.col_blocks = ceil_div(groups, t.steps);
    return t;
}

// Runs fn(tile) for every tile, at most one thread per tile.
template <class F> void for_each_tile(int64_t count, const F &fn) {
    for_each_task(count, std::min<int64_t>(count, at::get_num_threads()), fn);
}

} // namespace

Padded Padded::from(const torch::Tensor &x, int64_t margin) {
    auto v = x.dim() == 3 ? x.squeeze(0) : x;
    require(v.dim() == 2, "expected [1, C, L] or [C, L]");
    Padded p = zeros(v.size(0), v.size(1), margin);
    p.storage.narrow(1, margin, v.size(1)).copy_(v);
    return p;
}

Padded Padded::zeros(int64_t channels, int64_t len, int64_t margin) {
    Padded p;
    p.storage = torch::zeros({channels, len + 2 * margin});
    p.margin = margin;
    p.len = len;
    return p;
}

// ---------------------------------------------------------------------------
// TapConv1d

TapConv1d TapConv1d::conv(const torch::Tensor &weight, const torch::Tensor &bias, int64_t padding,
                          int64_t dilation, Epilogue epilogue) {
    require(weight.dim() == 3, "conv weight must be [out, in, k]");
    require(!bias.defined() || (bias.dim() == 1 && bias.size(0) == weight.size(0)),
            "conv bias must be [out]");
    require(padding >= 0 && dilation >= 1, "bad padding or dilation");
    TapConv1d c;
    c.out_ch_ = weight.size(0);
    c.in_ch_ = weight.size(1);
    c.kernel_ = weight.size(2);
    c.padding_ = padding;
    c.dilation_ = dilation;
    c.epilogue_ = epilogue;
    c.taps_ = weight.detach().to(torch::kFloat).permute({2, 0, 1}).contiguous();
    c.bias_ = bias.defined() ? bias.detach().to(torch::kFloat).contiguous()
                             : torch::zeros({c.out_ch_});
    if (c.kernel_ >= kFftMinKernel) c.fft_ = std::make_shared<const FftConv>(c.taps_, dilation, kFftSize);
    if (c.kernel_ == kWinogradKernel)
        c.winograd_ = std::make_shared<const WinogradConv>(c.taps_, dilation, kWinogradTile);
    return c;
}

TapConv1d TapConv1d::transposed(const torch::Tensor &weight, const torch::Tensor &bias,
                                int64_t stride, int64_t padding, Epilogue epilogue) {
    require(weight.dim() == 3, "transposed conv weight must be [in, out, k]");
    require(!bias.defined() || (bias.dim() == 1 && bias.size(0) == weight.size(1)),
            "transposed conv bias must be [out]");
    require(stride >= 1 && padding >= 0, "bad stride or padding");
    TapConv1d c;
    c.transposed_ = true;
    c.in_ch_ = weight.size(0);
    c.out_ch_ = weight.size(1);
    c.kernel_ = weight.size(2);
    c.stride_ = stride;
    c.padding_ = padding;
    c.epilogue_ = epilogue;
    // Tap j maps input channel i to output channel o through W[i, o, j]. The
    // rows (o, j) of a block of output channels are consecutive, so one
    // product takes every tap of a block at once.
    c.taps_ = weight.detach().to(torch::kFloat).permute({1, 2, 0}).contiguous();
    c.bias_ = bias.defined() ? bias.detach().to(torch::kFloat).contiguous()
                             : torch::zeros({c.out_ch_});
    return c;
}

TapConv1d TapConv1d::direct_only() const {
    TapConv1d c = *this;
    c.fft_.reset();
    c.winograd_.reset();
    return c;
}

bool TapConv1d::uses_fft(int64_t len) const { return fft_ && fft_->pays(len); }
bool TapConv1d::uses_winograd(int64_t len) const { return winograd_ && winograd_->pays(len); }

double TapConv1d::multiply_adds(int64_t out_lo, int64_t out_hi) const {
    const int64_t len = out_hi - out_lo;
    if (len <= 0) return 0;
    const double mix = double(out_ch_) * double(in_ch_);
    if (transposed_) {
        // Each column block of tiles takes every tap of every input its
        // outputs read: neighbouring blocks share the inputs at their seam.
        const UpTiling tiling = make_up_tiling(out_ch_, out_lo, out_hi, stride_, padding_);
        double inputs = 0;
        for (int64_t t = 0; t < tiling.col_blocks; ++t) {
            const auto [m0, m1] = tiling.outputs(t);
            const auto [q0, q1] = input_span(m0, m1);
            inputs += double(q1 - q0);
        }
        return double(kernel_) * mix * inputs;
    }
    if (uses_fft(len)) return fft_->multiply_adds(len);
    if (uses_winograd(len)) return winograd_->multiply_adds(len);
    return double(kernel_) * mix * double(len);
}

torch::Tensor TapConv1d::weight_view() const {
    // taps_ is [k, out, in], or [out, k, in] for a transposed layer, whose
    // weight was [in, out, k].
    return transposed_ ? taps_.permute({2, 0, 1}) : taps_.permute({1, 2, 0});
}

int64_t TapConv1d::out_length(int64_t len) const {
    if (transposed_) return (len - 1) * stride_ - 2 * padding_ + kernel_;
    return len + 2 * padding_ - dilation_ * (kernel_ - 1);
}

int64_t TapConv1d::needed_margin() const {
    // Transposed: output m = q·s + r − p reads inputs q − u for the phase's
    // taps u < ceil(k / s), and q runs at most one step past the input's
    // end; this bound covers both sides with room to spare.
    if (transposed_) return ceil_div(kernel_, stride_) + 1;
    return padding_;
}

void TapConv1d::run(const Padded &src, Padded &dst) const {
    require(src.storage.defined() && src.len >= 1 && out_length(src.len) >= 1,
            "input shorter than the kernel");
    require(dst.storage.defined() && dst.len == out_length(src.len),
            "destination length does not match");
    run_range(src, 0, dst, 0, 0, dst.len);
}

std::pair<int64_t, int64_t> TapConv1d::input_span(int64_t out_lo, int64_t out_hi) const {
    // Transposed: output m collects the inputs q with 0 <= m + p - q·s < k.
    if (transposed_)
        return {ceil_div(out_lo + padding_ - kernel_ + 1, stride_),
                floor_div(out_hi - 1 + padding_, stride_) + 1};
    return {out_lo - padding_, out_hi - padding_ + dilation_ * (kernel_ - 1)};
}

void TapConv1d::run_range(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                          int64_t out_lo, int64_t out_hi) const {
    run_checked(src, src_lo, dst, dst_lo, out_lo, out_hi, nullptr);
}

void TapConv1d::run_range_on_leaky(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                                   int64_t out_lo, int64_t out_hi, float input_slope) const {
    require(!transposed_, "a transposed layer does not apply its input's activation");
    run_checked(src, src_lo, dst, dst_lo, out_lo, out_hi, &input_slope);
}

void TapConv1d::run_checked(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo, int64_t out_lo,
                            int64_t out_hi, const float *input_slope) const {
    require(src.storage.defined() && src.channels() == in_ch_, "source has the wrong channels");
    require(dst.storage.defined() && dst.channels() == out_ch_,
            "destination has the wrong channels");
    require(src.storage.is_contiguous() && dst.storage.is_contiguous() &&
                src.storage.scalar_type() == torch::kFloat &&
                dst.storage.scalar_type() == torch::kFloat,
            "buffers must be contiguous float tensors");
    require(out_lo < out_hi && out_lo >= dst_lo && out_hi <= dst_lo + dst.len,
            "output range outside the destination");
    // Every read must land in src's storage: its interior or a margin.
    const auto [in_lo, in_hi] = input_span(out_lo, out_hi);
    const int64_t right_room = src.stride() - src.margin - src.len;
    require(in_lo - src_lo >= -src.margin && in_hi - src_lo <= src.len + right_room,
            "source margin smaller than the padding");
    if (transposed_) run_transposed(src, src_lo, dst, dst_lo, out_lo, out_hi);
    else run_conv(src, src_lo, dst, dst_lo, out_lo, out_hi, input_slope);
}

namespace {

// The product is taken whichever sign v has, so that the compiler turns
// the choice into a vector blend: a branch on the sign of each activation
// is mispredicted about every other element.
inline float leaky(float v, float slope) {
    const float scaled = v * slope;
    return v >= 0.f ? v : scaled;
}

SABLE_ROW_CLONES void leaky_row(const float *s, float *d, int64_t n, float slope) {
    for (int64_t i = 0; i < n; ++i) d[i] = leaky(s[i], slope);
}

SABLE_ROW_CLONES void mean_leaky_row(const float *a, const float *b, const float *c, float *d, int64_t n,
                                     float divisor, float slope) {
    if (b && c)
        for (int64_t i = 0; i < n; ++i) d[i] = leaky((a[i] + b[i] + c[i]) / divisor, slope);
    else if (b)
        for (int64_t i = 0; i < n; ++i) d[i] = leaky((a[i] + b[i]) / divisor, slope);
    else
        for (int64_t i = 0; i < n; ++i) d[i] = leaky(a[i] / divisor, slope);
}

SABLE_ROW_CLONES void add_row(const float *s, float *d, int64_t n) {
    for (int64_t i = 0; i < n; ++i) d[i] += s[i];
}

// d <- bias (or d + bias when accumulating).
SABLE_ROW_CLONES void bias_row(float *d, int64_t n, float bias, bool accumulate) {
    if (accumulate)
        for (int64_t i = 0; i < n; ++i) d[i] += bias;
    else
        for (int64_t i = 0; i < n; ++i) d[i] = bias;
}

} // namespace

void TapConv1d::run_conv(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                         int64_t out_lo, int64_t out_hi, const float *input_slope) const {
    const int64_t len = out_hi - out_lo;
    const float *bias = bias_.data_ptr<float>();
    // Output position t reads input t + j·dilation − padding.
    const float *in0 = src.row(0) + (out_lo - src_lo) - padding_;
    const int64_t d0 = out_lo - dst_lo;
    if (uses_fft(len)) {
        fft_->run(in0, src.stride(), len, bias, epilogue_, dst.row(0) + d0, dst.stride(), input_slope != nullptr,
                  input_slope ? *input_slope : 0.f);
        return;
    }
    if (uses_winograd(len)) {
        winograd_->run(in0, src.stride(), len, bias, epilogue_, dst.row(0) + d0, dst.stride(),
                       input_slope != nullptr, input_slope ? *input_slope : 0.f);
        return;
    }
    const Tiling tiling = make_tiling(out_ch_, len);
    const float *taps = taps_.data_ptr<float>();
    for_each_tile(tiling.count(), [&](int64_t tile) {
        const int64_t o0 = (tile / tiling.col_blocks) * tiling.rows;
        const int64_t t0 = (tile % tiling.col_blocks) * tiling.cols;
        const int64_t mb = std::min(tiling.rows, out_ch_ - o0);
        const int64_t nb = std::min(tiling.cols, len - t0);
        // The tile's input rows, activated into scratch first where the
        // input's activation is applied here.
        const float *x = in0 + t0;
        int64_t ldx = src.stride();
        if (input_slope) {
            const int64_t width = nb + dilation_ * (kernel_ - 1);
            float *activated = thread_scratch(in_ch_ * width, kDirectInput);
            for (int64_t i = 0; i < in_ch_; ++i) leaky_row(x + i * ldx, activated + i * width, width, *input_slope);
            x = activated;
            ldx = width;
        }
        // Start from the bias (plus the old value when accumulating), then
        // add every tap's product on the shifted input in place.
        for (int64_t o = o0; o < o0 + mb; ++o) bias_row(dst.row(o) + d0 + t0, nb, bias[o], epilogue_.accumulate);
        for (int64_t j = 0; j < kernel_; ++j)
            sgemm(mb, nb, in_ch_, taps + (j * out_ch_ + o0) * in_ch_, in_ch_, x + j * dilation_, ldx, false, 1.f,
                  dst.row(o0) + d0 + t0, dst.stride());
        if (epilogue_.leaky)
            for (int64_t o = o0; o < o0 + mb; ++o) {
                float *d = dst.row(o) + d0 + t0;
                leaky_row(d, d, nb, epilogue_.slope);
            }
    });
}

namespace {

// 8-float vectors: one AVX2 register, half an AVX-512 one, two SSE ones.
// 16 lanes would need cross-register shuffles on AVX2 and were no faster on
// AVX-512 here, where the interleave is bound by its stores. Code on them is
// built once per target and chosen at run time (see lanes.h).
using lanes8_t = vec_t<8>;

// The interleave of one tile: y holds, for each of its `rows` output
// channels o, the k rows (o, j) of tap j's products on the inputs [qa, qa +
// ldy); output m of channel o gets bias[o] plus the products of its taps,
// added in order of u, then the epilogue.
struct UpInterleave {
    const float *y;
    int64_t ldy, rows, k, qa, m0, m1, s, p;
    const float *bias;
    ConvEpilogue fin;
    float *dst; // row 0 at output position 0
    int64_t dst_stride;
};

SABLE_INLINE float finish(float v, float old, const ConvEpilogue &fin) {
    if (fin.leaky) v = leaky(v, fin.slope);
    return fin.accumulate ? old + v : v;
}

// Outputs [lo, hi) of channel o, one at a time.
SABLE_INLINE void interleave_scalar(const UpInterleave &a, int64_t o, int64_t lo, int64_t hi) {
    const float *yo = a.y + o * a.k * a.ldy;
    float *d = a.dst + o * a.dst_stride;
    for (int64_t m = lo; m < hi; ++m) {
        const int64_t q = floor_div(m + a.p, a.s), r = m + a.p - q * a.s;
        float v = a.bias[o];
        for (int64_t j = r, i = q - a.qa; j < a.k; j += a.s, --i) v += yo[j * a.ldy + i];
        d[m] = finish(v, d[m], a.fin);
    }
}

// With S phases (2, 4 or 8) and k = U·S (U = 0: any multiple, counted at
// run time): W consecutive Q at a time (W the lanes of a vector V, at least
// S), the S phase vectors summed over their taps and then zipped into S
// vectors of consecutive outputs. A zip round pairs the vectors whose index
// differs in one bit and moves that bit into the lowest lane bit; after
// log2(S) rounds vector v, lane l holds phase l mod S of step W·v / S + l /
// S, which is output order.
template <int S, int U, class V> SABLE_INLINE void interleave_vectors(const UpInterleave &a) {
    constexpr int64_t W = sizeof(V) / sizeof(float);
    static_assert(S <= W, "a vector holds at least one group of outputs");
    // Locals, as the stores through float pointers could alias a's fields.
    const int64_t taps_per_phase = U ? U : a.k / S, ldy = a.ldy, qa = a.qa, p = a.p, m1 = a.m1;
    const bool leaky = a.fin.leaky, accumulate = a.fin.accumulate;
    const float slope = a.fin.slope;
    const int64_t first = ceil_div(a.m0 + p, S); // first Q whose whole group lies in the tile
    for (int64_t o = 0; o < a.rows; ++o) {
        const float *yo = a.y + o * a.k * ldy - qa;
        float *d = a.dst + o * a.dst_stride - p;
        const V b = splat_as<V>(a.bias[o]);
        int64_t q = first;
        for (; (q + W) * S - p <= m1; q += W) {
            V v[S];
            for (int r = 0; r < S; ++r) {
                v[r] = b + load_as<V>(yo + r * ldy + q);
                for (int64_t u = 1; u < taps_per_phase; ++u) v[r] += load_as<V>(yo + (u * S + r) * ldy + q - u);
            }
            for (int half = S / 2; half >= 1; half /= 2)
                for (int i = 0; i < S; ++i)
                    if (!(i & half)) {
                        const V lo = low_zip(v[i], v[i + half]), hi = high_zip(v[i], v[i + half]);
                        v[i] = lo;
                        v[i + half] = hi;
                    }
            float *out = d + q * S;
            for (int i = 0; i < S; ++i) {
                V w = v[i];
                if (leaky) w = leaky_as(w, slope);
                if (accumulate) w += load_as<V>(out + i * W);
                store_as(out + i * W, w);
            }
        }
        interleave_scalar(a, o, a.m0, std::min(m1, first * S - p));
        interleave_scalar(a, o, std::max(a.m0, q * S - p), m1);
    }
}

// S = 0: any stride, one output at a time.
template <int S, class V> SABLE_INLINE void interleave_body(const UpInterleave &a) {
    if constexpr (S == 0) {
        for (int64_t o = 0; o < a.rows; ++o) interleave_scalar(a, o, a.m0, a.m1);
    } else if (a.k == 2 * S) {
        interleave_vectors<S, 2, V>(a);
    } else {
        interleave_vectors<S, 0, V>(a);
    }
}

template <int S> __attribute__((target("avx512f,avx512vl,avx2,fma"))) void interleave_avx512(const UpInterleave &a) {
    interleave_body<S, lanes8_t>(a);
}
template <int S> __attribute__((target("avx2,fma"))) void interleave_avx2(const UpInterleave &a) {
    interleave_body<S, lanes8_t>(a);
}
template <int S> void interleave_base(const UpInterleave &a) { interleave_body<S, lanes8_t>(a); }

template <int S> void interleave_on(const UpInterleave &a) {
    switch (cpu_isa()) {
    case Isa::avx512: return interleave_avx512<S>(a);
    case Isa::avx2: return interleave_avx2<S>(a);
    default: return interleave_base<S>(a);
    }
}

void interleave(const UpInterleave &a) {
    if (a.k % a.s == 0) switch (a.s) {
        case 2: return interleave_on<2>(a);
        case 4: return interleave_on<4>(a);
        case 8: return interleave_on<8>(a);
        default: break;
        }
    interleave_on<0>(a);
}

} // namespace

void TapConv1d::run_transposed(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                               int64_t out_lo, int64_t out_hi) const {
    const UpTiling tiling = make_up_tiling(out_ch_, out_lo, out_hi, stride_, padding_);
    const float *taps = taps_.data_ptr<float>();
    const int64_t k = kernel_;
    const int64_t most_inputs = tiling.steps + ceil_div(k, stride_);
    for_each_tile(tiling.count(), [&](int64_t tile) {
        const int64_t o0 = (tile / tiling.col_blocks) * tiling.rows;
        const int64_t mb = std::min(tiling.rows, out_ch_ - o0);
        const auto [m0, m1] = tiling.outputs(tile % tiling.col_blocks);
        // Every tap of every input the tile's outputs read, in one product:
        // the rows (o, j) of the prepared taps are consecutive for a block
        // of channels, and the input rows are read in place.
        const auto [qa, qb] = input_span(m0, m1);
        const int64_t ny = qb - qa;
        float *y = thread_scratch(tiling.rows * k * most_inputs, kPhaseScratch);
        sgemm(mb * k, ny, in_ch_, taps + o0 * k * in_ch_, in_ch_, src.row(0) + (qa - src_lo), src.stride(), false,
              0.f, y, ny);
        interleave({y, ny, mb, k, qa, m0, m1, stride_, padding_, bias_.data_ptr<float>() + o0, epilogue_,
                    dst.row(o0) - dst_lo, dst.stride()});
    });
}

// ---------------------------------------------------------------------------
// Element-wise passes. Those over whole buffers map zero margins to zero
// margins; the mean writes only the range it is given.

namespace {

void require_same(const Padded &a, const Padded &b) {
    require(a.storage.defined() && b.storage.defined() && a.storage.sizes() == b.storage.sizes() &&
                a.margin == b.margin && a.storage.is_contiguous() && b.storage.is_contiguous(),
            "element-wise operands must be buffers of one shape");
}

} // namespace

void leaky_relu_into(const Padded &src, Padded &dst, float slope) {
    require_same(src, dst);
    const float *s = src.storage.data_ptr<float>();
    float *d = dst.storage.data_ptr<float>();
    parallel_range(0, src.storage.numel(), kElementGrain, [&](int64_t b, int64_t e) {
        leaky_row(s + b, d + b, e - b, slope);
    });
}

void mean_leaky_relu_into(const Padded &a, const Padded *b, const Padded *c, int64_t src_lo, float divisor,
                          float slope, Padded &dst, int64_t dst_lo, int64_t lo, int64_t hi) {
    if (b) require_same(a, *b);
    if (c) require_same(a, *c);
    require(a.storage.defined() && a.storage.is_contiguous(), "element-wise operands must be contiguous buffers");
    require(dst.storage.defined() && dst.storage.is_contiguous() && dst.channels() == a.channels(),
            "destination has the wrong channels");
    require(lo <= hi && lo >= src_lo && hi <= src_lo + a.len && lo >= dst_lo && hi <= dst_lo + dst.len,
            "element-wise range outside the buffers");
    const int64_t n = hi - lo;
    if (n == 0) return;
    // Tasks are runs of a row, so that a few long rows still spread over
    // every thread, and a short range stays on one.
    const int64_t run = std::min<int64_t>(n, kElementGrain), runs = ceil_div(n, run);
    parallel_range(0, a.channels() * runs, ceil_div(kElementGrain, run), [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            const int64_t ch = task / runs, t0 = (task % runs) * run, len = std::min(run, n - t0);
            const int64_t at = lo - src_lo + t0;
            mean_leaky_row(a.row(ch) + at, b ? b->row(ch) + at : nullptr, c ? c->row(ch) + at : nullptr,
                           dst.row(ch) + (lo - dst_lo) + t0, len, divisor, slope);
        }
    });
}

void add_into(const Padded &src, Padded &dst) {
    require_same(src, dst);
    const float *s = src.storage.data_ptr<float>();
    float *d = dst.storage.data_ptr<float>();
    parallel_range(0, src.storage.numel(), kElementGrain, [&](int64_t b, int64_t e) { add_row(s + b, d + b, e - b); });
}

// ---------------------------------------------------------------------------
// Last convolution: C -> 1 channel with tanh

torch::Tensor conv_to_mono_tanh(const Padded &u, const torch::Tensor &weight) {
    return conv_to_mono_tanh(u, weight, 0, u.len);
}

torch::Tensor conv_to_mono_tanh(const Padded &u, const torch::Tensor &weight, int64_t begin,
                                int64_t count) {
    require(weight.dim() == 3 && weight.size(0) == 1 && weight.size(2) % 2 == 1,
            "mono conv weight must be [1, C, k] with an odd k");
    const int64_t channels = weight.size(1), k = weight.size(2), pad = (k - 1) / 2;
    require(u.storage.defined() && u.channels() == channels && u.margin >= pad,
            "mono conv input has the wrong channels or too small a margin");
    require(begin >= 0 && count >= 0 && begin + count <= u.len, "mono conv range outside the input");
    auto w = weight.detach().to(torch::kFloat).contiguous();
    auto out = torch::empty({1, 1, count});
    const float *pw = w.data_ptr<float>();
    float *po = out.data_ptr<float>();
    constexpr int64_t kRun = 1024;
    parallel_range(0, ceil_div(count, kRun), 1, [&](int64_t b, int64_t e) {
        float acc[kRun];
        for (int64_t blk = b; blk < e; ++blk) {
            const int64_t t0 = blk * kRun, n = std::min(kRun, count - t0);
            std::fill(acc, acc + n, 0.f);
            for (int64_t c = 0; c < channels; ++c) {
                const float *x = u.row(c) + begin + t0 - pad;
                for (int64_t j = 0; j < k; ++j) {
                    const float wj = pw[c * k + j];
                    for (int64_t i = 0; i < n; ++i) acc[i] += wj * x[i + j];
                }
            }
            for (int64_t i = 0; i < n; ++i) po[t0 + i] = std::tanh(acc[i]);
        }
    });
    return out;
}

double conv_to_mono_multiply_adds(const torch::Tensor &weight, int64_t count) {
    return double(weight.numel()) * double(std::max<int64_t>(0, count));
}

} // namespace sable
