// The waveform decoder: a transposed-convolution upsampler with residual
// blocks of several receptive fields per stage, turning each latent frame
// into 512 output samples (8 x 8 x 4 x 2).
#pragma once

#include "model/blocks.h"
#include "model/fast_decoder.h"

#include <torch/torch.h>

#include <memory>
#include <vector>

namespace sable {

// Stride and kernel of each upsampling stage.
extern const int UP_RATES[4];
extern const int UP_KERNELS[4];

// Residual block: per dilation d, x += conv2(lrelu(conv1_d(lrelu(x)))).
struct ResBlockImpl : torch::nn::Module {
    ResBlockImpl(int channels, int kernel_size, std::vector<int> dilations);

    torch::Tensor forward(const torch::Tensor &x);

    torch::nn::ModuleList convs1 = nullptr; // dilated, WNConv1d
    torch::nn::ModuleList convs2 = nullptr; // dilation 1, WNConv1d
};
TORCH_MODULE(ResBlock);

struct DecoderImpl : torch::nn::Module {
    DecoderImpl();

    // [B, 192, T] latent frames -> [B, 1, 512 * T] waveform in [-1, 1].
    torch::Tensor forward(const torch::Tensor &x);

    // Latent frames on each side that one output sample depends on, a bound
    // walked back through the layers (derivation in the source).
    int context_frames() const;

    // Rearranges the loaded weights for the fast convolution paths, which
    // forward() then uses when gradients are off. Call once after the
    // weights are loaded. The parameters keep their names, shapes and
    // values but become views of the rearranged copies, so the weights are
    // held once and a later in-place change reaches both paths.
    void prepare();

    torch::nn::Conv1d conv_pre = nullptr;
    torch::nn::Conv1d conv_post = nullptr;
    torch::nn::ModuleList ups = nullptr;       // WNConvTranspose1d, one per stage
    torch::nn::ModuleList resblocks = nullptr; // ResBlock, three per stage, stage-major

    std::shared_ptr<FastDecoder> fast; // set by prepare()
};
TORCH_MODULE(Decoder);

} // namespace sable
