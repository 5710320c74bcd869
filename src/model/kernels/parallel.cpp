#include "model/kernels/parallel.h"

#include <oneapi/dnnl/dnnl.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sable {

void sgemm(int64_t m, int64_t n, int64_t k, const float *a, int64_t lda, const float *b, int64_t ldb,
           bool b_transposed, float beta, float *c, int64_t ldc, float alpha) {
    if (m <= 0 || n <= 0) return;
#ifdef _OPENMP
    const int pool = omp_in_parallel() ? 1 : omp_get_max_threads();
    if (pool > 1) omp_set_num_threads(1); // this thread's setting only
#endif
    const dnnl_status_t status =
        dnnl_sgemm('N', b_transposed ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
#ifdef _OPENMP
    if (pool > 1) omp_set_num_threads(pool);
#endif
    if (status != dnnl_success) throw std::runtime_error("sgemm failed");
}

namespace {

// One chain's progress: tasks are numbered across its phases in order.
struct ChainProgress {
    const std::vector<Phase> *phases = nullptr;
    std::vector<int64_t> end; // tasks up to each phase's end
    int64_t total = 0;
    std::atomic<int64_t> next{0}, finished{0};
};

// Claims and runs one task of `c` if its phase may start; false when none
// can be taken now.
bool run_one(ChainProgress &c) {
    int64_t task = c.next.load(std::memory_order_relaxed);
    while (task < c.total) {
        size_t p = 0;
        while (task >= c.end[p]) ++p;
        const int64_t first = p == 0 ? 0 : c.end[p - 1];
        // Every task before this phase has finished when the count of
        // finished tasks reaches the phase's start (tasks are claimed in
        // order, so none of this phase has started before that).
        if (c.finished.load(std::memory_order_acquire) < first) return false;
        if (c.next.compare_exchange_weak(task, task + 1, std::memory_order_relaxed)) {
            (*c.phases)[p].run(task - first);
            c.finished.fetch_add(1, std::memory_order_release);
            return true;
        }
    }
    return false;
}

} // namespace

void run_chains(const std::vector<const std::vector<Phase> *> &chains, int64_t workers) {
    std::vector<ChainProgress> progress(chains.size());
    int64_t total = 0;
    for (size_t c = 0; c < chains.size(); ++c) {
        ChainProgress &cp = progress[c];
        cp.phases = chains[c];
        for (const Phase &phase : *chains[c]) cp.end.push_back(cp.total += std::max<int64_t>(0, phase.tasks));
        total += cp.total;
    }
    if (total == 0) return;
    at::parallel_for(0, std::max<int64_t>(1, std::min(workers, total)), 1, [&](int64_t, int64_t) {
        for (;;) {
            bool left = false, ran = false;
            for (ChainProgress &cp : progress) {
                if (cp.next.load(std::memory_order_relaxed) >= cp.total) continue;
                left = true;
                if ((ran = run_one(cp))) break; // back to the first chain
            }
            if (!left) return;
            if (!ran) std::this_thread::yield();
        }
    });
}

namespace {

Isa detected_isa() {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
    return Isa::base;
}

// SABLE_MAX_CPU_ISA=avx2 or =base caps the kernels' build below what the CPU
// runs, as DNNL_MAX_CPU_ISA does for oneDNN: a wide machine then runs, and
// can test, the code that a narrower one gets. Other values are ignored.
Isa capped_isa(Isa isa) {
    const char *cap = std::getenv("SABLE_MAX_CPU_ISA");
    if (!cap) return isa;
    if (std::strcmp(cap, "base") == 0) return Isa::base;
    if (std::strcmp(cap, "avx2") == 0 && isa == Isa::avx512) return Isa::avx2;
    return isa;
}

} // namespace

Isa cpu_isa() {
    static const Isa isa = capped_isa(detected_isa());
    return isa;
}

float *thread_scratch(int64_t n, int slot, int lane) {
    thread_local std::vector<std::vector<float>> buffers;
    const size_t index = size_t(lane) * kScratchSlots + size_t(slot);
    if (buffers.size() <= index) buffers.resize(index + 1);
    std::vector<float> &buffer = buffers[index];
    if (int64_t(buffer.size()) < n) buffer.resize(size_t(n));
    return buffer.data();
}

} // namespace sable
