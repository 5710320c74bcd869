// Times the reverse flow on random prepared weights: the whole utterance in
// one pass (what whole synthesis runs) against the pieces a stream runs it
// in (a first piece as far as the first decoder window reads, then the
// rest), in turns, best of R each, and the first piece alone.
//
//   flow_bench [--threads N] [--frames T] [--first F] [--runs R]
//
// F is the latent frames the stream's first window reads (14 for the
// decoder's one-frame first window).
#include "model/coupling_flow.h"
#include "random_archive.h"

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char **argv) {
    int threads = 1, runs = 5;
    int64_t frames = 400, first = 14;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--frames")) frames = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--first")) first = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: flow_bench [--threads N] [--frames T] [--first F] [--runs R]\n");
            return 2;
        }
    }
    torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    sable::Flow flow;
    sable::randomize_parameters(*flow, 5);
    flow->eval();
    flow->prepare();
    torch::manual_seed(1);
    const torch::Tensor z = torch::randn({1, 192, frames});
    const torch::Tensor mask = torch::ones({1, 1, frames});

    double whole = 1e30, streamed = 1e30, first_piece = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        sable::InverseFlowStream(*flow, z, mask).advance(frames);
        whole = std::min(whole, seconds(t0));

        t0 = std::chrono::steady_clock::now();
        sable::InverseFlowStream pieces(*flow, z, mask);
        pieces.advance(first);
        first_piece = std::min(first_piece, seconds(t0));
        pieces.advance(frames);
        streamed = std::min(streamed, seconds(t0));
    }
    std::printf("threads %d  frames %lld  best of %d, in turns\n", threads, (long long)frames, runs);
    std::printf("whole pass        %8.2f ms\n", 1e3 * whole);
    std::printf("in two pieces     %8.2f ms  %.2fx the whole pass (first piece, %lld frames: %.2f ms)\n",
                1e3 * streamed, streamed / whole, (long long)first, 1e3 * first_piece);
    return 0;
}
