#include "model/kernels/parallel.h"

#include <oneapi/dnnl/dnnl.h>
#ifdef _OPENMP
#include <omp.h>
#endif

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
