/*
 * Turns encoder output into one log-duration per position. forward() picks a per-row path or
 * forward_plain(); both compute the conditioning h through pre, convs and proj, draw two-channel
 * noise, then run the flows in kInverseOrder, swapping the channels before each, and return
 * channel 0 under the mask. The per-row path needs prepare() first. Both print statistics and
 * attempt dumps along the way, so stderr and file output are part of each call.
 */
#include "model/duration_predictor.h"

#include "model/blocks.h"
#include "model/dump.h"
#include "model/kernels/fast_path.h"
#include "model/kernels/row_conv.h"

#include <cmath>
#include <cstdio>

namespace sable {

namespace {

// Also the row stride of the pointer-based convolutions, which is why forward() checks x.size(1)
// against it first.
constexpr int kChannels = 192;

// Entry 0 is the affine flow, 1 to 4 are spline flows. Sampling runs them
// backwards; entry 1 is skipped, as the trained model's sampler does.
constexpr int kInverseOrder[] = {4, 3, 2, 0};

// Callers cast entries by index, 0 to ElementwiseAffine and the rest to ConvFlow, so this order
// must hold.
torch::nn::ModuleList make_flows() {
    torch::nn::ModuleList list;
    list->push_back(ElementwiseAffine(2));
    for (int i = 0; i < 4; ++i) list->push_back(ConvFlow(2, kChannels, 3, 3, 10));
    return list;
}

struct Summary {
    double min, max, mean;
};

// Extremes and mean of a tensor in one pass over its elements; a NaN
// anywhere makes all three NaN, as min(), max() and mean() would.
Summary summary(const torch::Tensor &t) {
    // A dense tensor (a transposed view included) is read in memory order.
    const torch::Tensor c = t.is_non_overlapping_and_dense() ? t : t.contiguous();
    const float *p = c.data_ptr<float>();
    const int64_t n = c.numel();
    if (n == 0) return {NAN, NAN, NAN};
    float lo = p[0], hi = p[0];
    double sum = 0;
    bool nan = false;
    for (int64_t i = 0; i < n; ++i) {
        const float v = p[i];
        // Tracked separately because std::min(lo, v) returns lo when v is NaN, which would hide
        // it.
        nan |= std::isnan(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
    }
    if (nan) return {NAN, NAN, NAN};
    return {lo, hi, sum / double(n)};
}

void report_inputs(const torch::Tensor &h, const torch::Tensor &z) {
    const Summary hs = summary(h), zs = summary(z);
    std::fprintf(stderr, "[sdp] h stats: min=%.3f max=%.3f mean=%.3f\n", hs.min, hs.max, hs.mean);
    std::fprintf(stderr, "[sdp] noise init: min=%.3f max=%.3f\n", zs.min, zs.max);
    dump_tensor("C:/tmp/sdp_noise.bin", z, false);
    dump_tensor("C:/tmp/sdp_h.bin", h, false);
    // The dumps are written without a header, so this line is the record of their shapes.
    std::fprintf(stderr, "[sdp] Saved noise [%ld,%ld,%ld] h [%ld,%ld,%ld]\n", long(z.size(0)), long(z.size(1)),
                 long(z.size(2)), long(h.size(0)), long(h.size(1)), long(h.size(2)));
}

void report_step(int step, int flow, const torch::Tensor &z) {
    char path[64];
    std::snprintf(path, sizeof path, "C:/tmp/sdp_step%d.bin", step);
    dump_tensor(path, z, false);
    // z[0] is [2, T], so its column at time 0 has stride T; contiguous() packs it so that index 1
    // is channel 1. Needs at least one row and one position.
    const torch::Tensor first = z[0].select(1, 0).contiguous();
    std::fprintf(stderr, "[sdp] step%d flow[%d]: [0,:,0]= %.6f %.6f\n", step, flow,
                 double(first.data_ptr<float>()[0]), double(first.data_ptr<float>()[1]));
}

} // namespace

StochasticDurationPredictorImpl::StochasticDurationPredictorImpl() {
    pre = register_module("pre", torch::nn::Conv1d(conv1d_options(kChannels, kChannels, 1)));
    convs = register_module("convs", DDSConv(kChannels, 3, 3));
    proj = register_module("proj", torch::nn::Conv1d(conv1d_options(kChannels, kChannels, 1)));
    flows = register_module("flows", make_flows());
    post_pre = register_module("post_pre", torch::nn::Conv1d(conv1d_options(1, kChannels, 1)));
    post_convs = register_module("post_convs", DDSConv(kChannels, 3, 3));
    post_proj =
        register_module("post_proj", torch::nn::Conv1d(conv1d_options(kChannels, kChannels, 1)));
    post_flows = register_module("post_flows", make_flows());
}

void StochasticDurationPredictorImpl::prepare() {
    convs->prepare();
    // Starts at 1 because entry 0 is the affine flow, not a ConvFlow.
    for (size_t f = 1; f < flows->size(); ++f) flows[f]->as<ConvFlowImpl>()->prepare();
    prepared = true;
}

torch::Tensor StochasticDurationPredictorImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask,
                                                       float noise_scale) {
    // An empty vector means the plain path; a fully masked row is instead an entry of 0, which the
    // loops skip.
    const std::vector<int64_t> lengths = use_fast_path(prepared) && x.dim() == 3 && x.size(1) == kChannels
                                             ? row_path_lengths(x, x_mask)
                                             : std::vector<int64_t>();
    if (lengths.empty()) return forward_plain(x, x_mask, noise_scale);
    const int64_t batch = x.size(0), t = x.size(2);

    // The conditioning h per row, time-major: [B, T, 192], zero at masked
    // positions as proj(...) * x_mask leaves them.
    torch::Tensor h_rows = torch::zeros({batch, t, kChannels}, x.options());
    const RowConv wpre(pre->weight, pre->bias), wproj(proj->weight, proj->bias);
    for (int64_t b = 0; b < batch; ++b) {
        const int64_t len = lengths[size_t(b)];
        if (len == 0) continue;
        const torch::Tensor xb = x[b].narrow(1, 0, len).t().contiguous();
        torch::Tensor hb = torch::empty({len, kChannels}, x.options());
        run_conv(wpre, xb.data_ptr<float>(), kChannels, len, hb.data_ptr<float>(), kChannels);
        hb = convs->forward_rows(hb, torch::Tensor());
        // h_rows[b] is a view, so this writes the first len rows of h_rows in place and leaves the
        // rest zero.
        run_conv(wproj, hb.data_ptr<float>(), kChannels, len, h_rows[b].data_ptr<float>(), kChannels);
    }
    const torch::Tensor h = h_rows.transpose(1, 2); // [B, 192, T]

    // Drawn at the full padded shape, as in forward_plain, not per row: from one generator state
    // both paths then get the same noise.
    torch::Tensor z = torch::randn({batch, 2, t}, x.options()) * double(noise_scale);
    report_inputs(h, z);

    auto &affine = *flows[0]->as<ElementwiseAffineImpl>();
    for (int step = 0; step < 4; ++step) {
        const int f = kInverseOrder[step];
        // Starts from zeros because only valid positions are copied in: with T = 5 and len = 3,
        // columns 3 and 4 stay zero.
        torch::Tensor next = torch::zeros({batch, 2, t}, x.options());
        for (int64_t b = 0; b < batch; ++b) {
            const int64_t len = lengths[size_t(b)];
            if (len == 0) continue;
            const torch::Tensor zb = torch::flip(z[b].narrow(1, 0, len), {0}).contiguous();
            // The affine case is inverted inline: with translation 1 and log_scale ln 2, a value
            // of 5 becomes (5 - 1) / 2 = 2. No mask is needed, since zb holds valid positions
            // only.
            next[b].narrow(1, 0, len)
                .copy_(f == 0 ? (zb - affine.translation) * torch::exp(-affine.log_scale)
                              : flows[f]->as<ConvFlowImpl>()->forward_rows(zb, h_rows[b].narrow(0, 0, len), true));
        }
        z = next;
        report_step(step, f, z);
    }
    return z.narrow(1, 0, 1) * x_mask;
}

torch::Tensor StochasticDurationPredictorImpl::forward_plain(const torch::Tensor &x, const torch::Tensor &x_mask,
                                                             float noise_scale) {
    torch::Tensor h = pre->forward(x);
    // Calls the stack's forward_plain directly, so this path stays plain even after prepare().
    h = convs->forward_plain(h, x_mask, torch::Tensor());
    h = proj->forward(h) * x_mask;

    torch::Tensor z =
        torch::randn({x.size(0), 2, x.size(2)}, x.options()) * double(noise_scale);

    report_inputs(h, z);

    for (int step = 0; step < 4; ++step) {
        const int f = kInverseOrder[step];
        // Swaps the two channels before the flow, as the per-row path does; swapping afterwards
        // would hand each flow its channels the other way round.
        z = torch::flip(z, {1});
        if (f == 0)
            z = flows[0]->as<ElementwiseAffineImpl>()->reverse(z, x_mask);
        else
            z = flows[f]->as<ConvFlowImpl>()->forward_plain(z, x_mask, /*reverse=*/true, h);

        report_step(step, f, z);
    }
    // narrow keeps the channel dimension, giving [B, 1, T] to match x_mask.
    return z.narrow(1, 0, 1) * x_mask;
}

} // namespace sable
