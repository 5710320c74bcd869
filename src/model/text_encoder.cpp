#include "model/text_encoder.h"

#include "model/blocks.h"

namespace sable {

namespace {
constexpr int kVocabSize = 49;
constexpr int kHidden = 192;
constexpr int kFilter = 768;
constexpr int kHeads = 2;
constexpr int kLayers = 6;
constexpr int kFfnKernel = 3;
// sqrt(192) rounded to float32, as the trained network applied it.
constexpr double kEmbeddingScale = 13.856406211853027;
} // namespace

TextEncoderImpl::TextEncoderImpl() {
    emb = register_module("emb", torch::nn::Embedding(kVocabSize, kHidden));
    encoder = register_module("encoder",
                              RelPosTransformer(kHidden, kFilter, kHeads, kLayers, kFfnKernel));
    proj = register_module("proj", torch::nn::Conv1d(conv1d_options(kHidden, 2 * kHidden, 1)));
}

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor, torch::Tensor>
TextEncoderImpl::forward(const torch::Tensor &x, const torch::Tensor &x_lengths) {
    torch::Tensor h = emb(x).transpose(1, 2) * kEmbeddingScale; // [B, 192, T]
    const int64_t t = h.size(2);
    const torch::Tensor steps =
        torch::arange(t, torch::TensorOptions().dtype(torch::kLong).device(h.device()));
    const torch::Tensor x_mask =
        (steps.unsqueeze(0) < x_lengths.unsqueeze(1)).unsqueeze(1).to(h.scalar_type());
    h = h * x_mask;
    h = encoder(h, x_mask);
    const torch::Tensor stats = proj(h) * x_mask; // [B, 384, T]
    auto halves = stats.chunk(2, 1);
    return {h, halves[0], halves[1], x_mask};
}

} // namespace sable
