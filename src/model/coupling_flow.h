// The normalising flow between the text-conditioned prior and the decoder's
// latent space: four mean-only affine coupling layers, each shifting half of
// the channels by an amount a gated dilated convolution stack computes from
// the other half. Synthesis runs the flow in the inverse direction only.
#pragma once

#include "model/blocks.h"
#include "model/fast_flow.h"

#include <torch/torch.h>

#include <memory>
#include <vector>

namespace sable {

// Gated dilated convolution stack without conditioning input.
struct WaveNetImpl : torch::nn::Module {
    WaveNetImpl(int hidden_channels, int kernel_size, int dilation_rate, int n_layers);

    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask);

    // Frames on each side that one output frame depends on (derivation in
    // the source).
    int reach_frames();
    // Per layer, the frames its dilated convolution reads on each side.
    std::vector<int64_t> layer_radii();

    // forward() for the output frames [out_lo, out_hi) of a sequence of
    // `frames` frames only: x and x_mask hold the frames [x_lo, x_lo + n),
    // which must cover the wanted frames plus reach_frames() on each side
    // (clipped to the sequence). Each layer computes only the frames the
    // later layers and the output still read, with zero padding at the
    // sequence's true ends only. Returns [B, H, out_hi - out_lo].
    torch::Tensor forward_range(const torch::Tensor &x, const torch::Tensor &x_mask, int64_t x_lo,
                                int64_t frames, int64_t out_lo, int64_t out_hi);

    // What forward_range costs for the output frames [out_lo, out_hi) of a
    // `frames`-frame sequence, in multiply-adds: those the fast path
    // executes, or one product per tap over each layer's span without it.
    double range_cost(int64_t frames, int64_t out_lo, int64_t out_hi);

    // Lays the loaded weights out for the fast path (FastWaveNet), which
    // forward() and forward_range() then take when gradients are off. Call
    // once after the weights are loaded; the parameters keep their names,
    // shapes and values, and the weights are held once.
    void prepare();

    int hidden_channels;
    int n_layers;
    torch::nn::ModuleList in_layers = nullptr;       // WNConv1d H -> 2H, dilated
    torch::nn::ModuleList res_skip_layers = nullptr; // WNConv1d 1x1, 2H (H for the last)
    std::shared_ptr<FastWaveNet> fast;               // set by prepare()
};
TORCH_MODULE(WaveNet);

// Mean-only coupling layer: x1 is shifted by post(enc(pre(x0))); x0 passes
// through untouched. post starts at zero, so an unloaded layer is the identity.
struct ResidualCouplingLayerImpl : torch::nn::Module {
    ResidualCouplingLayerImpl(int channels, int hidden_channels, int kernel_size,
                              int dilation_rate, int n_layers);

    // g is accepted for interface symmetry with the other flows and ignored.
    torch::Tensor forward(const torch::Tensor &x, const torch::Tensor &x_mask, bool reverse,
                          const torch::Tensor &g);

    // The reverse pass for the output frames [out_lo, out_hi) only; x and
    // x_mask hold the frames [x_lo, x_lo + n), as WaveNetImpl::forward_range
    // takes them.
    torch::Tensor reverse_range(const torch::Tensor &x, const torch::Tensor &x_mask, int64_t x_lo,
                                int64_t frames, int64_t out_lo, int64_t out_hi);

    // See WaveNetImpl::prepare; pre and post get prepared forms too.
    void prepare();

    int half_channels;
    torch::nn::Conv1d pre = nullptr;
    torch::nn::Conv1d post = nullptr;
    WaveNet enc = nullptr;
    std::shared_ptr<PointwiseConv> fast_pre, fast_post; // set by prepare()
};
TORCH_MODULE(ResidualCouplingLayer);

// The four coupling layers of the model, registered as flows.0 .. flows.3.
struct FlowImpl : torch::nn::Module {
    FlowImpl();

    // The inverse pass: for layers 3 down to 0, reverse the channel order and
    // undo the layer. The result is not masked again. InverseFlowStream in
    // one piece.
    torch::Tensor inverse(const torch::Tensor &z, const torch::Tensor &mask);

    // Layer i as its concrete class.
    ResidualCouplingLayerImpl &layer(int i);

    // Prepares every layer's fast path (WaveNetImpl::prepare).
    void prepare();

    torch::nn::ModuleList flows = nullptr;
    int n_flows = 4;
};
TORCH_MODULE(Flow);

// The inverse flow computed front to back in pieces, so that the first
// frames of a long latent are ready long before the last ones. Each coupling
// layer keeps the output frames it has finished; to finish more, it runs
// its WaveNet over the new frames' cone (ResidualCouplingLayerImpl::
// reverse_range: the new frames plus the reach the remaining layers still
// need), reading its input layer's finished frames. The finished frames
// equal those of FlowImpl::inverse on the whole latent, up to float
// rounding.
//
// Keeping each layer's finished output is simpler than windowing the stack
// as one cone: a layer's input is itself a finished prefix, so no frame of a
// layer is ever computed twice except inside the cone at a piece's leading
// edge.
class InverseFlowStream {
  public:
    // z [B, 192, T] and mask [B, 1, T], as FlowImpl::inverse takes them.
    InverseFlowStream(FlowImpl &flow, const torch::Tensor &z, const torch::Tensor &mask);

    int64_t frames() const { return frames_; }
    // Output frames [0, ready()) are final.
    int64_t ready() const { return done_.back(); }
    // Frames [0, step_ready(s)) of step s's output (see step_output) are final.
    int64_t step_ready(int s) const { return done_.at(size_t(s)); }
    // Finishes the output frames [0, min(hi, frames())) and returns the
    // output [B, 192, T], whose frames from ready() on are not final yet.
    // A step's first piece runs over the whole sequence instead when that
    // costs less than twice the piece (see the source), so a step may
    // finish more than the later steps read.
    // The first piece that covers every frame runs each layer's own reverse
    // pass (ResidualCouplingLayerImpl::forward) on the whole sequence.
    const torch::Tensor &advance(int64_t hi);
    // The output of step s (0 for the layer that runs first, n_flows - 1
    // for the last: the flow's output), final over the frames its piece
    // finished.
    const torch::Tensor &step_output(int s) const { return out_.at(size_t(s)); }

  private:
    FlowImpl &flow_;
    int64_t frames_;
    torch::Tensor input_, mask_;
    std::vector<torch::Tensor> out_; // per step, layers n_flows - 1 down to 0
    std::vector<int64_t> done_;
    std::vector<int64_t> reach_;
};

} // namespace sable
