// Times the whole model stage by stage on a weights archive: load (archive
// read, weight copy, decoder preparation), front end, text encoder,
// duration predictor, alignment and expansion, flow and decoder, for a
// decoder-only 500-frame latent, a sentence of about 5 s and a paragraph of
// about 30 s. Reports the real-time factor (seconds per second of audio),
// GFLOP/s of the flow and decoder against their analytic MAC counts and as a
// share of the FMA peak measured at the same thread count, and peak RSS.
//
//   sable_bench ARCHIVE [--threads N] [--runs R]
#include "fma_peak.h"
#include "model/sable_vits.h"
#include "sable.h"
#include "sable.hpp"
#include "weights/key_mapper.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace sable;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Multiply-accumulates per latent frame (every layer's weight meets each
// frame's samples once; the transposed convolutions per input sample).
double decoder_macs_per_frame(DecoderImpl &dec) {
    double macs = 0, rate = 1;
    macs += double(dec.conv_pre->weight.numel());
    for (size_t i = 0; i < dec.ups->size(); ++i) {
        macs += double(dec.ups->at<WNConvTranspose1dImpl>(i).weight.numel()) * rate;
        rate *= dec.ups->at<WNConvTranspose1dImpl>(i).stride;
        for (size_t j = 0; j < 3; ++j)
            for (auto &p : dec.resblocks[3 * i + j]->named_parameters())
                if (p.key().find("weight") != std::string::npos) macs += double(p.value().numel()) * rate;
    }
    return macs + double(dec.conv_post->weight.numel()) * rate;
}

double flow_macs_per_frame(FlowImpl &flow) {
    double macs = 0;
    for (auto &p : flow.named_parameters())
        if (p.key().find("weight") != std::string::npos) macs += double(p.value().numel());
    return macs;
}

struct Stages {
    double front = 0, enc = 0, dp = 0, align = 0, flow = 0, dec = 0;
    int64_t frames = 0;
    double total() const { return front + enc + dp + align + flow + dec; }
};

// One pass through the stages as inference runs them (same operations, no
// diagnostics), timing each.
Stages run_text(SableVITSImpl &m, const std::string &text, int seed) {
    Stages s;
    auto t0 = Clock::now();
    std::unique_ptr<char, decltype(&std::free)> ph(phonemize_text(text.c_str()), &std::free);
    int count = 0;
    std::unique_ptr<int, decltype(&std::free)> ids(tokenize_phonemes(ph.get(), &count), &std::free);
    auto x = torch::from_blob(ids.get(), {1, count}, torch::kInt).to(torch::kLong);
    auto x_len = torch::tensor({int64_t(count)});
    s.front = since(t0);

    torch::manual_seed(seed);
    t0 = Clock::now();
    auto [x_enc, m_p, logs_p, x_mask] = m.enc_p->forward(x, x_len);
    s.enc = since(t0);
    t0 = Clock::now();
    auto logw = m.dp->forward(x_enc, x_mask, 0.66f);
    s.dp = since(t0);
    t0 = Clock::now();
    auto w_ceil = torch::ceil(torch::exp(logw) * x_mask * 1.0);
    const int64_t t_y = std::max<int64_t>(1, int64_t(w_ceil.sum().item<float>()));
    auto attn = alignment_path(w_ceil, t_y);
    auto y_mask = torch::ones({1, 1, t_y});
    auto mp = torch::bmm(m_p, attn), lp = torch::bmm(logs_p, attn);
    auto z = (mp + torch::randn_like(mp) * torch::exp(lp) * 0.66f) * y_mask;
    s.align = since(t0);
    t0 = Clock::now();
    for (int i = m.flow->n_flows - 1; i >= 0; --i)
        z = m.flow->layer(i).forward(torch::flip(z, {1}), y_mask, true, torch::Tensor());
    s.flow = since(t0);
    t0 = Clock::now();
    auto o = m.dec->forward(z * y_mask);
    s.dec = since(t0);
    s.frames = t_y;
    return s;
}

const char *kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";
const char *kParagraph =
    "It was a bright cold day in April, and the clocks were striking thirteen. "
    "Winston Smith, his chin nuzzled into his breast in an effort to escape the vile wind, "
    "slipped quickly through the glass doors of Victory Mansions, though not quickly enough "
    "to prevent a swirl of gritty dust from entering along with him. The hallway smelt of "
    "boiled cabbage and old rag mats. At one end of it a coloured poster, too large for "
    "indoor display, had been tacked to the wall. It depicted simply an enormous face, more "
    "than a metre wide: the face of a man of about forty-five, with a heavy black moustache "
    "and ruggedly handsome features.";

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sable_bench ARCHIVE [--threads N] [--runs R]\n");
        return 2;
    }
    const std::string archive = argv[1];
    int threads = 1, runs = 2;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    const double peak = sable_bench::fma_peak_gflops(threads);
    std::printf("threads %d  fma peak %.1f GFLOP/s\n", threads, peak);

    auto t0 = Clock::now();
    SableVITS model;
    model->eval();
    std::unique_ptr<ManifestData, void (*)(ManifestData *)> manifest(manifest_load(archive), manifest_free);
    if (!manifest) return 1;
    const int loaded = manifest_load_into_module(manifest.get(), *model, engine_key_mapper);
    manifest.reset();
    model->prepare();
    std::printf("load      %.3f s  (%d tensors)\n", since(t0), loaded);
    if (phonemize_init(nullptr) != 0) return 1;

    const double dec_macs = decoder_macs_per_frame(*model->dec);
    const double flow_macs = flow_macs_per_frame(*model->flow);
    auto gf = [&](double macs, int64_t frames, double s) { return 2 * macs * double(frames) / s / 1e9; };

    {
        auto z = torch::randn({1, 192, 500});
        double best = 1e30;
        for (int r = 0; r < runs; ++r) {
            auto t1 = Clock::now();
            model->dec->forward(z);
            best = std::min(best, since(t1));
        }
        const double audio = 500.0 * 512 / 48000;
        std::printf("decoder 500 frames  %.3f s  RTF %.3f  %.1f GFLOP/s  %.1f%% of peak\n", best,
                    best / audio, gf(dec_macs, 500, best), 100 * gf(dec_macs, 500, best) / peak);
    }
    for (const char *text : {kSentence, kParagraph}) {
        Stages best;
        best.dec = 1e30;
        for (int r = 0; r < runs; ++r) {
            Stages s = run_text(*model, text, 0);
            if (s.total() < best.total() || r == 0) best = s;
        }
        const double audio = double(best.frames) * 512 / 48000;
        std::printf("%s: %lld frames (%.2f s audio)\n", text == kSentence ? "sentence" : "paragraph",
                    (long long)best.frames, audio);
        std::printf("  front end %.4f s  encoder %.4f s  duration %.4f s  alignment %.4f s\n", best.front,
                    best.enc, best.dp, best.align);
        std::printf("  flow      %.4f s  %.1f GFLOP/s  %.1f%% of peak\n", best.flow,
                    gf(flow_macs, best.frames, best.flow), 100 * gf(flow_macs, best.frames, best.flow) / peak);
        std::printf("  decoder   %.4f s  %.1f GFLOP/s  %.1f%% of peak\n", best.dec,
                    gf(dec_macs, best.frames, best.dec), 100 * gf(dec_macs, best.frames, best.dec) / peak);
        std::printf("  before the decoder %.1f ms;  total %.3f s  RTF %.3f\n",
                    1e3 * (best.total() - best.dec), best.total(), best.total() / audio);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MB\n", double(ru.ru_maxrss) / 1024);
    phonemize_cleanup();
    return 0;
}
