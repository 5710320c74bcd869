// The plumbing every kernel shares: the matrix product on the calling
// thread, the hand-out of tiles from a shared counter, and per-thread
// scratch buffers.
//
// Thread use: tiles are spread over libtorch's intra-op pool
// (at::parallel_for, sized by torch::set_num_threads); everything inside a
// tile, the matrix products included, runs on the thread that took it.
// Tilings follow the shapes only, so results do not depend on the thread
// count.
#pragma once

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace sable {

// Row-major C[M, N] = alpha * A[M, K] * op(B) + beta * C on the calling thread, where
// op(B) is B [K, N] (ldb >= N) or, with b_transposed, the transpose of B
// [N, K] (ldb >= K): a weight [out, in] multiplies rows as x W^T that way.
// Through oneDNN's sgemm. Inside a parallel region oneDNN runs the product
// on the calling thread; outside one (a single tile, or a one-thread pool)
// it would spread it over the whole pool with a blocking, and so a
// rounding, that follows the thread count. The calling thread's pool is
// therefore held at one thread for the call, so the values do not depend on
// the host's thread setting.
void sgemm(int64_t m, int64_t n, int64_t k, const float *a, int64_t lda, const float *b, int64_t ldb,
           bool b_transposed, float beta, float *c, int64_t ldc, float alpha = 1.f);

// The team of a parallel region when the machine is busy. Every OpenMP
// region ends at a barrier that waits for each thread of its team, also one
// that has not had a core yet because other processes hold them; with a
// thousand regions per call, a 15-thread team on a loaded machine would
// spend most of its time waiting for such threads. So, within a TeamScope,
// the regions of for_each_task and run_phases note how many of their
// threads arrived late (kLateArrival after the first one), and the team of
// the next such region shrinks by that many; after kCalmRegions regions in
// a row without a late thread it grows by one again, up to what the host
// set. The team size only changes which thread runs a task, never the
// tasks, so the values do not depend on it. Libtorch's own operations keep
// the host's setting throughout: how some of them split a sum follows the
// thread count.
constexpr int64_t kLateArrivalNs = 500'000;
constexpr int kCalmRegions = 64;

// Brackets a stretch of kernel calls on the calling thread (a synthesis, a
// decoder pass): inside it the kernels' regions follow the rule above.
// Nested scopes leave the outer one in charge. What the rule learnt carries
// over to the next scope.
class TeamScope {
  public:
    TeamScope();
    ~TeamScope();
    TeamScope(const TeamScope &) = delete;
    TeamScope &operator=(const TeamScope &) = delete;

  private:
    int host_threads_ = 0; // 0: not the outermost scope
};

// The threads the calling thread's next kernel region runs on: the rule's
// team inside a TeamScope, the pool's size outside one.
int team_threads();

// Holds the calling thread's pool at team_threads() for one kernel region
// and puts the host's setting back after it.
class RegionTeam {
  public:
    RegionTeam();
    ~RegionTeam();
    RegionTeam(const RegionTeam &) = delete;
    RegionTeam &operator=(const RegionTeam &) = delete;

  private:
    int restore_ = 0; // 0: nothing to put back
};

// A region's report to the rule: `late` of its threads came late.
void note_arrivals(int64_t late);

// When each thread of one region arrived (slot: the start of the thread's
// share of [0, team)); report() tells the rule how many came late.
class Arrivals {
  public:
    explicit Arrivals(int64_t team) : ticks_(size_t(team), kNone) {}
    void arrive(int64_t slot) {
        ticks_[size_t(slot)] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    }
    void report() const;

  private:
    static constexpr int64_t kNone = -1;
    std::vector<int64_t> ticks_;
};

// at::parallel_for on the rule's team: for element-wise passes, whose
// values do not depend on how the range is split.
template <class F> void parallel_range(int64_t begin, int64_t end, int64_t grain, const F &fn) {
    RegionTeam region;
    at::parallel_for(begin, end, grain, fn);
}

// Runs fn(task) for every task in [0, count) on at most `workers` threads
// of the pool, handing the tasks out one at a time from a shared counter
// rather than in fixed shares: a thread whose core is also busy with other
// work takes fewer tasks instead of holding up the whole region, and tasks
// of unequal cost even out. Which thread runs a task does not change its
// values.
template <class F> void for_each_task(int64_t count, int64_t workers, const F &fn) {
    if (count <= 0) return;
    std::atomic<int64_t> next{0};
    const int64_t team = std::max<int64_t>(1, workers);
    Arrivals arrivals(team);
    RegionTeam region;
    at::parallel_for(0, team, 1, [&](int64_t slot, int64_t) {
        arrivals.arrive(slot);
        for (int64_t task; (task = next.fetch_add(1, std::memory_order_relaxed)) < count;) fn(task);
    });
    arrivals.report();
}

// A run of dependent passes in one parallel region: phase p's tasks start
// only once every task of the phases before it has finished. A region per
// pass would end each pass at a barrier that waits for every thread of the
// pool to arrive, also a thread that never got a core while the host is
// busy; here the tasks go out in order from one counter and a thread waits
// only for tasks that are still running, giving its core up meanwhile.
struct Phase {
    int64_t tasks;
    std::function<void(int64_t)> run;
};
// Two independent sets of tasks as one phase: a's tasks, then b's.
inline Phase side_by_side(Phase a, Phase b) {
    const int64_t na = std::max<int64_t>(0, a.tasks);
    return {na + std::max<int64_t>(0, b.tasks), [a = std::move(a), b = std::move(b), na](int64_t task) {
                if (task < na) a.run(task);
                else b.run(task - na);
            }};
}

inline void run_phases(const std::vector<Phase> &phases, int64_t workers) {
    std::vector<int64_t> end(phases.size()); // tasks handed out up to each phase's end
    int64_t total = 0;
    for (size_t p = 0; p < phases.size(); ++p) end[p] = total += std::max<int64_t>(0, phases[p].tasks);
    if (total == 0) return;
    std::atomic<int64_t> next{0}, finished{0};
    const int64_t team = std::max<int64_t>(1, std::min(workers, total));
    Arrivals arrivals(team);
    RegionTeam region;
    at::parallel_for(0, team, 1, [&](int64_t slot, int64_t) {
        arrivals.arrive(slot);
        size_t p = 0;
        for (int64_t task; (task = next.fetch_add(1, std::memory_order_relaxed)) < total;) {
            while (task >= end[p]) ++p;
            const int64_t first = p == 0 ? 0 : end[p - 1];
            // Every task before this phase has finished when the count of
            // finished tasks reaches the phase's start.
            while (finished.load(std::memory_order_acquire) < first) std::this_thread::yield();
            phases[p].run(task - first);
            finished.fetch_add(1, std::memory_order_release);
        }
    });
    arrivals.report();
}

// The widest vector instructions this CPU runs, read once: kernels built
// for each (GCC `target` attributes) pick their build by it at run time.
// The environment variable SABLE_MAX_CPU_ISA (avx2 or base) lowers it.
enum class Isa { base, avx2, avx512 };
Isa cpu_isa();

// Element-wise rows built for AVX-512, AVX2 and the baseline, chosen when
// the library loads (GCC function multi-versioning).
#define SABLE_ROW_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// The areas of thread_scratch: independent buffers per thread, kept between
// calls so that tiles do not go through the allocator.
enum ScratchSlot : int {
    kScratch0,
    kScratch1,
    kScratch2,
    kScratch3,
    kPhaseScratch,
    // The direct convolution's activated input rows, per tile.
    kDirectInput,
    // The FFT convolution's: per call (on the calling thread) the spectra of
    // a chunk's inputs, their products and a group of filter spectra; per
    // block (on the workers) one block's samples.
    kFftSpectra,
    kFftProducts,
    kFftFilters,
    kFftBlock,
    // Per mixing task (on the workers): a few rows of one bin's filter
    // spectra.
    kFftRowFilters,
    // Per lane group (on the workers), when one task carries a lane group
    // through all three steps: its spectra and products.
    kFftLaneGroup,
    // The Winograd convolution's: per call (on the calling thread) the
    // transformed filters; per task the transformed inputs, their products
    // and a few rows of gathered samples.
    kWinogradFilters,
    kWinogradInput,
    kWinogradProducts,
    kWinogradWork,
    kScratchSlots
};

// This thread's scratch area `slot`, of at least n floats.
float *thread_scratch(int64_t n, int slot);

} // namespace sable
