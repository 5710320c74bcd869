#include "model/coupling_flow.h"

#include <cmath>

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

torch::Tensor WaveNetImpl::forward(const torch::Tensor &x_in, torch::Tensor x_mask) {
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
    torch::Tensor h = pre->forward(x0) * x_mask;
    h = enc->forward(h, x_mask);
    const torch::Tensor m = post->forward(h) * x_mask;
    const torch::Tensor x1 = reverse ? (halves[1] - m) * x_mask : m + halves[1] * x_mask;
    return torch::cat({x0, x1}, 1);
}

FlowImpl::FlowImpl() {
    flows = register_module("flows", torch::nn::ModuleList());
    for (int i = 0; i < n_flows; ++i) flows->push_back(ResidualCouplingLayer(192, 192, 11, 1, 8));
}

ResidualCouplingLayerImpl &FlowImpl::layer(int i) {
    return flows->at<ResidualCouplingLayerImpl>(size_t(i));
}

torch::Tensor FlowImpl::inverse(torch::Tensor z, const torch::Tensor &mask) {
    for (int i = n_flows - 1; i >= 0; --i) {
        z = torch::flip(z, {1});
        z = layer(i).forward(z, mask, /*reverse=*/true, torch::Tensor());
    }
    return z;
}

} // namespace sable
