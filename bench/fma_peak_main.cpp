// Prints the machine's float32 FMA peak on its widest vector ISA, on 1 thread
// and on every thread count asked for: the ceiling the convolution
// benchmarks are compared against.
//
//   fma_peak [threads...]     default: 1 and the hardware thread count
#include "fma_peak.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) {
        counts.push_back(1);
        int n = int(std::thread::hardware_concurrency());
        if (n > 1) counts.push_back(n);
    }
    for (int n : counts) {
        if (n < 1) continue;
        const auto peak = sable_bench::fma_peak(n);
        std::printf("threads %2d  fma peak %8.1f GFLOP/s (%s)\n", n, peak.gflops, peak.isa);
    }
    return 0;
}
