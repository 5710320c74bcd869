// Soak run: does the library hold its memory over a long-lived host's life?
//
//   soak ARCHIVE [--tts N] [--cycles M] [--verbose]
//
// Loads ARCHIVE, synthesises a few short texts to warm up, then N more one
// after another (default 1000), unloads, then loads and unloads M more times
// (default 50), printing the resident set size (VmRSS) along the way. Growth must stay below 2 % over
// the synthesis loop and below 5 MB over the load cycles; the exit status is
// 1 when either is exceeded, 2 when a call fails. The library's own stderr
// lines are silenced unless --verbose is given.
//
// Make an archive with: sable-archive random --seed 1 voice.sable
#include "sable.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr double kMaxSynthesisGrowthPercent = 2.0;
constexpr double kMaxCycleGrowthMb = 5.0;
// Calls before the synthesis baseline is taken: the first calls fill
// libtorch's and the allocator's caches, which then stay.
constexpr int kWarmUpCalls = 10;

// Short requests, as a voice assistant or screen reader makes them.
const char *const kTexts[] = {"Hi.", "Yes.", "No!", "Okay.", "Thanks.", "Hello there.", "Go on?", "Done."};

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double mb(long kb) { return kb / 1024.0; }

bool synthesise(int i) {
    int count = 0;
    float *samples = sable_tts(kTexts[i % (sizeof kTexts / sizeof *kTexts)], &count, 1.0f);
    if (!samples) return false;
    std::free(samples);
    return count > 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *archive = nullptr;
    int calls = 1000, cycles = 50;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tts") && i + 1 < argc) {
            calls = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--verbose")) {
            verbose = true;
        } else if (!archive && argv[i][0] != '-') {
            archive = argv[i];
        } else {
            archive = nullptr;
            break;
        }
    }
    if (!archive || calls < 0 || cycles < 0) {
        std::fprintf(stderr, "usage: soak ARCHIVE [--tts N] [--cycles M] [--verbose]\n");
        return 2;
    }
    if (!verbose)
        if (FILE *null = std::fopen("/dev/null", "w")) stderr = null;

    const long before_load = rss_kb();
    if (sable_load(archive, nullptr) != 0) {
        std::printf("sable_load failed for %s\n", archive);
        return 2;
    }
    const long loaded = rss_kb();
    const int warm_up = calls < kWarmUpCalls ? calls : kWarmUpCalls;
    for (int i = 0; i < warm_up; ++i)
        if (!synthesise(i)) return std::printf("sable_tts failed\n"), 2;
    const long start = rss_kb();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (!synthesise(i)) return std::printf("sable_tts failed at call %d\n", i), 2;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long end = rss_kb();
    sable_unload();
    const long unloaded = rss_kb();

    const double synthesis_growth = start > 0 ? 100.0 * (end - start) / start : 0.0;
    std::printf("RSS before load %.1f MB, after load %.1f MB\n", mb(before_load), mb(loaded));
    std::printf("synthesis: %d calls after %d warm-up calls, %.1f ms per call; RSS %.1f MB -> %.1f MB (%+.2f %%, "
                "limit %.0f %%); after unload %.1f MB\n",
                calls, warm_up, calls > 0 ? 1000.0 * seconds / calls : 0.0,
                mb(start), mb(end), synthesis_growth, kMaxSynthesisGrowthPercent, mb(unloaded));

    // One cycle first, so that what a load leaves for good (espeak-ng's voice
    // data, libtorch's first allocations) is in the baseline.
    double cycle_growth = 0.0;
    if (cycles > 0) {
        if (sable_load(archive, nullptr) != 0) return std::printf("sable_load failed\n"), 2;
        sable_unload();
        const long cycle_start = rss_kb();
        for (int i = 0; i < cycles; ++i) {
            if (sable_load(archive, nullptr) != 0) return std::printf("sable_load failed at cycle %d\n", i), 2;
            sable_unload();
        }
        const long cycle_end = rss_kb();
        cycle_growth = mb(cycle_end - cycle_start);
        std::printf("load cycles: %d; RSS %.1f MB -> %.1f MB (%+.2f MB, limit %.0f MB)\n", cycles, mb(cycle_start),
                    mb(cycle_end), cycle_growth, kMaxCycleGrowthMb);
    }

    const bool ok = synthesis_growth < kMaxSynthesisGrowthPercent && cycle_growth < kMaxCycleGrowthMb;
    std::printf("%s\n", ok ? "soak: within limits" : "soak: LIMIT EXCEEDED");
    return ok ? 0 : 1;
}
