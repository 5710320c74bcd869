// The team-size rule of the kernels' parallel regions: a region whose
// threads arrive late shrinks the team of the next one, calm regions grow
// it back up to the host's setting, and libtorch's own thread count stays
// the host's throughout.
#include "model/kernels/parallel.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sable {
namespace {

void calm_regions(int n) {
    for (int i = 0; i < n; ++i) note_arrivals(0);
}

TEST(TeamScope, LateThreadsShrinkTheTeamAndCalmRegionsGrowItBack) {
    at::set_num_threads(4);
    // Outside a scope the host's setting is never touched.
    note_arrivals(3);
    EXPECT_EQ(team_threads(), 4);
    {
        TeamScope scope;
        EXPECT_EQ(team_threads(), 4);
        note_arrivals(2);
        EXPECT_EQ(team_threads(), 2);
        // Libtorch's own operations keep the host's count; only a kernel
        // region runs on the smaller team.
        EXPECT_EQ(at::get_num_threads(), 4);
        {
            RegionTeam region;
            EXPECT_EQ(at::get_num_threads(), 2);
        }
        EXPECT_EQ(at::get_num_threads(), 4);
        note_arrivals(5); // never below one thread
        EXPECT_EQ(team_threads(), 1);
        calm_regions(kCalmRegions - 1);
        EXPECT_EQ(team_threads(), 1);
        calm_regions(1);
        EXPECT_EQ(team_threads(), 2);
        {
            TeamScope inner; // the outer scope stays in charge
            EXPECT_EQ(team_threads(), 2);
        }
        EXPECT_EQ(team_threads(), 2);
    }
    // The host's setting again, and the next scope starts where the rule was.
    EXPECT_EQ(team_threads(), 4);
    {
        TeamScope scope;
        EXPECT_EQ(team_threads(), 2);
        calm_regions(3 * kCalmRegions); // up to the ceiling, not past it
        EXPECT_EQ(team_threads(), 4);
    }
    EXPECT_EQ(team_threads(), 4);
}

TEST(TeamScope, ThreadsArrivingWellAfterTheFirstCountAsLate) {
    at::set_num_threads(4);
    {
        TeamScope scope;
        Arrivals region(4);
        region.arrive(1); // the first need not be the caller's slot
        region.arrive(0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(4 * kLateArrivalNs));
        region.arrive(2); // slot 3 never arrives: a share nobody took
        region.report();
        EXPECT_EQ(team_threads(), 3);
        Arrivals calm(3);
        for (int slot : {0, 1, 2}) calm.arrive(slot);
        calm.report();
        EXPECT_EQ(team_threads(), 3);
        calm_regions(3 * kCalmRegions);
    }
    EXPECT_EQ(team_threads(), 4);
}

TEST(TeamScope, EveryTaskRunsOnceWhateverTheTeam) {
    at::set_num_threads(4);
    TeamScope scope;
    for (int team : {4, 1}) {
        note_arrivals(team_threads() - team);
        ASSERT_EQ(team_threads(), team);
        std::vector<std::atomic<int>> runs(97);
        std::mutex lock;
        std::set<std::thread::id> workers;
        for_each_task(int64_t(runs.size()), at::get_num_threads(), [&](int64_t t) {
            runs[size_t(t)]++;
            std::lock_guard<std::mutex> hold(lock);
            workers.insert(std::this_thread::get_id());
        });
        EXPECT_LE(int(workers.size()), team);
        std::vector<Phase> phases{{40, [&](int64_t t) { runs[size_t(t)]++; }},
                                  {57, [&](int64_t t) { runs[size_t(40 + t)]++; }}};
        run_phases(phases, at::get_num_threads());
        for (auto &r : runs) EXPECT_EQ(r.load(), 2);
    }
    calm_regions(3 * kCalmRegions);
}

} // namespace
} // namespace sable
