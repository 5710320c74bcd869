#include "model/fast_decoder.h"

#include "model/kernels/parallel.h"
#include "model/kernels/weights.h"


#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace sable {

namespace {

void require(bool ok, const std::string &what) {
    if (!ok) throw std::invalid_argument("fast_decoder: " + what);
}

} // namespace

// ---------------------------------------------------------------------------
// FastDecoder

namespace {

constexpr float kStageSlope = 0.1f;  // leaky ReLU inside the decoder
constexpr float kFinalSlope = 0.01f; // before conv_post

TapConv1d::Epilogue plain() { return {}; }
TapConv1d::Epilogue leaky_out(float slope) { return {true, slope, false}; }
TapConv1d::Epilogue accumulate() { return {false, 0.f, true}; }

} // namespace

// Five flat buffers, each grown to the largest stage (channels x padded
// length); every stage views them at its own shape. Roles per stage: the
// upsampled x, which the last residual block then runs on; a, the stage's
// input (conv_pre's output, or in a range the previous stage's), then its
// output; the inner activation t; block 0's running sum, which becomes the
// stage sum; the running sum of the other blocks.
namespace {

// n zero floats in pages of their own (an anonymous mapping), for the
// decoder's buffers of several MB. Freed, they return their pages at once:
// buffers of that size taken from the heap and given back raise glibc's
// mmap threshold, after which such buffers are carved from the heap and the
// holes they leave stay resident. Pages never written take no memory.
torch::Tensor mapped_zeros(int64_t n) {
    const size_t bytes = sizeof(float) * size_t(std::max<int64_t>(n, 1));
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return torch::from_blob(p, {n}, [bytes](void *q) { munmap(q, bytes); }, torch::kFloat);
}

// Zeroes the margin on each side of p's len values, the padding at the
// sequence's true ends; whatever the rows hold past that is never read.
void clear_margins(const Padded &p) {
    p.storage.narrow(1, 0, p.margin).zero_();
    p.storage.narrow(1, p.margin + p.len, p.margin).zero_();
}

// A [channels, margin + len + margin] buffer viewed at the front of `flat`,
// which grows when it is too small; only the margins are cleared, the caller
// writes the interior.
Padded view_of(torch::Tensor &flat, int64_t channels, int64_t len, int64_t margin) {
    const int64_t width = len + 2 * margin, n = channels * width;
    if (!flat.defined() || flat.numel() < n) flat = mapped_zeros(n);
    Padded p;
    p.storage = flat.narrow(0, 0, n).view({channels, width});
    p.margin = margin;
    p.len = len;
    clear_margins(p);
    return p;
}

// a (and b, when given) <- src, buffers of one shape, in one pass over src.
void copy_into(const Padded &src, Padded &a, Padded *b) {
    require(a.storage.sizes() == src.storage.sizes() && (!b || b->storage.sizes() == src.storage.sizes()),
            "copies must have the source's shape");
    const float *s = src.storage.data_ptr<float>();
    float *da = a.storage.data_ptr<float>(), *db = b ? b->storage.data_ptr<float>() : nullptr;
    // A copy is memory-bound: runs of this many floats per task.
    constexpr int64_t kRun = 1 << 15;
    parallel_range(0, src.storage.numel(), kRun, [&](int64_t begin, int64_t end) {
        const size_t bytes = sizeof(float) * size_t(end - begin);
        std::memcpy(da + begin, s + begin, bytes);
        if (db) std::memcpy(db + begin, s + begin, bytes);
    });
}

} // namespace

struct FastDecoder::Workspace {
    std::array<torch::Tensor, 5> flat;
    Padded view(int role, int64_t channels, int64_t len, int64_t margin) {
        return view_of(flat[size_t(role)], channels, len, margin);
    }
};

FastDecoder::FastDecoder(const DecoderParams &p)
    : in_channels_(p.pre_weight.size(1)),
      post_weight_(p.post_weight.detach().to(torch::kFloat).contiguous()) {
    require(p.up_weight.size() == p.resblocks.size() && p.up_bias.size() == p.up_weight.size() &&
                p.up_stride.size() == p.up_weight.size() &&
                p.up_padding.size() == p.up_weight.size(),
            "one upsampling layer and one set of residual blocks per stage");
    // Each weight is pointed at its prepared copy as soon as that exists, so
    // the old layout goes layer by layer and the decoder's weights are never
    // held twice over, not even while they are being prepared.
    const auto adopt = [](const torch::Tensor &weight, TapConv1d conv) {
        require(weight.scalar_type() == torch::kFloat, "decoder weights must be float32");
        share_weight(weight, conv.weight_view());
        return conv;
    };
    // conv_pre's output is only ever read through the first leaky ReLU.
    pre_.push_back(adopt(p.pre_weight, TapConv1d::conv(p.pre_weight, p.pre_bias, p.pre_padding, 1,
                                                       p.up_weight.empty() ? leaky_out(kFinalSlope)
                                                                           : leaky_out(kStageSlope))));
    margin_ = std::max<int64_t>(pre_[0].needed_margin(), (post_weight_.size(2) - 1) / 2);
    for (size_t i = 0; i < p.up_weight.size(); ++i) {
        ups_.push_back(adopt(p.up_weight[i], TapConv1d::transposed(p.up_weight[i], p.up_bias[i], p.up_stride[i],
                                                                   p.up_padding[i], plain())));
        upsampling_ *= p.up_stride[i];
        margin_ = std::max(margin_, ups_.back().needed_margin());
        require(!p.resblocks[i].empty(), "a stage needs at least one residual block");
        std::vector<PreparedBlock> stage;
        for (const auto &rb : p.resblocks[i]) {
            require(rb.convs1.size() == rb.convs2.size(), "convs1 and convs2 must pair up");
            PreparedBlock blk;
            for (size_t n = 0; n < rb.convs1.size(); ++n) {
                const auto &c1 = rb.convs1[n], &c2 = rb.convs2[n];
                blk.convs1.push_back(adopt(c1.weight, TapConv1d::conv(c1.weight, c1.bias, c1.padding,
                                                                      c1.dilation, leaky_out(kStageSlope))));
                blk.convs2.push_back(adopt(
                    c2.weight, TapConv1d::conv(c2.weight, c2.bias, c2.padding, c2.dilation, accumulate())));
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

template <class F> void FastDecoder::step(int stage, const char *name, F &&fn) const {
    if (!observer_) {
        fn();
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    observer_(stage, name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

const char *FastDecoder::conv_step(const TapConv1d &conv, int64_t len) {
    return conv.uses_fft(len) ? "conv fft" : conv.uses_winograd(len) ? "conv winograd" : "conv direct";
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
    TeamScope team; // fewer threads per region while the machine is busy
    return range_row(z, z_lo, plan, ws);
}

// Workspace roles (see Workspace).
enum { kX, kA, kT, kXS, kR };

Padded FastDecoder::run_pre(const torch::Tensor &z, int64_t z_lo, const RangePlan &plan,
                            Workspace &ws) const {
    const Padded input =
        Padded::from(z.narrow(2, plan.z.lo - z_lo, plan.z.len()).to(torch::kFloat), margin_);
    const auto &pre = pre_[0];
    // The buffers' margins are zero: the padding at a true end of the
    // sequence. Cut ends are never read (the plan holds every position read).
    Padded act = ws.view(kA, pre.out_channels(), plan.pre.len(), margin_);
    step(-1, "conv_pre", [&] { pre.run_range(input, plan.z.lo, act, plan.pre.lo, plan.pre.lo, plan.pre.hi); });
    return act;
}

void FastDecoder::run_stage(size_t i, const RangePlan &plan, Workspace &ws, Padded &act, int64_t &act_lo,
                            StageOutput where, Padded *into, int64_t into_lo) const {
    const int64_t m = margin_;
    const auto &st = plan.stages[i];
    const auto &up = ups_[i];
    const int64_t ch = up.out_channels(), len = st.buf.len(), lo = st.buf.lo;
    Padded x_up = ws.view(kX, ch, len, m);
    const int stage_no = int(i);
    step(stage_no, "upsampling", [&] { up.run_range(act, act_lo, x_up, lo, lo, st.buf.hi); });

    // Each block adds its iterations' convs2 outputs to a copy of the
    // upsampled x, the last block to x itself (no block reads x after it
    // starts). Every convs1 applies the activation as it reads its input.
    // The copies and adds run over whole buffers; values outside a span are
    // never read. The first two blocks' copies are made in one pass.
    const auto &stage = blocks_[i];
    const size_t last = stage.size() - 1;
    Padded sum = ws.view(kXS, ch, len, m), t = ws.view(kT, ch, len, m);
    Padded other = ws.view(kR, ch, len, m);
    for (size_t j = 0; j <= last; ++j) {
        Padded &r = j == last ? x_up : j == 0 ? sum : other;
        if (j == 0 && last > 0) step(stage_no, "copy", [&] { copy_into(x_up, sum, last > 1 ? &other : nullptr); });
        if (j > 1 && j < last) step(stage_no, "copy", [&] { copy_into(x_up, other, nullptr); });
        const auto &blk = stage[j];
        for (size_t n = 0; n < blk.convs1.size(); ++n) {
            const Span span = st.t[j][n], out = st.r[j][n];
            const TapConv1d &c1 = blk.convs1[n], &c2 = blk.convs2[n];
            step(stage_no, observer_ ? conv_step(c1, span.len()) : nullptr,
                 [&] { c1.run_range_on_leaky(r, lo, t, lo, span.lo, span.hi, kStageSlope); });
            step(stage_no, observer_ ? conv_step(c2, out.len()) : nullptr,
                 [&] { c2.run_range(t, lo, r, lo, out.lo, out.hi); });
        }
        // `other` is taken again by the next block: its sum goes into `sum`
        // first, unless the next block is the last one, whose mean below
        // reads it.
        if (j >= 1 && j + 1 < last) step(stage_no, "add", [&] { add_into(other, sum); });
    }
    // The mean of the blocks goes straight through the next activation,
    // over the span of it that is read.
    if (where == StageOutput::workspace) {
        // `act` (the workspace's) is free once the upsampling has read it.
        act = ws.view(kA, ch, st.out.len(), m);
        act_lo = st.out.lo;
    } else if (where == StageOutput::inner) {
        // The inner activation is free once the last convs2 has read it.
        act = t;
        act_lo = lo;
    } else {
        act = *into;
        act_lo = into_lo;
    }
    const float next_slope = i + 1 < ups_.size() ? kStageSlope : kFinalSlope;
    const Padded *first = last == 0 ? &x_up : &sum, *second = last == 0 ? nullptr : last == 1 ? &x_up : &other;
    const Padded *third = last >= 2 ? &x_up : nullptr;
    step(stage_no, "mean", [&] {
        mean_leaky_relu_into(*first, second, third, lo, float(stage.size()), next_slope, act, act_lo,
                             std::max(st.out.lo, act_lo), st.out.hi);
    });
}

torch::Tensor FastDecoder::range_row(const torch::Tensor &z, int64_t z_lo, const RangePlan &plan,
                                     Workspace &ws) const {
    Padded act = run_pre(z, z_lo, plan, ws);
    int64_t act_lo = plan.pre.lo;
    for (size_t i = 0; i < ups_.size(); ++i) run_stage(i, plan, ws, act, act_lo, StageOutput::workspace, nullptr, 0);
    torch::Tensor samples;
    step(-1, "conv_post",
         [&] { samples = conv_to_mono_tanh(act, post_weight_, plan.post.lo - act_lo, plan.post.len()); });
    return samples;
}

std::vector<FastDecoder::RangePlan> FastDecoder::plan_pieces(const WindowState &state, int64_t begin,
                                                              int64_t end) const {
    require(!ups_.empty(), "a decoder without stages has nothing to carry between windows");
    const RangePlan window = plan_range(begin, end, state.frames);
    const RangePlan far = state.horizon > end ? plan_range(begin, state.horizon, state.frames) : window;
    const auto done = [&](size_t i) { return i < state.stages.size() ? state.stages[i].done : 0; };
    std::vector<RangePlan> pieces(ups_.size());
    int64_t need_hi = window.stages.back().out.hi; // of stage i's output
    for (size_t i = ups_.size(); i-- > 0;) {
        // The last stage runs every output conv_post reads, its few samples
        // before the window included: its output is not carried.
        const bool last = i + 1 == ups_.size();
        if (!last && need_hi <= done(i)) break; // and the stages below need nothing new either
        const int64_t lo = last ? window.stages.back().out.lo : done(i);
        int64_t hi = need_hi;
        if (i + 1 < ups_.size()) {
            // An earlier stage runs ahead, in pieces of at most half the
            // values a chunk of the last stage holds (its buffers and the
            // one it carries stay within the last stage's). Its first piece
            // reaches as far as the caller's horizon reads, so a stream's
            // first window runs only what it reads; every later piece is as
            // long as it may be. A short piece costs far more per sample
            // than a long one (its inner reach is run again at both edges,
            // its spans are too short for the FFT form, its products too
            // narrow to keep the threads busy), so a stream's second window
            // takes on the earlier stages' next stretch at once rather than
            // in pieces that only double.
            const int64_t chunk_values = kChunkFrames * upsampling_ * ups_.back().out_channels();
            const int64_t longest = chunk_values / 2 / ups_[i].out_channels();
            const int64_t ahead = done(i) == 0 ? std::min(longest, far.stages[i].out.hi) : done(i) + longest;
            hi = std::min(window.stages[i].length, std::max(need_hi, ahead));
        }
        plan_stages(pieces[i], state.frames, i + 1, lo, hi);
        if (i > 0) need_hi = pieces[i].stages[i - 1].out.hi;
    }
    return pieces;
}

Padded FastDecoder::carry_forward(WindowState::Carried &carried, int64_t channels, int64_t keep_lo,
                                  int64_t hi) const {
    const int64_t m = margin_, len = hi - keep_lo, kept = std::max<int64_t>(0, carried.done - keep_lo);
    const int64_t shift = keep_lo - carried.lo;
    const Padded &old = carried.out;
    Padded p;
    p.margin = m;
    p.len = len;
    if (old.storage.defined() && old.stride() >= len + 2 * m) {
        // In place: each row's kept run moves to its front (memmove: the
        // two may overlap).
        p.storage = old.storage;
        if (kept > 0 && shift > 0)
            parallel_range(0, channels, 1, [&](int64_t begin, int64_t end) {
                for (int64_t c = begin; c < end; ++c)
                    std::memmove(p.row(c), old.row(c) + shift, sizeof(float) * size_t(kept));
            });
    } else {
        // Rows rounded up, so that windows a few samples longer than the
        // last one do not each take a new buffer.
        constexpr int64_t kRowRound = 512;
        const int64_t width = (len + 2 * m + kRowRound - 1) / kRowRound * kRowRound;
        p.storage = mapped_zeros(channels * width).view({channels, width});
        if (kept > 0)
            p.storage.narrow(1, m, kept).copy_(old.storage.narrow(1, old.margin + shift, kept));
    }
    clear_margins(p);
    return p;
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
    TeamScope team; // fewer threads per region while the machine is busy

    torch::Tensor samples;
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
        const Span out = piece.stages[i].out;
        if (i + 1 == top) {
            // The last stage's output, in the workspace, is read by conv_post
            // right away; only its span is kept, for the checks.
            run_stage(i, piece, ws, act, act_lo, StageOutput::inner, nullptr, 0);
            require(out.lo <= window.post.lo && window.post.hi <= out.hi, "the last stage does not cover the window");
            step(-1, "conv_post", [&] {
                samples = conv_to_mono_tanh(act, post_weight_, window.post.lo - act_lo, window.post.len());
            });
            carried.lo = out.lo;
            carried.done = out.hi;
            break;
        }
        // The new carried output: what this window's next reader (the stage
        // above) still reads of the old one, then the piece, which the stage
        // writes there itself. Its margins are zero, the padding at the
        // sequence's true ends.
        const int64_t keep_lo = pieces[i + 1].stages[i].out.lo;
        require(keep_lo >= carried.lo, "a stage's reader goes back past what is carried");
        Padded next;
        step(int(i), "carry", [&] { next = carry_forward(carried, ups_[i].out_channels(), keep_lo, out.hi); });
        run_stage(i, piece, ws, act, act_lo, StageOutput::given, &next, keep_lo);
        carried.out = next;
        carried.lo = keep_lo;
        carried.done = out.hi;
    }
    return samples;
}

torch::Tensor FastDecoder::decode_frames(WindowState &state, const LatentReader &latent, int64_t begin,
                                         int64_t end) {
    require(begin < end, "an empty range of frames");
    torch::Tensor samples = torch::empty({1, 1, (end - begin) * upsampling_});
    state.horizon = end; // earlier stages may run ahead to the end of the range
    for (int64_t lo = begin; lo < end; lo += kChunkFrames) {
        const int64_t hi = std::min(end, lo + kChunkFrames);
        const auto [from, to] = window_input_frames(state, lo, hi);
        const torch::Tensor z = from < to ? latent(from, to) : torch::Tensor();
        samples.narrow(2, (lo - begin) * upsampling_, (hi - lo) * upsampling_)
            .copy_(decode_window(state, z, from, lo, hi));
    }
    return samples;
}

torch::Tensor FastDecoder::forward(const torch::Tensor &x) {
    require(x.dim() == 3 && x.size(1) == in_channels_ && x.size(2) >= 1,
            "decoder input must be [B, " + std::to_string(in_channels_) + ", T]");
    // The whole sequence, decoded in chunks with every stage carried between
    // them: the buffers stay the size of a chunk however long the sequence.
    const int64_t frames = x.size(2);
    std::vector<torch::Tensor> rows;
    for (int64_t b = 0; b < x.size(0); ++b) {
        const torch::Tensor row = x.narrow(0, b, 1);
        WindowState state(frames);
        rows.push_back(decode_frames(
            state, [&](int64_t lo, int64_t hi) { return row.narrow(2, lo, hi - lo); }, 0, frames));
    }
    return rows.size() == 1 ? rows[0] : torch::cat(rows, 0);
}

double FastDecoder::stage_multiply_adds(size_t i, const RangePlan &plan) const {
    const RangePlan::Stage &st = plan.stages[i];
    double total = i == 0 ? pre_[0].multiply_adds(plan.pre.lo, plan.pre.hi) : 0;
    total += ups_[i].multiply_adds(st.buf.lo, st.buf.hi);
    const auto &stage = blocks_[i];
    for (size_t j = 0; j < stage.size(); ++j)
        for (size_t n = 0; n < stage[j].convs1.size(); ++n) {
            total += stage[j].convs1[n].multiply_adds(st.t[j][n].lo, st.t[j][n].hi);
            total += stage[j].convs2[n].multiply_adds(st.r[j][n].lo, st.r[j][n].hi);
        }
    return total;
}

double FastDecoder::multiply_adds(int64_t frames) const {
    require(frames >= 1, "a sequence needs at least one frame");
    // forward's chunks, with the state decode_window keeps between them:
    // which outputs each stage has run and what it still carries.
    WindowState state(frames);
    state.horizon = frames;
    const size_t top = ups_.size();
    double total = 0;
    for (int64_t begin = 0; begin < frames; begin += kChunkFrames) {
        const int64_t end = std::min(frames, begin + kChunkFrames);
        const std::vector<RangePlan> pieces = plan_pieces(state, begin, end);
        const RangePlan window = plan_range(begin, end, frames);
        state.stages.resize(top);
        for (size_t i = 0; i < top; ++i) {
            if (pieces[i].stages.empty()) continue;
            total += stage_multiply_adds(i, pieces[i]);
            WindowState::Carried &carried = state.stages[i];
            carried.lo = i + 1 < top ? pieces[i + 1].stages[i].out.lo : pieces[i].stages[i].out.lo;
            carried.done = pieces[i].stages[i].out.hi;
        }
        total += conv_to_mono_multiply_adds(post_weight_, window.post.len());
    }
    return total;
}

} // namespace sable
