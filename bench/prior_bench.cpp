// Times the text encoder and the duration predictor alone on a weights
// archive, for the sentence and the paragraph of sable_bench, at several
// thread counts: best of R runs per count, the calls made as inference makes
// them (the diagnostics of the duration predictor included).
//
//   prior_bench ARCHIVE [--threads N,M,...] [--runs R]
//
// The OpenMP pool is sized once for the largest count (OMP_NUM_THREADS, set
// and the program restarted when it differs); smaller counts are set with
// torch::set_num_threads.
#include "bench_texts.h"
#include "model/sable_vits.h"
#include "sable.h"
#include "sable.hpp"
#include "weights/key_mapper.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace sable;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using sable_bench::kParagraph;
using sable_bench::kSentence;

torch::Tensor ids_of(const char *text) {
    std::unique_ptr<char, decltype(&std::free)> ph(phonemize_text(text), &std::free);
    int count = 0;
    std::unique_ptr<int, decltype(&std::free)> ids(tokenize_phonemes(ph.get(), &count), &std::free);
    return torch::from_blob(ids.get(), {1, count}, torch::kInt).to(torch::kLong);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: prior_bench ARCHIVE [--threads N,M,...] [--runs R]\n");
        return 2;
    }
    std::vector<int> counts{1, 4, 15};
    int runs = 5;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) counts.push_back(std::max(1, std::atoi(item.c_str())));
        } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "prior_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const std::string pool = std::to_string(*std::max_element(counts.begin(), counts.end()));
    const char *env = std::getenv("OMP_NUM_THREADS");
    if (!env || pool != env) {
        setenv("OMP_NUM_THREADS", pool.c_str(), 1);
        setenv("OPENBLAS_NUM_THREADS", pool.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("prior_bench: restart");
    }

    torch::NoGradGuard no_grad;
    SableVITS model;
    model->eval();
    std::unique_ptr<ManifestData, void (*)(ManifestData *)> manifest(manifest_load(argv[1]), manifest_free);
    if (!manifest) return 1;
    manifest_load_into_module(manifest.get(), *model, engine_key_mapper);
    manifest.reset();
    model->prepare();
    if (phonemize_init(nullptr) != 0) return 1;

    for (const char *text : {kSentence, kParagraph}) {
        const torch::Tensor x = ids_of(text);
        const torch::Tensor x_len = torch::tensor({x.size(1)});
        for (int threads : counts) {
            torch::set_num_threads(threads);
            double enc = 1e30, dp = 1e30;
            for (int r = 0; r < runs; ++r) {
                torch::manual_seed(0);
                auto t0 = Clock::now();
                auto [x_enc, m_p, logs_p, x_mask] = model->enc_p->forward(x, x_len);
                enc = std::min(enc, since(t0));
                t0 = Clock::now();
                // The duration predictor's diagnostics go to stderr.
                auto logw = model->dp->forward(x_enc, x_mask, 0.66f);
                dp = std::min(dp, since(t0));
            }
            std::printf("%-9s %4lld tokens  threads %2d  encoder %8.2f ms  duration %8.2f ms\n",
                        text == kSentence ? "sentence" : "paragraph", (long long)x.size(1), threads,
                        1e3 * enc, 1e3 * dp);
            std::fflush(stdout);
        }
    }
    return 0;
}
