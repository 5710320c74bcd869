#include "random_archive.h"

#include "common/error_text.h"
#include "model/blocks.h"
#include "weights/archive_writer.h"
#include "weights/key_mapper.h"

#include <ATen/CPUGeneratorImpl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

namespace sable {
namespace {

struct Draw {
    at::Generator gen;
    torch::Tensor normal(at::IntArrayRef sizes, double std, double mean = 0.0) {
        return torch::randn(sizes, gen, torch::kFloat) * std + mean;
    }
};

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Extra gain for convolutions whose role needs more (or less) than the
// variance-preserving default.
double conv_gain(const std::string &name) {
    // Spline parameters are divided by sqrt(192) before the softmax: a large
    // projection makes the bins visibly uneven, so the splines really bend.
    static const std::regex spline_proj(R"((^|\.)dp\.(post_)?flows\.[1-4]\.proj$)");
    if (std::regex_search(name, spline_proj)) return 4.0;
    // The prior's mean and log-scale: of order 0.3, so the sampled latent
    // stays within a few units.
    if (ends_with(name, "enc_p.proj")) return 0.3;
    // Residual blocks add their output to their input six times per block;
    // a small gain keeps the stage-by-stage growth modest.
    if (name.find("resblocks.") != std::string::npos) return 0.35;
    // The coupling shift: large enough to move the latent, small enough to
    // keep it of order one after four layers.
    if (ends_with(name, ".post")) return 0.5;
    // Leave headroom before the final tanh.
    if (ends_with(name, "conv_post")) return 0.5;
    return 1.0;
}

void fill_conv(Draw &draw, const std::string &name, torch::Tensor &weight, torch::Tensor &bias,
               double fan_in) {
    const double gain = conv_gain(name);
    weight.copy_(draw.normal(weight.sizes(), gain / std::sqrt(fan_in)));
    if (bias.defined()) bias.copy_(draw.normal(bias.sizes(), 0.05));
}

} // namespace

void randomize_parameters(torch::nn::Module &module, uint64_t seed) {
    torch::NoGradGuard no_grad;
    Draw draw{at::make_generator<at::CPUGeneratorImpl>(seed)};
    for (const auto &item : module.named_modules("", /*include_self=*/true)) {
        const std::string &name = item.key();
        torch::nn::Module &m = *item.value();
        if (auto *conv = dynamic_cast<WNConv1dImpl *>(&m)) {
            fill_conv(draw, name, conv->weight, conv->bias,
                      double(conv->weight.size(1) * conv->weight.size(2)));
        } else if (auto *up = dynamic_cast<WNConvTranspose1dImpl *>(&m)) {
            // Each output sample sums in_channels x kernel / stride products.
            const double taps = double(up->weight.size(2)) / double(up->stride);
            fill_conv(draw, name, up->weight, up->bias, double(up->weight.size(0)) * taps);
        } else if (auto *plain = dynamic_cast<torch::nn::Conv1dImpl *>(&m)) {
            fill_conv(draw, name, plain->weight, plain->bias,
                      double(plain->weight.size(1) * plain->weight.size(2)));
        } else if (auto *emb = dynamic_cast<torch::nn::EmbeddingImpl *>(&m)) {
            // The text encoder multiplies by sqrt(width): unit-variance rows after it.
            emb->weight.copy_(draw.normal(emb->weight.sizes(), 1.0 / std::sqrt(double(emb->weight.size(1)))));
        } else if (auto *norm = dynamic_cast<LayerNorm2Impl *>(&m)) {
            norm->gamma.copy_(draw.normal(norm->gamma.sizes(), 0.1, 1.0));
            norm->beta.copy_(draw.normal(norm->beta.sizes(), 0.1));
        } else {
            // Parameters held directly by other modules: the relative
            // position tables (scaled like attention keys) and the duration
            // predictor's affine flow.
            for (auto &p : m.named_parameters(/*recurse=*/false)) {
                torch::Tensor t = p.value();
                if (p.key() == "translation" || p.key() == "log_scale") {
                    // logw = (z - translation) * exp(-log_scale): with
                    // log_scale = log 3 and translation = -3.3 a token gets
                    // 3 * exp(z / 3) frames, a few frames for z of order one.
                    const bool is_scale = p.key() == "log_scale";
                    t.copy_(draw.normal(t.sizes(), 0.05, is_scale ? std::log(3.0) : -3.3));
                } else if (t.dim() >= 2) {
                    t.copy_(draw.normal(t.sizes(), 1.0 / std::sqrt(double(t.size(-1)))));
                } else {
                    t.copy_(draw.normal(t.sizes(), 0.05));
                }
            }
        }
    }
}

SableVITS random_model(uint64_t seed) {
    SableVITS model;
    model->eval();
    randomize_parameters(*model, seed);
    return model;
}

void write_model_archive(SableVITSImpl &model, const std::string &path) {
    // Weights of the weight-normalised layers, by parameter name.
    std::set<std::string> wn_weights;
    for (const auto &item : model.named_modules()) {
        const torch::nn::Module *m = item.value().get();
        if (dynamic_cast<const WNConv1dImpl *>(m) || dynamic_cast<const WNConvTranspose1dImpl *>(m))
            wn_weights.insert(item.key() + ".weight");
    }
    ArchiveWriter writer;
    for (const auto &item : model.named_parameters()) {
        const std::string &name = item.key();
        const std::string mapped = engine_key_mapper(name);
        const torch::Tensor &t = item.value();
        if (wn_weights.count(name)) {
            writer.add_weight_norm(mapped.substr(0, mapped.size() - std::strlen(".weight")), t);
        } else if (t.dim() <= 1 || t.numel() <= 16) {
            // One record per top-level part ("enc_p", "dp", "flow", "dec").
            writer.add(mapped, t, "small_" + name.substr(0, name.find('.')));
        } else {
            writer.add(mapped, t);
        }
    }
    writer.write(path);
}

void write_random_archive(const std::string &path, uint64_t seed) {
    SableVITS model = random_model(seed);
    write_model_archive(*model, path);
}

int random_archive_command(const std::vector<std::string> &args) {
    if (args.size() != 3 || args[0] != "--seed") return 2;
    const std::string &text = args[1];
    errno = 0;
    char *end = nullptr;
    const unsigned long long seed = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || errno || *end) {
        std::fprintf(stderr, "sable-archive random: the seed must be a decimal number, not '%s'\n", text.c_str());
        return 2;
    }
    try {
        write_random_archive(args[2], uint64_t(seed));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sable-archive random: %s\n", error_text(e).c_str());
        return 1;
    }
    return 0;
}

} // namespace sable
