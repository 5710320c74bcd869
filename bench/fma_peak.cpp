// Float32 FMA peak: each thread runs twelve independent FMA chains (more
// than the FMA latency times the FMA ports, so the chains never wait on each
// other) on the widest registers the CPU has. All threads first spin through
// a warm-up so every core leaves its idle clock, then meet at a barrier; the
// span from the first thread's start to the last thread's end is the time.
// Thread creation and join lie outside it.
#include "fma_peak.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace sable_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChains = 12;

// Multiplier just below 1 and a tiny addend keep every value finite.
#define SABLE_FMA_CHAINS(VEC, SET1, FMADD, ADD, LANES)                                                  \
    VEC a[kChains];                                                                                       \
    for (int k = 0; k < kChains; ++k) a[k] = SET1(seed + float(k));                                     \
    const VEC m = SET1(0.999999f), c = SET1(1e-7f);                                                      \
    for (long i = 0; i < iters; ++i) {                                                                   \
        a[0] = FMADD(a[0], m, c);                                                                        \
        a[1] = FMADD(a[1], m, c);                                                                        \
        a[2] = FMADD(a[2], m, c);                                                                        \
        a[3] = FMADD(a[3], m, c);                                                                        \
        a[4] = FMADD(a[4], m, c);                                                                        \
        a[5] = FMADD(a[5], m, c);                                                                        \
        a[6] = FMADD(a[6], m, c);                                                                        \
        a[7] = FMADD(a[7], m, c);                                                                        \
        a[8] = FMADD(a[8], m, c);                                                                        \
        a[9] = FMADD(a[9], m, c);                                                                        \
        a[10] = FMADD(a[10], m, c);                                                                      \
        a[11] = FMADD(a[11], m, c);                                                                      \
    }                                                                                                    \
    VEC s = a[0];                                                                                        \
    for (int k = 1; k < kChains; ++k) s = ADD(s, a[k]);                                                  \
    float out[LANES];                                                                                    \
    std::memcpy(out, &s, sizeof out);                                                                    \
    return out[0] + out[LANES - 1];

__attribute__((target("avx512f"), noinline)) float fma_loop_avx512(long iters, float seed) {
    SABLE_FMA_CHAINS(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_add_ps, 16)
}

__attribute__((target("avx2,fma"), noinline)) float fma_loop_avx2(long iters, float seed) {
    SABLE_FMA_CHAINS(__m256, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_add_ps, 8)
}

#undef SABLE_FMA_CHAINS

// The kernels' own cap (SABLE_MAX_CPU_ISA, see model/kernels/parallel.h),
// so that a capped run's "% of peak" is of the unit its kernels use.
bool forced_avx2() {
    const char *isa = std::getenv("SABLE_MAX_CPU_ISA");
    return isa && !std::strcmp(isa, "avx2");
}

// Spin barrier: the threads leave it within a few nanoseconds of each other.
class Barrier {
  public:
    explicit Barrier(int n) : n_(n) {}
    void wait() {
        const int gen = gen_.load();
        if (count_.fetch_add(1) + 1 == n_) {
            count_.store(0);
            gen_.fetch_add(1);
        } else {
            while (gen_.load() == gen) {
            }
        }
    }

  private:
    const int n_;
    std::atomic<int> count_{0}, gen_{0};
};

} // namespace

const char *widest_fma_isa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && !forced_avx2()) return "AVX-512";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "AVX2";
    return "none";
}

FmaPeak fma_peak(int threads) {
    FmaPeak peak;
    peak.isa = widest_fma_isa();
    const bool wide = !std::strcmp(peak.isa, "AVX-512");
    if (!std::strcmp(peak.isa, "none") || threads < 1) return peak;
    const int lanes = wide ? 16 : 8;
    float (*loop)(long, float) = wide ? fma_loop_avx512 : fma_loop_avx2;
    // About a quarter second per round at a few GHz, long enough that the
    // barrier and the clock reads are noise.
    const long iters = 100'000'000;
    const long warmup = 50'000'000;
    constexpr int kRounds = 3;

    Barrier barrier(threads);
    std::vector<std::array<Clock::time_point, 2 * kRounds>> stamps(static_cast<size_t>(threads));
    std::vector<float> sink(static_cast<size_t>(threads));
    auto work = [&](int t) {
        float keep = loop(warmup, float(t));
        for (int r = 0; r < kRounds; ++r) {
            barrier.wait();
            stamps[size_t(t)][2 * r] = Clock::now();
            keep += loop(iters, float(t + r));
            stamps[size_t(t)][2 * r + 1] = Clock::now();
        }
        sink[size_t(t)] = keep;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto &th : pool) th.join();
    volatile float keep = sink[0];
    (void)keep;

    for (int r = 0; r < kRounds; ++r) {
        Clock::time_point start = stamps[0][2 * r], end = stamps[0][2 * r + 1];
        for (const auto &s : stamps) {
            start = std::min(start, s[2 * r]);
            end = std::max(end, s[2 * r + 1]);
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        const double flops = double(threads) * double(iters) * kChains * lanes * 2;
        peak.gflops = std::max(peak.gflops, flops / seconds / 1e9);
    }
    return peak;
}

} // namespace sable_bench
