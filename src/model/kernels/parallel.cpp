#include "model/kernels/parallel.h"

#include <oneapi/dnnl/dnnl.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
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

// The team size the rule settled on, shared by every scope (0: none yet),
// and the regions in a row without a late thread.
std::atomic<int> g_team{0};
std::atomic<int> g_calm{0};
// The host's thread count saved by the calling thread's outermost
// TeamScope, the ceiling of its team; 0 outside every scope.
thread_local int t_host_threads = 0;

int pool_threads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

void set_pool_threads(int n) {
#ifdef _OPENMP
    omp_set_num_threads(n); // the calling thread's setting only
#else
    (void)n;
#endif
}

bool in_parallel() {
#ifdef _OPENMP
    return omp_in_parallel();
#else
    return false;
#endif
}

} // namespace

TeamScope::TeamScope() {
    if (t_host_threads > 0) return;
    host_threads_ = t_host_threads = pool_threads();
}

TeamScope::~TeamScope() {
    if (host_threads_ == 0) return;
    t_host_threads = 0;
}

int team_threads() {
    if (t_host_threads == 0) return pool_threads();
    const int team = g_team.load(std::memory_order_relaxed);
    return team > 0 ? std::min(team, t_host_threads) : t_host_threads;
}

RegionTeam::RegionTeam() {
    if (t_host_threads == 0 || in_parallel()) return;
    const int team = team_threads(), pool = pool_threads();
    if (team >= pool) return;
    set_pool_threads(team);
    restore_ = pool;
}

RegionTeam::~RegionTeam() {
    if (restore_ > 0) set_pool_threads(restore_);
}

void Arrivals::report() const {
    if (t_host_threads == 0) return;
    int64_t first = INT64_MAX;
    for (int64_t t : ticks_)
        if (t != kNone) first = std::min(first, t);
    int64_t late = 0;
    for (int64_t t : ticks_) late += t != kNone && t - first > kLateArrivalNs;
    note_arrivals(late);
}

void note_arrivals(int64_t late) {
    if (t_host_threads == 0) return;
    const int now = team_threads();
    int next = now;
    if (late > 0) {
        next = int(std::max<int64_t>(1, now - late));
        g_calm.store(0, std::memory_order_relaxed);
    } else if (g_calm.fetch_add(1, std::memory_order_relaxed) + 1 >= kCalmRegions) {
        g_calm.store(0, std::memory_order_relaxed);
        next = std::min(now + 1, t_host_threads);
    }
    if (next != now) g_team.store(next, std::memory_order_relaxed);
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

float *thread_scratch(int64_t n, int slot) {
    thread_local std::vector<float> buffers[kScratchSlots];
    std::vector<float> &buffer = buffers[slot];
    if (int64_t(buffer.size()) < n) buffer.resize(size_t(n));
    return buffer.data();
}

} // namespace sable
