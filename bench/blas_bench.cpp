// Throughput of the three product shapes that dominate synthesis, to compare
// the BLAS libraries libtorch can be run against (select one with
// LD_LIBRARY_PATH or update-alternatives; the library actually loaded is
// printed first).
//
//   blas_bench [--threads N] [--min-seconds S]
//
// For each product: one untimed warm-up run, then repeated runs until at
// least S seconds (default 2) have passed and 3 runs are done; the best run
// is reported as milliseconds and GFLOP/s (2 flops per multiply-add).
#include <torch/torch.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::string loaded_library(const char *symbol) {
    void *sym = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (!sym || !dladdr(sym, &info) || !info.dli_fname) return "(not found)";
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

struct Result {
    double best_ms;
    int runs;
};

Result time_it(const std::function<torch::Tensor()> &op, double min_seconds) {
    using clock = std::chrono::steady_clock;
    op(); // warm-up: first-touch allocation, kernel selection
    double best = 1e300, total = 0;
    int runs = 0;
    while (runs < 3 || total < min_seconds) {
        const auto t0 = clock::now();
        torch::Tensor y = op();
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        if (y.numel() == 0) std::abort(); // keeps the result alive until timed
        best = std::min(best, s);
        total += s;
        ++runs;
    }
    return {best * 1e3, runs};
}

void report(const char *name, double gflop, const Result &r) {
    std::printf("%-40s %10.2f ms %9.1f GFLOP/s  (%d runs)\n", name, r.best_ms, gflop / (r.best_ms * 1e-3), r.runs);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    int threads = 0;
    double min_seconds = 2.0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--min-seconds") && i + 1 < argc) min_seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--threads N] [--min-seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (threads > 0) torch::set_num_threads(threads);
    torch::NoGradGuard no_grad;
    torch::manual_seed(0);

    const char *obt = std::getenv("OPENBLAS_NUM_THREADS");
    std::printf("blas: %s\ntorch threads: %d, OPENBLAS_NUM_THREADS=%s\n", loaded_library("sgemm_").c_str(),
                torch::get_num_threads(), obt ? obt : "(unset)");

    {
        const int64_t n = 1024;
        auto a = torch::randn({n, n}), b = torch::randn({n, n});
        report("mm 1024x1024x1024", 2.0 * n * n * n * 1e-9, time_it([&] { return torch::mm(a, b); }, min_seconds));
    }
    {
        const int64_t c = 512, k = 7, t = 32000;
        auto x = torch::randn({1, c, t}), w = torch::randn({c, c, k}) * 0.01;
        report("conv1d 512->512 k7 T=32000", 2.0 * c * c * k * t * 1e-9,
               time_it([&] { return torch::conv1d(x, w, {}, 1, k / 2); }, min_seconds));
    }
    {
        const int64_t cin = 1024, cout = 512, k = 16, s = 8, t = 500;
        auto x = torch::randn({1, cin, t}), w = torch::randn({cin, cout, k}) * 0.01;
        report("conv_transpose1d 1024->512 k16 s8 T=500", 2.0 * cin * cout * k * t * 1e-9,
               time_it([&] { return torch::conv_transpose1d(x, w, {}, s, (k - s) / 2); }, min_seconds));
    }
    return 0;
}
