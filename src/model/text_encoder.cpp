/*
 * Turns token ids into transformer output and, through one projection, a mean and a log standard
 * deviation per step. The fast route in forward takes each row's valid steps out of the padded
 * batch, runs them in place through the encoder's forward_rows and projects them into a zeroed
 * time-major buffer. When its conditions fail, forward_plain treats the whole padded batch with
 * masks. Both routes hand back channels-first results and the mask.
 */
#include "model/text_encoder.h"

#include "model/blocks.h"
#include "model/kernels/fast_path.h"
#include "model/kernels/row_conv.h"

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

void TextEncoderImpl::prepare() {
    encoder->prepare();
    prepared = true;
}

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor, torch::Tensor>
TextEncoderImpl::forward(const torch::Tensor &x, const torch::Tensor &x_lengths) {
    // The fast route works through raw CPU pointers and reads one length per row, so other devices
    // or shapes go to forward_plain.
    if (!use_fast_path(prepared) || !x.device().is_cpu() || x.dim() != 2 || x_lengths.dim() != 1 ||
        x_lengths.size(0) != x.size(0))
        return forward_plain(x, x_lengths);
    const torch::Tensor e = emb(x); // [B, T, 192]; rejects ids outside the vocabulary
    const int64_t batch = e.size(0), t = e.size(1);
    const torch::Tensor steps = torch::arange(t, torch::TensorOptions().dtype(torch::kLong));
    // A length of 3 with t = 5 gives the mask row 1 1 1 0 0.
    const torch::Tensor x_mask =
        (steps.unsqueeze(0) < x_lengths.unsqueeze(1)).unsqueeze(1).to(e.scalar_type());
    const torch::Tensor lengths = x_lengths.to(torch::kLong).contiguous();

    // The loop writes only valid steps, so these zeros become the padding of the results and no
    // final masking is needed.
    torch::Tensor h = torch::zeros({batch, t, kHidden}, e.options());
    torch::Tensor stats = torch::zeros({batch, t, 2 * kHidden}, e.options());
    const RowConv w(proj->weight, proj->bias);
    for (int64_t b = 0; b < batch; ++b) {
        // The clamp keeps a length above t from reaching past the row; a row of length 0 stays
        // zero.
        const int64_t len = std::clamp<int64_t>(lengths.data_ptr<int64_t>()[b], 0, t);
        if (len == 0) continue;
        // This view shares storage with h, so the in-place encoder updates below land directly in
        // the returned tensor.
        torch::Tensor rows = h[b].narrow(0, 0, len); // contiguous: leading rows
        rows.copy_(e[b].narrow(0, 0, len)).mul_(kEmbeddingScale);
        encoder->forward_rows(rows);
        run_conv(w, rows.data_ptr<float>(), kHidden, len, stats[b].data_ptr<float>(), 2 * kHidden);
    }
    const torch::Tensor stats_cf = stats.transpose(1, 2); // [B, 384, T]
    // Channels 0 to 191 are the mean and 192 to 383 the log deviation, both views of one buffer.
    return {h.transpose(1, 2), stats_cf.narrow(1, 0, kHidden), stats_cf.narrow(1, kHidden, kHidden), x_mask};
}

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor, torch::Tensor>
TextEncoderImpl::forward_plain(const torch::Tensor &x, const torch::Tensor &x_lengths) {
    torch::Tensor h = emb(x).transpose(1, 2) * kEmbeddingScale; // [B, 192, T]
    const int64_t t = h.size(2);
    const torch::Tensor steps =
        torch::arange(t, torch::TensorOptions().dtype(torch::kLong).device(h.device()));
    const torch::Tensor x_mask =
        (steps.unsqueeze(0) < x_lengths.unsqueeze(1)).unsqueeze(1).to(h.scalar_type());
    h = h * x_mask;
    h = encoder->forward_plain(h, x_mask);
    const torch::Tensor stats = proj(h) * x_mask; // [B, 384, T]
    auto halves = stats.chunk(2, 1);
    return {h, halves[0], halves[1], x_mask};
}

} // namespace sable
