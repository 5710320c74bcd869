#include "model/kernels/parallel.h"

#include <oneapi/dnnl/dnnl.h>
#ifdef _OPENMP
#include <omp.h>
#endif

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

Isa cpu_isa() {
    static const Isa isa = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") ? Isa::avx512
                           : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")       ? Isa::avx2
                                                                                                   : Isa::base;
    return isa;
}

float *thread_scratch(int64_t n, int slot) {
    thread_local std::vector<float> buffers[kScratchSlots];
    std::vector<float> &buffer = buffers[slot];
    if (int64_t(buffer.size()) < n) buffer.resize(size_t(n));
    return buffer.data();
}

} // namespace sable
