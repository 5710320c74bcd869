#include "model/fast_conv.h"

#include <ATen/Parallel.h>
#include <oneapi/dnnl/dnnl.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sable {

namespace {

// Element-wise passes are memory-bound: below this many elements a second
// thread costs more than it saves, so small tensors stay on one core.
constexpr int64_t kElementGrain = 1 << 15;

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("fast_conv: " + what);
}

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Row-major C[M, N] = A[M, K] B[K, N] + beta C through oneDNN's sgemm.
// Inside a parallel region oneDNN runs the product on the calling thread;
// outside one (a single tile, or a one-thread pool) it would spread it over
// the whole pool with a blocking, and so a rounding, of its own. Every tile
// is therefore computed on one thread, so the samples do not depend on the
// host's thread setting.
void gemm(int64_t m, int64_t n, int64_t k, const float *a, int64_t lda, const float *b,
          int64_t ldb, float beta, float *c, int64_t ldc) {
#ifdef _OPENMP
    const int pool = omp_in_parallel() ? 1 : omp_get_max_threads();
    if (pool > 1) omp_set_num_threads(1); // this thread's setting only
#endif
    const dnnl_status_t status = dnnl_sgemm('N', 'N', m, n, k, 1.f, a, lda, b, ldb, beta, c, ldc);
#ifdef _OPENMP
    if (pool > 1) omp_set_num_threads(pool);
#endif
    if (status != dnnl_success) throw std::runtime_error("fast_conv: sgemm failed");
}

// Output tiles: a block of output channels by a run of time steps. The run
// shrinks until there are enough tiles to keep a 16-core pool busy, so short
// inputs still spread over the cores while long ones keep tiles large enough
// for the matrix products to run near peak. Each thread takes an equal share
// of whole tiles, so with n tiles on p threads the last round leaves some
// idle: 64 tiles on 15 threads run as 5 rounds of 15 slots (85 % busy), 128
// as 9 (95 %); smaller tiles cost nothing measurable on one thread. The tiling depends on the shape
// only, never on the thread count: oneDNN's blocking follows the tile's
// size, so a thread-dependent tiling would make the rounding of every sample
// depend on the host's thread setting.
struct Tiling {
    int64_t rows, cols, row_blocks, col_blocks;
    int64_t count() const { return row_blocks * col_blocks; }
};

// `step` is the number of outputs per input step: a transposed convolution
// of stride s computes each of its s phases on cols / s inputs, so its runs
// are s times longer to give every product as many columns.
Tiling make_tiling(int64_t out_ch, int64_t len, int64_t step = 1) {
    Tiling t;
    t.rows = std::min<int64_t>(out_ch, 256);
    t.row_blocks = ceil_div(out_ch, t.rows);
    constexpr int64_t want = 128;
    t.cols = 512 * step;
    while (t.cols > 64 * step && t.row_blocks * ceil_div(len, t.cols) < want) t.cols /= 2;
    // A short run (a streaming window's span) still leaves too few tiles:
    // split the channels further, down to blocks of 64.
    while (t.rows > 64 && ceil_div(out_ch, t.rows) * ceil_div(len, t.cols) < want) t.rows /= 2;
    t.row_blocks = ceil_div(out_ch, t.rows);
    t.col_blocks = ceil_div(len, t.cols);
    return t;
}

// Runs fn(tile) for every tile, handing the tiles out one at a time from a
// shared counter rather than in fixed shares: a thread whose core is also
// busy with other work takes fewer tiles instead of holding up the whole
// region, and tiles of unequal cost even out. Which thread computes a tile
// does not change its values.
template <class F> void for_each_tile(int64_t count, const F &fn) {
    std::atomic<int64_t> next{0};
    const int64_t workers = std::min<int64_t>(count, at::get_num_threads());
    at::parallel_for(0, workers, 1, [&](int64_t, int64_t) {
        for (int64_t tile; (tile = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(tile);
    });
}

// Per-thread scratch for the transposed convolution's phase outputs; kept so
// the tiles do not go through the allocator.
float *scratch(int64_t n) {
    thread_local std::vector<float> buf;
    if (int64_t(buf.size()) < n) buf.resize(size_t(n));
    return buf.data();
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
    // Tap j maps input channel i to output channel o through W[i, o, j]; as
    // a left factor of the input that is W[:, :, j] transposed.
    c.taps_ = weight.detach().to(torch::kFloat).permute({2, 1, 0}).contiguous();
    c.bias_ = bias.defined() ? bias.detach().to(torch::kFloat).contiguous()
                             : torch::zeros({c.out_ch_});
    return c;
}

torch::Tensor TapConv1d::weight_view() const {
    // taps_ is [k, out, in]; a transposed layer's weight was [in, out, k].
    return transposed_ ? taps_.permute({2, 1, 0}) : taps_.permute({1, 2, 0});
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
    else run_conv(src, src_lo, dst, dst_lo, out_lo, out_hi);
}

namespace {

inline float leaky(float v, float slope) { return v >= 0.f ? v : v * slope; }

} // namespace

void TapConv1d::run_conv(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                         int64_t out_lo, int64_t out_hi) const {
    const int64_t len = out_hi - out_lo;
    const Tiling tiling = make_tiling(out_ch_, len);
    const float *taps = taps_.data_ptr<float>();
    const float *bias = bias_.data_ptr<float>();
    // Output position t reads input t + j·dilation − padding.
    const float *in0 = src.row(0) + (out_lo - src_lo) - padding_;
    const int64_t d0 = out_lo - dst_lo;
    for_each_tile(tiling.count(), [&](int64_t tile) {
        const int64_t o0 = (tile / tiling.col_blocks) * tiling.rows;
        const int64_t t0 = (tile % tiling.col_blocks) * tiling.cols;
        const int64_t mb = std::min(tiling.rows, out_ch_ - o0);
        const int64_t nb = std::min(tiling.cols, len - t0);
        // Start from the bias (plus the old value when accumulating), then
        // add every tap's product on the shifted input in place.
        for (int64_t o = o0; o < o0 + mb; ++o) {
            float *d = dst.row(o) + d0 + t0;
            if (epilogue_.accumulate)
                for (int64_t i = 0; i < nb; ++i) d[i] += bias[o];
            else
                std::fill(d, d + nb, bias[o]);
        }
        for (int64_t j = 0; j < kernel_; ++j)
            gemm(mb, nb, in_ch_, taps + (j * out_ch_ + o0) * in_ch_, in_ch_,
                 in0 + t0 + j * dilation_, src.stride(), 1.f, dst.row(o0) + d0 + t0,
                 dst.stride());
        if (epilogue_.leaky)
            for (int64_t o = o0; o < o0 + mb; ++o) {
                float *d = dst.row(o) + d0 + t0;
                for (int64_t i = 0; i < nb; ++i) d[i] = leaky(d[i], epilogue_.slope);
            }
    });
}

void TapConv1d::run_transposed(const Padded &src, int64_t src_lo, Padded &dst, int64_t dst_lo,
                               int64_t out_lo, int64_t out_hi) const {
    const Tiling tiling = make_tiling(out_ch_, out_hi - out_lo, stride_);
    const float *taps = taps_.data_ptr<float>();
    const float *bias = bias_.data_ptr<float>();
    const int64_t s = stride_, p = padding_;
    for_each_tile(tiling.count(), [&](int64_t tile) {
        float *phase = scratch(tiling.rows * (tiling.cols / s + 2));
        const int64_t o0 = (tile / tiling.col_blocks) * tiling.rows;
        const int64_t m0 = out_lo + (tile % tiling.col_blocks) * tiling.cols;
        const int64_t mb = std::min(tiling.rows, out_ch_ - o0);
        const int64_t m1 = std::min(m0 + tiling.cols, out_hi);
        // Output m = q·s + r − p collects the taps j ≡ r (mod s) of the
        // inputs q − u, j = r + u·s: phase r is an ordinary convolution.
        // m and q are positions in the whole sequence.
        for (int64_t r = 0; r < s; ++r) {
            const int64_t q0 = ceil_div(m0 + p - r, s), q1 = floor_div(m1 - 1 + p - r, s);
            const int64_t nq = q1 - q0 + 1;
            if (nq <= 0) continue;
            for (int64_t o = 0; o < mb; ++o) std::fill(phase + o * nq, phase + (o + 1) * nq, bias[o0 + o]);
            for (int64_t u = 0, j = r; j < kernel_; ++u, j += s)
                gemm(mb, nq, in_ch_, taps + (j * out_ch_ + o0) * in_ch_, in_ch_,
                     src.row(0) + (q0 - src_lo) - u, src.stride(), 1.f, phase, nq);
            for (int64_t o = 0; o < mb; ++o) {
                float *d = dst.row(o0 + o) - dst_lo;
                const float *ph = phase + o * nq;
                for (int64_t i = 0; i < nq; ++i) {
                    float v = ph[i];
                    if (epilogue_.leaky) v = leaky(v, epilogue_.slope);
                    float &out = d[(q0 + i) * s + r - p];
                    out = epilogue_.accumulate ? out + v : v;
                }
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Element-wise passes, over whole buffers: every operation maps zero margins
// to zero margins.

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
    at::parallel_for(0, src.storage.numel(), kElementGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) d[i] = leaky(s[i], slope);
    });
}

void mean_leaky_relu_into(const Padded &a, const Padded *b, float divisor, float slope,
                          Padded &dst) {
    require_same(a, dst);
    const float *pa = a.storage.data_ptr<float>();
    float *d = dst.storage.data_ptr<float>();
    if (!b) {
        at::parallel_for(0, a.storage.numel(), kElementGrain, [&](int64_t s, int64_t e) {
            for (int64_t i = s; i < e; ++i) d[i] = leaky(pa[i] / divisor, slope);
        });
        return;
    }
    require_same(*b, dst);
    const float *pb = b->storage.data_ptr<float>();
    at::parallel_for(0, a.storage.numel(), kElementGrain, [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e; ++i) d[i] = leaky((pa[i] + pb[i]) / divisor, slope);
    });
}

void add_into(const Padded &src, Padded &dst) {
    require_same(src, dst);
    const float *s = src.storage.data_ptr<float>();
    float *d = dst.storage.data_ptr<float>();
    at::parallel_for(0, src.storage.numel(), kElementGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) d[i] += s[i];
    });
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
    at::parallel_for(0, ceil_div(count, kRun), 1, [&](int64_t b, int64_t e) {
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

// ---------------------------------------------------------------------------
// FastDecoder

namespace {

constexpr float kStageSlope = 0.1f;  // leaky ReLU inside the decoder
constexpr float kFinalSlope = 0.01f; // before conv_post

TapConv1d::Epilogue plain() { return {}; }
TapConv1d::Epilogue leaky_out(float slope) { return {true, slope, false}; }
TapConv1d::Epilogue accumulate() { return {false, 0.f, true}; }

} // namespace

// Six flat buffers, each grown to the largest stage (channels x padded
// length); every stage views them at its own shape. Roles per stage: the
// upsampled x; its activation a (read by every block's first convolution,
// then overwritten with the next stage's input); the activation of later
// iterations; the inner activation t; block 0's running sum, which becomes
// the stage sum; the running sum of the other blocks.
struct FastDecoder::Workspace {
    std::array<torch::Tensor, 6> flat;
    Padded view(int role, int64_t channels, int64_t len, int64_t margin) {
        const int64_t width = len + 2 * margin, n = channels * width;
        auto &buf = flat[size_t(role)];
        if (!buf.defined() || buf.numel() < n) buf = torch::empty({n});
        Padded p;
        p.storage = buf.narrow(0, 0, n).view({channels, width});
        p.margin = margin;
        p.len = len;
        p.storage.narrow(1, 0, margin).zero_();
        p.storage.narrow(1, margin + len, margin).zero_();
        return p;
    }
};

FastDecoder::FastDecoder(const DecoderParams &p)
    : in_channels_(p.pre_weight.size(1)),
      post_weight_(p.post_weight.detach().to(torch::kFloat).contiguous()) {
    require(p.up_weight.size() == p.resblocks.size() && p.up_bias.size() == p.up_weight.size() &&
                p.up_stride.size() == p.up_weight.size() &&
                p.up_padding.size() == p.up_weight.size(),
            "one upsampling layer and one set of residual blocks per stage");
    // conv_pre's output is only ever read through the first leaky ReLU.
    pre_.push_back(TapConv1d::conv(p.pre_weight, p.pre_bias, p.pre_padding, 1,
                                   p.up_weight.empty() ? leaky_out(kFinalSlope)
                                                       : leaky_out(kStageSlope)));
    margin_ = std::max<int64_t>(pre_[0].needed_margin(), (post_weight_.size(2) - 1) / 2);
    for (size_t i = 0; i < p.up_weight.size(); ++i) {
        ups_.push_back(TapConv1d::transposed(p.up_weight[i], p.up_bias[i], p.up_stride[i],
                                             p.up_padding[i], plain()));
        upsampling_ *= p.up_stride[i];
        margin_ = std::max(margin_, ups_.back().needed_margin());
        require(!p.resblocks[i].empty(), "a stage needs at least one residual block");
        std::vector<PreparedBlock> stage;
        for (const auto &rb : p.resblocks[i]) {
            require(rb.convs1.size() == rb.convs2.size(), "convs1 and convs2 must pair up");
            PreparedBlock blk;
            for (size_t n = 0; n < rb.convs1.size(); ++n) {
                const auto &c1 = rb.convs1[n], &c2 = rb.convs2[n];
                blk.convs1.push_back(TapConv1d::conv(c1.weight, c1.bias, c1.padding, c1.dilation,
                                                     leaky_out(kStageSlope)));
                blk.convs2.push_back(
                    TapConv1d::conv(c2.weight, c2.bias, c2.padding, c2.dilation, accumulate()));
                margin_ = std::max({margin_, blk.convs1.back().needed_margin(),
                                    blk.convs2.back().needed_margin()});
            }
            stage.push_back(std::move(blk));
        }
        blocks_.push_back(std::move(stage));
    }
    workspace_ = std::make_unique<Workspace>();
}

FastDecoder::~FastDecoder() = default;

void FastDecoder::share_weights(const DecoderParams &p) const {
    // set_data keeps each tensor's identity (a module's registered parameter
    // stays registered) and only swaps what it points at; the values are the
    // same floats, so both paths compute as before.
    auto share = [](const torch::Tensor &weight, const TapConv1d &conv) {
        auto view = conv.weight_view();
        require(weight.defined() && weight.sizes() == view.sizes() &&
                    weight.scalar_type() == view.scalar_type(),
                "shared weight does not match its prepared copy");
        weight.set_data(view);
    };
    share(p.pre_weight, pre_[0]);
    for (size_t i = 0; i < ups_.size(); ++i) {
        share(p.up_weight[i], ups_[i]);
        for (size_t j = 0; j < blocks_[i].size(); ++j)
            for (size_t n = 0; n < blocks_[i][j].convs1.size(); ++n) {
                share(p.resblocks[i][j].convs1[n].weight, blocks_[i][j].convs1[n]);
                share(p.resblocks[i][j].convs2[n].weight, blocks_[i][j].convs2[n]);
            }
    }
}

// ---------------------------------------------------------------------------
// Range-limited decoding

namespace {

struct Span {
    int64_t lo = 0, hi = 0;
    int64_t len() const { return hi - lo; }
};

Span clip(std::pair<int64_t, int64_t> s, int64_t length) {
    return {std::max<int64_t>(0, s.first), std::min(length, s.second)};
}

Span hull(Span a, Span b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }

} // namespace

// The spans every layer must produce, walked back from the requested output.
// A convolution's output span reads its input span (TapConv1d::input_span)
// clipped to the sequence: beyond the sequence's ends the input is the zero
// padding the whole pass sees too, and the buffers' margins hold exactly
// that. Inside a stage every buffer holds the stage's widest span (that of
// the upsampled x, which the widest residual block needs); each convolution
// computes only its own span, so what is computed is never contaminated by
// a cut edge and needs no cropping afterwards.
struct FastDecoder::RangePlan {
    int64_t frames = 0;
    Span z, pre; // latent rate: conv_pre's input and output
    struct Stage {
        int64_t length = 0; // samples of the whole sequence at this stage
        Span buf;           // what every buffer of the stage holds
        Span out;           // the stage output its consumer reads
        // Per block, per iteration: the spans of convs1[n]'s and convs2[n]'s
        // outputs.
        std::vector<std::vector<Span>> t, r;
    };
    std::vector<Stage> stages;
    Span post; // final samples
};

FastDecoder::RangePlan FastDecoder::plan_range(int64_t begin, int64_t end, int64_t frames) const {
    require(frames >= 1 && begin >= 0 && begin < end && end <= frames,
            "decoder range outside the sequence");
    RangePlan plan;
    plan.post = {begin * upsampling_, end * upsampling_};
    int64_t out_len = frames;
    for (const auto &up : ups_) out_len = up.out_length(out_len);
    require(plan.post.hi <= out_len, "decoder range outside the output");
    const int64_t post_pad = (post_weight_.size(2) - 1) / 2;
    const Span need = clip({plan.post.lo - post_pad, plan.post.hi + post_pad}, out_len);
    plan_stages(plan, frames, ups_.size(), need.lo, need.hi);
    return plan;
}

void FastDecoder::plan_stages(RangePlan &plan, int64_t frames, size_t top, int64_t need_lo,
                              int64_t need_hi) const {
    Span need{need_lo, need_hi};
    plan.frames = frames;
    plan.stages.resize(ups_.size());
    std::vector<int64_t> lengths(ups_.size() + 1, frames);
    for (size_t i = 0; i < ups_.size(); ++i) lengths[i + 1] = ups_[i].out_length(lengths[i]);
    require(need.hi <= lengths[top], "decoder range outside the output");
    for (size_t ii = top; ii-- > 0;) {
        RangePlan::Stage &st = plan.stages[ii];
        st.length = lengths[ii + 1];
        st.out = need;
        st.buf = need;
        const auto &stage = blocks_[ii];
        st.t.resize(stage.size());
        st.r.resize(stage.size());
        for (size_t j = 0; j < stage.size(); ++j) {
            const auto &blk = stage[j];
            const size_t n_it = blk.convs1.size();
            st.t[j].resize(n_it);
            st.r[j].resize(n_it);
            Span cur = need;
            for (size_t n = n_it; n-- > 0;) {
                st.r[j][n] = cur;
                const Span t = clip(blk.convs2[n].input_span(cur.lo, cur.hi), st.length);
                st.t[j][n] = t;
                cur = hull(cur, clip(blk.convs1[n].input_span(t.lo, t.hi), st.length));
            }
            st.buf = hull(st.buf, cur);
        }
        need = clip(ups_[ii].input_span(st.buf.lo, st.buf.hi), lengths[ii]);
    }
    plan.pre = need;
    plan.z = clip(pre_[0].input_span(need.lo, need.hi), frames);
}

std::pair<int64_t, int64_t> FastDecoder::input_frames(int64_t begin, int64_t end,
                                                      int64_t frames) const {
    const RangePlan plan = plan_range(begin, end, frames);
    return {plan.z.lo, plan.z.hi};
}

torch::Tensor FastDecoder::forward_range(const torch::Tensor &z, int64_t z_lo, int64_t frames,
                                         int64_t begin, int64_t end) {
    require(z.dim() == 3 && z.size(0) == 1 && z.size(1) == in_channels_,
            "decoder input must be [1, " + std::to_string(in_channels_) + ", T]");
    const RangePlan plan = plan_range(begin, end, frames);
    require(z_lo <= plan.z.lo && plan.z.hi <= z_lo + z.size(2),
            "latent window does not cover the frames the range reads");
    std::unique_lock<std::mutex> lock(workspace_mutex_, std::try_to_lock);
    Workspace local;
    Workspace &ws = lock.owns_lock() ? *workspace_ : local;
    return range_row(z, z_lo, plan, ws);
}

// Workspace roles (see Workspace).
enum { kX, kA, kA2, kT, kXS, kR };

Padded FastDecoder::run_pre(const torch::Tensor &z, int64_t z_lo, const RangePlan &plan,
                            Workspace &ws) const {
    const Padded input =
        Padded::from(z.narrow(2, plan.z.lo - z_lo, plan.z.len()).to(torch::kFloat), margin_);
    const auto &pre = pre_[0];
    // The buffers' margins are zero: the padding at a true end of the
    // sequence. Cut ends are never read (the plan holds every position read).
    Padded act = ws.view(kA, pre.out_channels(), plan.pre.len(), margin_);
    pre.run_range(input, plan.z.lo, act, plan.pre.lo, plan.pre.lo, plan.pre.hi);
    return act;
}

void FastDecoder::run_stage(size_t i, const RangePlan &plan, Workspace &ws, Padded &act,
                            int64_t &act_lo) const {
    const int64_t m = margin_;
    const auto &st = plan.stages[i];
    const auto &up = ups_[i];
    const int64_t ch = up.out_channels(), len = st.buf.len(), lo = st.buf.lo;
    Padded x_up = ws.view(kX, ch, len, m);
    up.run_range(act, act_lo, x_up, lo, lo, st.buf.hi);
    act = ws.view(kA, ch, len, m);
    act_lo = lo;
    leaky_relu_into(x_up, act, kStageSlope);

    // Each block starts from the upsampled x and adds its iterations'
    // convs2 outputs; the element-wise passes run over whole buffers,
    // values outside a span are never read.
    const auto &stage = blocks_[i];
    const float next_slope = i + 1 < ups_.size() ? kStageSlope : kFinalSlope;
    Padded sum = ws.view(kXS, ch, len, m), t = ws.view(kT, ch, len, m);
    Padded act2 = ws.view(kA2, ch, len, m), other = ws.view(kR, ch, len, m);
    for (size_t j = 0; j < stage.size(); ++j) {
        Padded &r = j == 0 ? sum : other;
        r.storage.copy_(x_up.storage);
        const auto &blk = stage[j];
        for (size_t n = 0; n < blk.convs1.size(); ++n) {
            // The first iteration's activation is the same for every
            // block of the stage: computed once above.
            if (n > 0) leaky_relu_into(r, act2, kStageSlope);
            blk.convs1[n].run_range(n == 0 ? act : act2, lo, t, lo, st.t[j][n].lo, st.t[j][n].hi);
            blk.convs2[n].run_range(t, lo, r, lo, st.r[j][n].lo, st.r[j][n].hi);
        }
        const bool last = j + 1 == stage.size();
        if (!last && j > 0) add_into(r, sum);
        // The mean of the blocks goes straight through the next
        // activation; `act` is free once every block has read it.
        if (last)
            mean_leaky_relu_into(sum, j > 0 ? &r : nullptr, float(stage.size()), next_slope, act);
    }
}

torch::Tensor FastDecoder::range_row(const torch::Tensor &z, int64_t z_lo, const RangePlan &plan,
                                     Workspace &ws) const {
    Padded act = run_pre(z, z_lo, plan, ws);
    int64_t act_lo = plan.pre.lo;
    for (size_t i = 0; i < ups_.size(); ++i) run_stage(i, plan, ws, act, act_lo);
    return conv_to_mono_tanh(act, post_weight_, plan.post.lo - act_lo, plan.post.len());
}

std::vector<FastDecoder::RangePlan> FastDecoder::plan_pieces(const WindowState &state, int64_t begin,
                                                              int64_t end) const {
    require(!ups_.empty(), "a decoder without stages has nothing to carry between windows");
    const RangePlan window = plan_range(begin, end, state.frames);
    const auto done = [&](size_t i) { return i < state.stages.size() ? state.stages[i].done : 0; };
    std::vector<RangePlan> pieces(ups_.size());
    int64_t need_hi = window.stages.back().out.hi; // of stage i's output
    for (size_t i = ups_.size(); i-- > 0;) {
        if (need_hi <= done(i)) break; // and the stages below need nothing new either
        int64_t hi = need_hi;
        if (i == 0) {
            const int64_t ahead = ups_[0].out_length(256) - ups_[0].out_length(0);
            hi = std::min(window.stages[0].length,
                          std::max(need_hi, std::min(2 * done(0), need_hi + ahead)));
        }
        plan_stages(pieces[i], state.frames, i + 1, done(i), hi);
        if (i > 0) need_hi = pieces[i].stages[i - 1].out.hi;
    }
    return pieces;
}

std::pair<int64_t, int64_t> FastDecoder::window_input_frames(const WindowState &state, int64_t begin,
                                                             int64_t end) const {
    const RangePlan piece = plan_pieces(state, begin, end)[0];
    if (piece.stages.empty()) return {0, 0};
    return {piece.z.lo, piece.z.hi};
}

torch::Tensor FastDecoder::decode_window(WindowState &state, const torch::Tensor &z, int64_t z_lo,
                                         int64_t begin, int64_t end) {
    const std::vector<RangePlan> pieces = plan_pieces(state, begin, end);
    const RangePlan window = plan_range(begin, end, state.frames);
    const size_t top = ups_.size();
    state.stages.resize(top);
    require(window.stages.back().out.lo >= state.stages.back().lo, "decoder windows must come in order");
    std::unique_lock<std::mutex> lock(workspace_mutex_, std::try_to_lock);
    Workspace local;
    Workspace &ws = lock.owns_lock() ? *workspace_ : local;

    for (size_t i = 0; i < top; ++i) {
        const RangePlan &piece = pieces[i];
        if (piece.stages.empty()) continue; // ahead far enough already (stage 0 runs ahead)
        WindowState::Carried &carried = state.stages[i];
        Padded act;
        int64_t act_lo = 0;
        if (i == 0) {
            require(z.defined() && z.dim() == 3 && z.size(0) == 1 && z.size(1) == in_channels_ &&
                        z_lo <= piece.z.lo && piece.z.hi <= z_lo + z.size(2),
                    "latent window does not cover the frames the range reads");
            act = run_pre(z, z_lo, piece, ws);
            act_lo = piece.pre.lo;
        } else {
            const WindowState::Carried &below = state.stages[i - 1];
            const Span reads = piece.stages[i - 1].out;
            require(below.lo <= reads.lo && reads.hi <= below.done, "a stage's piece reads past what is carried");
            act = below.out;
            act_lo = below.lo;
        }
        run_stage(i, piece, ws, act, act_lo);
        // The new carried output: what this window's next reader (the stage
        // above, or conv_post) still reads of the old one, then the piece.
        // Its margins are zero, the padding at the sequence's true ends.
        const Span out = piece.stages[i].out;
        const int64_t keep_lo = i + 1 < top ? pieces[i + 1].stages[i].out.lo : window.stages.back().out.lo;
        require(keep_lo >= carried.lo, "a stage's reader goes back past what is carried");
        Padded next = Padded::zeros(act.channels(), out.hi - keep_lo, margin_);
        const auto copy = [&](const Padded &from, int64_t from_lo, int64_t a, int64_t b) {
            if (a < b)
                next.storage.narrow(1, margin_ + a - keep_lo, b - a)
                    .copy_(from.storage.narrow(1, from.margin + a - from_lo, b - a));
        };
        copy(carried.out, carried.lo, keep_lo, carried.done);
        copy(act, act_lo, std::max(keep_lo, carried.done), out.hi);
        carried = {next, keep_lo, out.hi};
    }
    const WindowState::Carried &last = state.stages.back();
    require(window.stages.back().out.hi <= last.done, "the last stage does not cover the window");
    return conv_to_mono_tanh(last.out, post_weight_, window.post.lo - last.lo, window.post.len());
}

torch::Tensor FastDecoder::forward(const torch::Tensor &x) {
    require(x.dim() == 3 && x.size(1) == in_channels_ && x.size(2) >= 1,
            "decoder input must be [B, " + std::to_string(in_channels_) + ", T]");
    std::unique_lock<std::mutex> lock(workspace_mutex_, std::try_to_lock);
    Workspace local;
    Workspace &ws = lock.owns_lock() ? *workspace_ : local;
    // The whole sequence is the range that covers every frame.
    const int64_t frames = x.size(2);
    const RangePlan plan = plan_range(0, frames, frames);
    std::vector<torch::Tensor> rows;
    for (int64_t b = 0; b < x.size(0); ++b) rows.push_back(range_row(x.narrow(0, b, 1), 0, plan, ws));
    // Buffers of a sentence's size are kept for the next call; those of a
    // long paragraph (hundreds of MB each) are handed back.
    constexpr int64_t kKeptElements = int64_t(64) << 20 >> 2; // 64 MB of floats
    for (auto &buf : ws.flat)
        if (buf.defined() && buf.numel() > kKeptElements) buf = torch::Tensor();
    return rows.size() == 1 ? rows[0] : torch::cat(rows, 0);
}

} // namespace sable
