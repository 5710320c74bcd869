#include "model/kernels/parallel.h"

#include <oneapi/dnnl/dnnl.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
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

// The threads that run a calling thread's tasks beside it. libgomp's pool
// ends every region at a barrier that waits for each of its threads, also
// one that has not had a core since the region began, and its idle threads
// spin for a long while before they sleep: with other processes on some of
// the cores, the threads of one region wait for each other's time slices
// and a region takes many times as long. Here a region's work is done by
// whichever threads arrive, and it ends when its last task is finished; an
// idle worker spins only briefly, then sleeps until the next region.
//
// One team per calling thread, as libgomp keeps one per thread that starts
// a region: callers on different threads do not share workers.
class Team {
  public:
    Team() : owner_(getpid()) {}
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;
    ~Team() {
        if (getpid() != owner_) {
            // A forked child has the objects but not the threads: leave them.
            new std::vector<std::thread>(std::move(threads_));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

    // Runs work() on this thread and on up to `helpers` workers at once;
    // returns when every copy has returned.
    void run(const std::function<void()> &work, int64_t helpers) {
        if (getpid() != owner_) helpers = 0; // a forked child has no workers
        grow(helpers);
        if (helpers > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                work_ = &work;
                slots_ = helpers;
                generation_.fetch_add(1, std::memory_order_release);
            }
            wake_.notify_all();
        }
        work();
        if (helpers > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ = nullptr; // a worker that wakes from now on stays out
            done_.wait(lock, [&] { return active_ == 0; });
        }
    }

  private:
    // About 20 microseconds of spinning on current CPUs: enough to catch
    // the next region of a run of convolutions without a wake-up.
    static constexpr int kSpins = 4000;

    void grow(int64_t helpers) {
        while (int64_t(threads_.size()) < helpers) {
            const uint64_t seen = generation_.load(std::memory_order_acquire);
            threads_.emplace_back([this, seen] { serve(seen); });
        }
    }

    void serve(uint64_t seen) {
#ifdef _OPENMP
        omp_set_num_threads(1); // a worker's products run on the worker itself
#endif
        for (;;) {
            for (int i = 0; i < kSpins && generation_.load(std::memory_order_acquire) == seen; ++i) pause();
            const std::function<void()> *work = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
                seen = generation_.load(std::memory_order_relaxed);
                if (stop_) return;
                if (!work_ || slots_ == 0) continue;
                --slots_;
                ++active_;
                work = work_;
            }
            (*work)();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--active_ == 0) done_.notify_one();
        }
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    const pid_t owner_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<uint64_t> generation_{0};
    const std::function<void()> *work_ = nullptr; // the region being run
    int64_t slots_ = 0;                           // workers it still takes
    int64_t active_ = 0;                          // workers inside it
    bool stop_ = false;
};

// Set on a team's workers and on a caller while it runs its region's tasks:
// a region started from inside a task runs on that thread alone.
thread_local bool in_region = false;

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
    // The first exception a task throws ends the region: no task is handed
    // out after it, and the caller gets it once every thread has left.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    const std::function<void()> work = [&] {
        const bool outer = in_region;
        in_region = true;
        try {
            while (!failed.load(std::memory_order_relaxed)) {
                bool left = false, ran = false;
                for (ChainProgress &cp : progress) {
                    if (cp.next.load(std::memory_order_relaxed) >= cp.total) continue;
                    left = true;
                    if ((ran = run_one(cp))) break; // back to the first chain
                }
                if (!left) break;
                if (!ran) std::this_thread::yield();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
        in_region = outer;
    };
    // Inside a task, or inside one of libtorch's parallel regions, the work
    // runs on this thread: the pool is already in use.
    const int64_t helpers = in_region || at::in_parallel_region() ? 0 : std::min(workers, total) - 1;
    if (helpers <= 0) {
        work();
    } else {
        thread_local Team team;
        team.run(work, helpers);
    }
    if (error) std::rethrow_exception(error);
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
