// The task scheduler the kernels run on: independent chains of dependent
// phases in one parallel region.
#include "model/kernels/parallel.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <atomic>
#include <memory>
#include <vector>

namespace sable {
namespace {

// Chains of phases whose tasks check, when they run, that every task of the
// earlier phases of their own chain has finished, and count their runs.
struct Recorder {
    struct Chain {
        std::vector<std::unique_ptr<std::atomic<int>>> done; // finished tasks per phase
        std::vector<std::vector<std::atomic<int>>> runs;     // per phase, per task
        std::vector<Phase> phases;
    };
    std::vector<std::unique_ptr<Chain>> chains;
    std::atomic<int> out_of_order{0};

    void add(const std::vector<int64_t> &tasks_per_phase) {
        auto chain = std::make_unique<Chain>();
        Chain *c = chain.get();
        c->runs = std::vector<std::vector<std::atomic<int>>>(tasks_per_phase.size());
        for (size_t p = 0; p < tasks_per_phase.size(); ++p) {
            c->done.push_back(std::make_unique<std::atomic<int>>(0));
            c->runs[p] = std::vector<std::atomic<int>>(size_t(tasks_per_phase[p]));
        }
        for (size_t p = 0; p < tasks_per_phase.size(); ++p) {
            const int64_t tasks = tasks_per_phase[p];
            c->phases.push_back({tasks, [this, c, p, tasks_per_phase](int64_t task) {
                                     for (size_t q = 0; q < p; ++q)
                                         if (c->done[q]->load() != tasks_per_phase[q]) ++out_of_order;
                                     // Some work, so that tasks of one phase overlap.
                                     volatile double x = 0;
                                     for (int i = 0; i < 2000 * int(1 + task % 3); ++i) x = x + i;
                                     ++c->runs[p][size_t(task)];
                                     ++*c->done[p];
                                 }});
        }
        chains.push_back(std::move(chain));
    }
    std::vector<const std::vector<Phase> *> list() const {
        std::vector<const std::vector<Phase> *> out;
        for (const auto &c : chains) out.push_back(&c->phases);
        return out;
    }
    void expect_each_task_once() const {
        for (const auto &c : chains)
            for (const auto &phase : c->runs)
                for (const auto &runs : phase) EXPECT_EQ(runs.load(), 1);
    }
};

TEST(RunChains, EveryTaskOnceAndPhasesInOrderWithinEachChain) {
    const int threads = torch::get_num_threads();
    torch::set_num_threads(4);
    for (int64_t workers : {1, 3, 4}) {
        Recorder rec;
        rec.add({5, 1, 7, 3});
        rec.add({2, 9});
        rec.add({0, 4, 0, 2}); // phases without tasks
        rec.add({1});
        run_chains(rec.list(), workers);
        rec.expect_each_task_once();
        EXPECT_EQ(rec.out_of_order.load(), 0) << workers << " workers";
    }
    torch::set_num_threads(threads);
}

TEST(RunChains, NothingToRun) {
    Recorder rec;
    rec.add({});
    rec.add({0, 0});
    run_chains(rec.list(), 4);
    run_chains({}, 4);
    EXPECT_EQ(rec.out_of_order.load(), 0);
}

TEST(RunChains, SingleChainIsRunPhases) {
    const int threads = torch::get_num_threads();
    torch::set_num_threads(4);
    Recorder rec;
    rec.add({16, 16, 1, 16});
    run_phases(rec.chains[0]->phases, 4);
    rec.expect_each_task_once();
    EXPECT_EQ(rec.out_of_order.load(), 0);
    torch::set_num_threads(threads);
}

} // namespace
} // namespace sable
