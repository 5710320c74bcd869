// Samples log-durations per text position: two channels of Gaussian noise run
// backwards through a chain of spline flows conditioned on the encoder output.
#pragma once

#include "model/dds_conv.h"
#include "model/spline_flow.h"

#include <torch/torch.h>

namespace sable {

struct StochasticDurationPredictorImpl : torch::nn::Module {
    StochasticDurationPredictorImpl();

    // x: [B, 192, T] encoder output; x_mask: [B, 1, T]. Draws the noise from
    // the default generator. Returns logw [B, 1, T], zero at masked positions.
    // Writes the "[sdp] " diagnostics and, when "C:/tmp" exists, the dumps.
    // With a mask of ones then zeros per row, on the fast path
    // (model/kernels/fast_path.h), each row's valid positions run alone,
    // time-major (the masked ones are zero after every flow either way);
    // otherwise forward_plain.
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask, float noise_scale);

    // The same op by op on the padded batch.
    torch::Tensor forward_plain(const torch::Tensor &x, const torch::Tensor &x_mask, float noise_scale);

    // Switches the fast path on, here and in the stack and flows it runs.
    void prepare();

    torch::nn::Conv1d pre = nullptr;
    torch::nn::Conv1d proj = nullptr;
    DDSConv convs = nullptr;
    torch::nn::ModuleList flows = nullptr;
    // The training-time posterior branch: never run, but present so that
    // every tensor of a weights archive has a home.
    torch::nn::Conv1d post_pre = nullptr;
    torch::nn::Conv1d post_proj = nullptr;
    DDSConv post_convs = nullptr;
    torch::nn::ModuleList post_flows = nullptr;
    bool prepared = false; // set by prepare()
};
TORCH_MODULE(StochasticDurationPredictor);

} // namespace sable
