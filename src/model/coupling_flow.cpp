#include "model/coupling_flow.h"

#include "model/kernels/fast_path.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sable {

WaveNetImpl::WaveNetImpl(int hidden_channels_, int kernel_size, int dilation_rate, int n_layers_)
    : hidden_channels(hidden_channels_), n_layers(n_layers_) {
    in_layers = register_module("in_layers", torch::nn::ModuleList());
    res_skip_layers = register_module("res_skip_layers", torch::nn::ModuleList());
    const int h = hidden_channels;
    for (int i = 0; i < n_layers; ++i) {
        const int dilation = int(std::pow(double(dilation_rate), double(i)));
        const int padding = (kernel_size * dilation - dilation) / 2;
        in_layers->push_back(WNConv1d(h, 2 * h, kernel_size, 1, padding, dilation, 1));
        // The last layer feeds only the output, so it needs no residual half.
        const int res_skip_channels = i < n_layers - 1 ? 2 * h : h;
        res_skip_layers->push_back(WNConv1d(h, res_skip_channels, 1, 1, 0, 1, 1));
    }
}

void WaveNetImpl::prepare() {
    WaveNetParams p;
    for (int i = 0; i < n_layers; ++i) {
        auto &in = in_layers->at<WNConv1dImpl>(size_t(i));
        auto &rs = res_skip_layers->at<WNConv1dImpl>(size_t(i));
        p.layers.push_back({in.weight, in.bias, in.padding, in.dilation, rs.weight, rs.bias});
    }
    fast = std::make_shared<FastWaveNet>(p); // the weights become views of its copies
}

torch::Tensor WaveNetImpl::forward(const torch::Tensor &x_in, const torch::Tensor &x_mask) {
    // The prepared path computes the same values within float32 rounding.
    if (use_fast_path(fast != nullptr)) return fast->forward(x_in, x_mask);
    torch::Tensor x = x_in;
    torch::Tensor output = torch::zeros_like(x);
    for (int i = 0; i < n_layers; ++i) {
        const torch::Tensor h = in_layers->at<WNConv1dImpl>(size_t(i)).forward(x);
        const auto ab = h.chunk(2, 1);
        const torch::Tensor acts = torch::tanh(ab[0]) * torch::sigmoid(ab[1]);
        const torch::Tensor rs = res_skip_layers->at<WNConv1dImpl>(size_t(i)).forward(acts);
        if (i < n_layers - 1) {
            const auto res_skip = rs.chunk(2, 1);
            x = (x + res_skip[0]) * x_mask;
            output = output + res_skip[1];
        } else {
            output = output + rs;
        }
    }
    return output * x_mask;
}

// Layer i's dilated convolution (kernel k, dilation d_i, padding
// d_i (k - 1) / 2) reads the frames within d_i (k - 1) / 2 of its output; the
// residual path chains the layers, and the output sums every layer's skip
// path, so one output frame depends on the input within the sum of the radii:
// for kernel 11 and dilation rate 1 over 8 layers, 8 x 5 = 40 frames. The
// 1x1 convolutions around the stack and the gate add nothing.
int WaveNetImpl::reach_frames() {
    int reach = 0;
    for (const int64_t r : layer_radii()) reach += int(r);
    return reach;
}

std::vector<int64_t> WaveNetImpl::layer_radii() {
    std::vector<int64_t> radius;
    for (int i = 0; i < n_layers; ++i) {
        const auto &conv = in_layers->at<WNConv1dImpl>(size_t(i));
        radius.push_back(conv.dilation * (conv.kernel_size - 1) / 2);
    }
    return radius;
}

double WaveNetImpl::range_cost(int64_t frames, int64_t out_lo, int64_t out_hi) {
    if (use_fast_path(fast != nullptr)) return fast->multiply_adds(frames, out_lo, out_hi);
    const std::vector<int64_t> radius = layer_radii();
    const std::vector<FrameSpan> spans = stack_spans(radius, frames, out_lo, out_hi, 0, frames);
    double total = 0;
    for (int i = 0; i < n_layers; ++i) {
        const auto &conv = in_layers->at<WNConv1dImpl>(size_t(i));
        const auto [lo, hi] = spans[size_t(i) + 1];
        total += double(conv.weight.numel()) * double(hi - lo);
    }
    return total;
}

torch::Tensor WaveNetImpl::forward_range(const torch::Tensor &x_in, const torch::Tensor &x_mask,
                                         int64_t x_lo, int64_t frames, int64_t out_lo,
                                         int64_t out_hi) {
    if (use_fast_path(fast != nullptr))
        return fast->forward_range(x_in, x_mask, x_lo, frames, out_lo, out_hi);
    namespace F = torch::nn::functional;
    const std::vector<int64_t> radius = layer_radii();
    const std::vector<FrameSpan> spans = stack_spans(radius, frames, out_lo, out_hi, x_lo, x_in.size(2));
    const auto [first_lo, first_hi] = spans[0];
    torch::Tensor x = x_in.narrow(2, first_lo - x_lo, first_hi - first_lo);
    int64_t lo = first_lo, hi = first_hi;
    const torch::Tensor out_mask = x_mask.narrow(2, out_lo - x_lo, out_hi - out_lo);
    torch::Tensor output;
    for (int i = 0; i < n_layers; ++i) {
        const auto &conv = in_layers->at<WNConv1dImpl>(size_t(i));
        const int64_t r = radius[size_t(i)];
        // A valid convolution, zero-padded only where x reaches a true end:
        // its outputs are [lo + r, hi - r), or out to the end there.
        const int64_t pad_lo = lo == 0 ? r : 0, pad_hi = hi == frames ? r : 0;
        const torch::Tensor xp = pad_lo || pad_hi ? F::pad(x, F::PadFuncOptions({pad_lo, pad_hi})) : x;
        const torch::Tensor h = F::conv1d(xp, conv.weight, F::Conv1dFuncOptions().bias(conv.bias).dilation(conv.dilation));
        const int64_t h_lo = lo - pad_lo + r;
        const auto ab = h.chunk(2, 1);
        const torch::Tensor acts = torch::tanh(ab[0]) * torch::sigmoid(ab[1]);
        const torch::Tensor rs = res_skip_layers->at<WNConv1dImpl>(size_t(i)).forward(acts);
        const torch::Tensor skip = (i < n_layers - 1 ? rs.chunk(2, 1)[1] : rs).narrow(2, out_lo - h_lo, out_hi - out_lo);
        output = output.defined() ? output + skip : skip;
        if (i < n_layers - 1) {
            const auto [k_lo, k_hi] = spans[size_t(i) + 1];
            const torch::Tensor res = rs.chunk(2, 1)[0].narrow(2, k_lo - h_lo, k_hi - k_lo);
            x = (x.narrow(2, k_lo - lo, k_hi - k_lo) + res) * x_mask.narrow(2, k_lo - x_lo, k_hi - k_lo);
            lo = k_lo;
            hi = k_hi;
        }
    }
    return output * out_mask;
}

ResidualCouplingLayerImpl::ResidualCouplingLayerImpl(int channels, int hidden_channels,
                                                     int kernel_size, int dilation_rate,
                                                     int n_layers)
    : half_channels(channels / 2) {
    pre = register_module("pre", torch::nn::Conv1d(conv1d_options(half_channels, hidden_channels, 1)));
    post = register_module("post", torch::nn::Conv1d(conv1d_options(hidden_channels, half_channels, 1)));
    enc = register_module("enc", WaveNet(hidden_channels, kernel_size, dilation_rate, n_layers));
    torch::NoGradGuard no_grad;
    torch::nn::init::zeros_(post->weight);
    torch::nn::init::zeros_(post->bias);
}

torch::Tensor ResidualCouplingLayerImpl::forward(const torch::Tensor &x, const torch::Tensor &x_mask,
                                                 bool reverse, const torch::Tensor & /*g*/) {
    const auto halves = x.chunk(2, 1);
    const torch::Tensor &x0 = halves[0];
    const bool prepared = use_fast_path(fast_pre != nullptr);
    torch::Tensor h = (prepared ? fast_pre->forward(x0) : pre->forward(x0)) * x_mask;
    h = enc->forward(h, x_mask);
    const torch::Tensor m = (prepared ? fast_post->forward(h) : post->forward(h)) * x_mask;
    const torch::Tensor x1 = reverse ? (halves[1] - m) * x_mask : m + halves[1] * x_mask;
    return torch::cat({x0, x1}, 1);
}

torch::Tensor ResidualCouplingLayerImpl::reverse_range(const torch::Tensor &x, const torch::Tensor &x_mask,
                                                       int64_t x_lo, int64_t frames, int64_t out_lo,
                                                       int64_t out_hi) {
    // The whole sequence is the layer's own reverse pass.
    if (x_lo == 0 && out_lo == 0 && out_hi == frames && x.size(2) == frames)
        return forward(x, x_mask, /*reverse=*/true, torch::Tensor());
    const auto halves = x.chunk(2, 1);
    const bool prepared = use_fast_path(fast_pre != nullptr);
    const torch::Tensor h = (prepared ? fast_pre->forward(halves[0]) : pre->forward(halves[0])) * x_mask;
    const torch::Tensor e = enc->forward_range(h, x_mask, x_lo, frames, out_lo, out_hi);
    const int64_t off = out_lo - x_lo, n = out_hi - out_lo;
    const torch::Tensor mask = x_mask.narrow(2, off, n);
    const torch::Tensor m = (prepared ? fast_post->forward(e) : post->forward(e)) * mask;
    const torch::Tensor x1 = (halves[1].narrow(2, off, n) - m) * mask;
    return torch::cat({halves[0].narrow(2, off, n), x1}, 1);
}

void ResidualCouplingLayerImpl::prepare() {
    enc->prepare();
    // 1x1 weights are already in the tap layout: these read the parameters
    // in place.
    fast_pre = std::make_shared<PointwiseConv>(pre->weight, pre->bias);
    fast_post = std::make_shared<PointwiseConv>(post->weight, post->bias);
}

FlowImpl::FlowImpl() {
    flows = register_module("flows", torch::nn::ModuleList());
    for (int i = 0; i < n_flows; ++i) flows->push_back(ResidualCouplingLayer(192, 192, 11, 1, 8));
}

ResidualCouplingLayerImpl &FlowImpl::layer(int i) {
    return flows->at<ResidualCouplingLayerImpl>(size_t(i));
}

void FlowImpl::prepare() {
    for (int i = 0; i < n_flows; ++i) layer(i).prepare();
}

torch::Tensor FlowImpl::inverse(const torch::Tensor &z, const torch::Tensor &mask) {
    InverseFlowStream stream(*this, z, mask);
    return stream.advance(stream.frames());
}

InverseFlowStream::InverseFlowStream(FlowImpl &flow, const torch::Tensor &z,
                                     const torch::Tensor &mask)
    : flow_(flow), frames_(z.size(2)), input_(z), mask_(mask) {
    if (z.dim() != 3 || mask.dim() != 3 || mask.size(2) != frames_ || frames_ < 1)
        throw std::invalid_argument("flow stream: z must be [B, C, T] and the mask [B, 1, T]");
    for (int i = flow_.n_flows - 1; i >= 0; --i) {
        out_.push_back(torch::empty_like(z));
        done_.push_back(0);
        reach_.push_back(flow_.layer(i).enc->reach_frames());
    }
}

const torch::Tensor &InverseFlowStream::advance(int64_t hi) {
    const size_t steps = out_.size();
    // Walk back: a step's finished frames [0, f) need its input finished up
    // to f plus its reach.
    std::vector<int64_t> want(steps);
    int64_t f = std::min(hi, frames_);
    for (size_t s = steps; s-- > 0;) {
        want[s] = std::max(f, done_[s]);
        // A step's first piece runs the whole sequence instead when the
        // piece would cost half as much as that or more: its next piece
        // would cost nearly a whole pass again (the FFT form's cost per call
        // hardly grows with the span up to hundreds of frames), so running
        // it whole now saves that for a little more time now. The steps
        // before it then run whole as well, since it reads all of theirs.
        if (done_[s] == 0 && want[s] < frames_) {
            WaveNetImpl &enc = *flow_.layer(flow_.n_flows - 1 - int(s)).enc;
            if (2 * enc.range_cost(frames_, 0, want[s]) >= enc.range_cost(frames_, 0, frames_)) want[s] = frames_;
        }
        f = std::min(frames_, want[s] + reach_[s]);
    }
    for (size_t s = 0; s < steps; ++s) {
        if (want[s] <= done_[s]) continue;
        const int i = flow_.n_flows - 1 - int(s);
        const torch::Tensor &in = s == 0 ? input_ : out_[s - 1];
        const int64_t lo = std::max<int64_t>(0, done_[s] - reach_[s]);
        const int64_t top = std::min(frames_, want[s] + reach_[s]);
        const torch::Tensor piece = torch::flip(in.narrow(2, lo, top - lo), {1});
        const torch::Tensor y = flow_.layer(i).reverse_range(piece, mask_.narrow(2, lo, top - lo), lo,
                                                             frames_, done_[s], want[s]);
        out_[s].narrow(2, done_[s], want[s] - done_[s]).copy_(y);
        done_[s] = want[s];
    }
    return out_.back();
}

} // namespace sable
