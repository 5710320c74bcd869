// The float32 FMA peak of this machine at a given thread count, measured with
// an AVX2 + FMA loop of ten independent accumulators per thread. Header-only
// so every benchmark can report its GFLOP/s as a fraction of the same ceiling.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sable_bench {

// Runs iters rounds of 10 independent 8-wide FMAs; returns a value that
// depends on every accumulator so the loop cannot be removed.
__attribute__((target("avx2,fma"), noinline)) inline float fma_loop(long iters, float seed) {
    __m256 a0 = _mm256_set1_ps(seed), a1 = _mm256_set1_ps(seed + 1), a2 = _mm256_set1_ps(seed + 2),
           a3 = _mm256_set1_ps(seed + 3), a4 = _mm256_set1_ps(seed + 4),
           a5 = _mm256_set1_ps(seed + 5), a6 = _mm256_set1_ps(seed + 6),
           a7 = _mm256_set1_ps(seed + 7), a8 = _mm256_set1_ps(seed + 8),
           a9 = _mm256_set1_ps(seed + 9);
    // Multiplier just below 1 and a tiny addend keep the values finite.
    const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (long i = 0; i < iters; ++i) {
        a0 = _mm256_fmadd_ps(a0, m, c);
        a1 = _mm256_fmadd_ps(a1, m, c);
        a2 = _mm256_fmadd_ps(a2, m, c);
        a3 = _mm256_fmadd_ps(a3, m, c);
        a4 = _mm256_fmadd_ps(a4, m, c);
        a5 = _mm256_fmadd_ps(a5, m, c);
        a6 = _mm256_fmadd_ps(a6, m, c);
        a7 = _mm256_fmadd_ps(a7, m, c);
        a8 = _mm256_fmadd_ps(a8, m, c);
        a9 = _mm256_fmadd_ps(a9, m, c);
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                             _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
    s = _mm256_add_ps(s, _mm256_add_ps(a8, a9));
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0] + out[7];
}

// GFLOP/s (2 per FMA lane) of `threads` threads running the loop at once; the
// best of three rounds, each long enough (~0.2 s) to ride out turbo ramp-up.
inline double fma_peak_gflops(int threads) {
    const long iters = 20'000'000;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        std::vector<float> sink(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                sink[size_t(t)] = fma_loop(iters, float(t));
            });
        while (ready.load() < threads) std::this_thread::yield();
        auto t0 = std::chrono::steady_clock::now();
        go.store(true);
        for (auto &th : pool) th.join();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        volatile float keep = sink[0];
        (void)keep;
        best = std::max(best, double(threads) * double(iters) * 10 * 8 * 2 / s / 1e9);
    }
    return best;
}

} // namespace sable_bench
