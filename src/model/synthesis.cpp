#include "model/synthesis.h"

#include "model/dump.h"
#include "model/kernels/parallel.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace sable {
namespace {

struct MinMax {
    float min, max;
    bool has_nan() const { return std::isnan(min) || std::isnan(max); }
};

// One pass for both extremes; a NaN anywhere makes both NaN.
MinMax min_max(const torch::Tensor &t) {
    const auto [lo, hi] = torch::aminmax(t);
    return {lo.item<float>(), hi.item<float>()};
}

// Prints " %.6f" for the first n values of a 1-d view.
void print_values(const char *label, const torch::Tensor &row, int64_t n) {
    const torch::Tensor v = row.slice(0, 0, n).contiguous();
    const float *p = v.data_ptr<float>();
    std::fprintf(stderr, "%s", label);
    for (int64_t i = 0; i < v.numel(); ++i) std::fprintf(stderr, " %.6f", double(p[i]));
    std::fprintf(stderr, "\n");
}

// The whole-utterance report of the reverse flow, once it has run over
// every frame: per layer, in the order they ran, how far it moved the
// latent (against its input, the previous result with its channels
// reversed) and the range of its result; then the final latent's range.
void report_flow(const FlowImpl &flow, const InverseFlowStream &stream, const torch::Tensor &z_p) {
    const torch::Tensor *input = &z_p;
    for (int step = 0; step < flow.n_flows; ++step) {
        const torch::Tensor z_before = torch::flip(*input, {1});
        const torch::Tensor &z = stream.step_output(step);
        const MinMax mm = min_max(z);
        std::fprintf(stderr, "[sable] flow[%d] mean_abs_change=%.6f z range=[%.3f, %.3f]\n",
                     flow.n_flows - 1 - step, (z - z_before).abs().mean().item<double>(), double(mm.min),
                     double(mm.max));
        input = &z;
    }
    const MinMax mm = min_max(*input);
    std::fprintf(stderr, "[sable] z (after flow) stats: min=%.3f max=%.3f hasnan=%d\n", double(mm.min),
                 double(mm.max), int(mm.has_nan()));
}

// The decoder's input as windows ask for it: the reverse flow's result
// times the frame mask, final over the frames [0, hi) once asked for hi.
class Latent {
  public:
    Latent(FlowImpl &flow, const Prior &prior, bool whole)
        : flow_(flow), prior_(prior), stream_(flow, prior.z_p, prior.y_mask), whole_(whole) {}

    int64_t frames() const { return stream_.frames(); }

    const torch::Tensor &upto(int64_t hi) {
        const int64_t before = stream_.ready();
        if (hi <= before) return stream_.advance(hi);
        // A whole utterance runs the flow in one pass; a stream runs it in
        // pieces, each of which reruns its layers' reach at its front edge:
        // pieces that at least quadruple what is finished keep those reruns
        // to a few per sentence, and a piece that would leave less than it
        // finishes takes the rest as well (a short last piece costs nearly
        // as much as a long one).
        int64_t target = whole_ ? frames() : before == 0 ? hi : std::max(hi, 4 * before);
        if (frames() - target < target - before) target = frames();
        const torch::Tensor &z = stream_.advance(target);
        if (whole_) report_flow(flow_, stream_, prior_.z_p);
        // The decoder reads z * y_mask.
        const int64_t added = stream_.ready() - before;
        z.narrow(2, before, added).mul_(prior_.y_mask.narrow(2, before, added));
        if (whole_ && dump_tensor("C:/tmp/sable_z_input.bin", z, true))
            std::fprintf(stderr, "[sable] Saved z input: [%d, %d, %d] to sable_z_input.bin\n", int(z.size(0)),
                         int(z.size(1)), int(z.size(2)));
        return z;
    }

  private:
    FlowImpl &flow_;
    const Prior &prior_;
    InverseFlowStream stream_;
    bool whole_;
};

// The frame counts the alignment lays out for row 0: rounded, none below zero.
std::vector<int64_t> frames_per_token(const torch::Tensor &w_ceil) {
    const torch::Tensor counts = torch::round(w_ceil[0][0]).clamp_min(0).to(torch::kLong).contiguous();
    const int64_t *p = counts.data_ptr<int64_t>();
    return std::vector<int64_t>(p, p + counts.numel());
}

} // namespace

Prior draw_prior(SableVITSImpl &model, const torch::Tensor &x, const torch::Tensor &x_lengths,
                 const SynthesisSettings &settings) {
    torch::NoGradGuard no_grad;

    torch::manual_seed(uint64_t(int64_t(settings.seed)));
    std::fprintf(stderr, "[sable] Random seed: %d\n", settings.seed);

    // Text encoder.
    auto [x_enc, m_p, logs_p, x_mask] = model.enc_p->forward(x, x_lengths);
    {
        const MinMax mm = min_max(x_enc);
        const auto [sd, mean] = torch::std_mean(x_enc);
        std::fprintf(stderr, "[sable] enc_out stats: min=%.3f max=%.3f mean=%.3f std=%.3f\n",
                     double(mm.min), double(mm.max), mean.item<double>(), sd.item<double>());
        print_values("[sable] enc_out[0,0,:10]:", x_enc[0][0], std::min<int64_t>(10, x_enc.size(2)));
        print_values("[sable] enc_out[0,:5,0]:", x_enc[0].select(1, 0), 5);
        print_values("[sable] m_p[0,:5,0]:", m_p[0].select(1, 0), 5);
        print_values("[sable] logs_p[0,:5,0]:", logs_p[0].select(1, 0), 5);
        const MinMax m = min_max(m_p);
        std::fprintf(stderr, "[sable] m_p stats: min=%.3f max=%.3f\n", double(m.min), double(m.max));
        dump_tensor("C:/tmp/sdp_enc_out.bin", x_enc, true);
    }

    // Durations.
    const torch::Tensor logw = model.dp->forward(x_enc, x_mask, settings.noise_scale_w);
    {
        const MinMax mm = min_max(logw);
        std::fprintf(stderr, "[sable] logw stats: min=%.3f max=%.3f mean=%.3f\n", double(mm.min),
                     double(mm.max), logw.mean().item<double>());
    }
    const torch::Tensor w = torch::exp(logw) * x_mask * double(settings.length_scale);
    const torch::Tensor w_ceil = torch::ceil(w);
    const torch::Tensor row_frames = w_ceil.sum({1, 2}); // float sum per row
    {
        const MinMax mm = min_max(w);
        std::fprintf(stderr, "[sable] w stats: min=%.3f max=%.3f sum=%.1f\n", double(mm.min),
                     double(mm.max), w.sum().item<double>());
        std::fprintf(stderr, "[sable] w_ceil sum=%.0f\n", row_frames.sum().item<double>());
    }
    // A frame count that is NaN, infinite or gives more samples than the
    // engine's int sample count holds cannot be synthesised; converting it
    // would be undefined and allocating for it exhausts memory, so such
    // durations end the request instead.
    constexpr float kMaxFrames = float(std::numeric_limits<int>::max() / kSamplesPerFrame); // exact in float
    const MinMax frames = min_max(row_frames);
    if (frames.has_nan() || !(frames.max <= kMaxFrames))
        throw std::runtime_error("durations out of range (total frames " + std::to_string(frames.max) + ")");

    // Output lengths and frame mask.
    const torch::Tensor y_lengths = torch::clamp_min(row_frames, 1).to(torch::kLong);
    int t_dec = int(y_lengths.max().item<int64_t>());
    if (t_dec <= 0) t_dec = 1;
    std::fprintf(stderr, "[sable] T_dec=%d\n", t_dec);
    const torch::Tensor y_mask =
        (torch::arange(t_dec, y_lengths.options()).unsqueeze(0) < y_lengths.unsqueeze(1))
            .unsqueeze(1)
            .to(x_lengths.device(), torch::kFloat);

    // Alignment.
    int t_y = int(frames.max);
    if (t_y <= 0) t_y = 1;
    const torch::Tensor attn = alignment_path(w_ceil, t_y);
    {
        dump_tensor("C:/tmp/sdp_wceil.bin", w_ceil, false);
        const torch::Tensor first = w_ceil[0][0].slice(0, 0, std::min<int64_t>(23, w_ceil.size(2))).contiguous();
        std::fprintf(stderr, "[sable] w_ceil per token:");
        for (int64_t i = 0; i < first.numel(); ++i) std::fprintf(stderr, " %.0f", double(first.data_ptr<float>()[i]));
        std::fprintf(stderr, "\n");
        dump_tensor("C:/tmp/sdp_attn.bin", attn, true);
    }

    // Expansion to frames and the latent sample.
    m_p = torch::bmm(m_p, attn);
    logs_p = torch::bmm(logs_p, attn);
    const torch::Tensor scale = torch::exp(logs_p);
    const torch::Tensor z = (m_p + torch::randn_like(m_p) * scale * double(settings.noise_scale)) * y_mask;
    {
        const MinMax l = min_max(logs_p);
        std::fprintf(stderr, "[sable] logs_p (expanded) stats: min=%.3f max=%.3f mean=%.3f\n",
                     double(l.min), double(l.max), logs_p.mean().item<double>());
        const MinMax e = min_max(scale);
        std::fprintf(stderr, "[sable] exp(logs_p) stats: min=%.3f max=%.3f\n", double(e.min), double(e.max));
        const MinMax zp = min_max(z);
        std::fprintf(stderr, "[sable] z_p stats: min=%.3f max=%.3f hasnan=%d\n", double(zp.min),
                     double(zp.max), int(zp.has_nan()));
    }
    return {z, y_mask, w_ceil};
}

bool synthesize(SableVITSImpl &model, const torch::Tensor &ids, const SynthesisSettings &settings,
                const Decoding &decoding, SampleSink &sink) {
    if (ids.dim() != 2 || ids.size(0) != 1 || ids.size(1) < 1)
        throw std::invalid_argument("synthesis takes one row of token ids, [1, T_x]");
    // Restores the caller's gradient mode on every way out.
    torch::NoGradGuard no_grad;
    // Fewer threads in the kernels' parallel regions while other work holds
    // the cores; libtorch's operations keep the caller's thread count.
    TeamScope team;
    const torch::Tensor lengths = torch::full({1}, ids.size(1), torch::kLong);
    const Prior prior = draw_prior(model, ids, lengths, settings);
    if (!sink.on_durations(frames_per_token(prior.w_ceil))) return false;

    Latent latent(*model.flow, prior, !decoding.streamed);
    const auto to_sink = [&](const torch::Tensor &samples) {
        return sink.on_samples(samples.data_ptr<float>(), samples.numel());
    };
    if (decoding.streamed)
        return decode_in_windows(*model.dec, latent.frames(), [&](int64_t hi) { return latent.upto(hi); },
                                 decoding.windows, to_sink);

    // The whole utterance: one window over every frame.
    const torch::Tensor o = model.dec->forward(latent.upto(latent.frames())).contiguous();
    {
        const MinMax mm = min_max(o);
        std::fprintf(stderr, "[sable] decoder output stats: min=%.3f max=%.3f hasnan=%d\n", double(mm.min),
                     double(mm.max), int(mm.has_nan()));
    }
    return to_sink(o);
}

} // namespace sable
