#include "model/duration_predictor.h"

#include "model/blocks.h"
#include "model/dump.h"

#include <cstdio>

namespace sable {

namespace {

constexpr int kChannels = 192;

// Entry 0 is the affine flow, 1 to 4 are spline flows. Sampling runs them
// backwards; entry 1 is skipped, as the trained model's sampler does.
constexpr int kInverseOrder[] = {4, 3, 2, 0};

torch::nn::ModuleList make_flows() {
    torch::nn::ModuleList list;
    list->push_back(ElementwiseAffine(2));
    for (int i = 0; i < 4; ++i) list->push_back(ConvFlow(2, kChannels, 3, 3, 10));
    return list;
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

torch::Tensor StochasticDurationPredictorImpl::forward(torch::Tensor x, torch::Tensor x_mask,
                                                       float noise_scale) {
    torch::Tensor h = pre->forward(x);
    h = convs->forward(h, x_mask, torch::Tensor());
    h = proj->forward(h) * x_mask;

    torch::Tensor z =
        torch::randn({x.size(0), 2, x.size(2)}, x.options()) * double(noise_scale);

    std::fprintf(stderr, "[sdp] h stats: min=%.3f max=%.3f mean=%.3f\n", h.min().item<double>(),
                 h.max().item<double>(), h.mean().item<double>());
    std::fprintf(stderr, "[sdp] noise init: min=%.3f max=%.3f\n", z.min().item<double>(),
                 z.max().item<double>());
    dump_tensor("C:/tmp/sdp_noise.bin", z, false);
    dump_tensor("C:/tmp/sdp_h.bin", h, false);
    std::fprintf(stderr, "[sdp] Saved noise [%ld,%ld,%ld] h [%ld,%ld,%ld]\n", long(z.size(0)),
                 long(z.size(1)), long(z.size(2)), long(h.size(0)), long(h.size(1)),
                 long(h.size(2)));

    for (int step = 0; step < 4; ++step) {
        const int f = kInverseOrder[step];
        z = torch::flip(z, {1});
        if (f == 0)
            z = flows[0]->as<ElementwiseAffineImpl>()->reverse(z, x_mask);
        else
            z = flows[f]->as<ConvFlowImpl>()->forward(z, x_mask, /*reverse=*/true, h);

        char path[64];
        std::snprintf(path, sizeof path, "C:/tmp/sdp_step%d.bin", step);
        dump_tensor(path, z, false);
        std::fprintf(stderr, "[sdp] step%d flow[%d]: [0,:,0]= %.6f %.6f\n", step, f,
                     z[0][0][0].item<double>(), z[0][1][0].item<double>());
    }
    return z.narrow(1, 0, 1) * x_mask;
}

} // namespace sable
