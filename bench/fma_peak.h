// The float32 FMA peak of this machine at a given thread count, on the widest
// vector unit the CPU reports (AVX-512 when present, else AVX2 + FMA), chosen
// at run time. Every benchmark reports its GFLOP/s as a share of this ceiling
// and names the ISA beside it.
#pragma once

namespace sable_bench {

struct FmaPeak {
    double gflops = 0; // 2 flops per FMA lane, summed over all threads
    const char *isa = "none"; // "AVX-512" or "AVX2" (or "none" without FMA)
};

// Best of three timed spans, each thread running a long loop of independent
// FMA chains after a warm-up that lets the clock ramp. Threads are started
// before and joined after the timed span.
FmaPeak fma_peak(int threads);

// The widest ISA this CPU has for the peak loop, forced down to AVX2 when the
// environment sets SABLE_MAX_CPU_ISA=avx2 (the switch the kernels obey).
const char *widest_fma_isa();

} // namespace sable_bench
