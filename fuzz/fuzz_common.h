// Shared pieces of the fuzz targets: an in-memory file that path-based readers
// can open, quieting the library's diagnostics, and a checked invariant.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sable_fuzz {

// A memfd reachable under /proc/self/fd/N: each input is written to it and
// the reader under test opens that path, so no disk file is touched per run.
class MemFile {
  public:
    MemFile() {
        fd_ = memfd_create("sable-fuzz", MFD_CLOEXEC);
        if (fd_ < 0) {
            perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string &set(const uint8_t *data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        return path_;
    }

  private:
    int fd_ = -1;
    std::string path_;
};

// The library reports every failure on stderr; a fuzzer hitting failures at
// tens of thousands of runs per second would spend its time writing them.
// Pointing the stdio stream at /dev/null silences the library while the
// fuzzer and the sanitizers, which write to descriptor 2 directly (libFuzzer
// keeps its own copy of the stream taken before this runs), still report.
// SABLE_FUZZ_VERBOSE=1 keeps the messages, for replaying one input.
inline void quiet_library_stderr() {
    const char *verbose = std::getenv("SABLE_FUZZ_VERBOSE");
    if (verbose && *verbose == '1') return;
    if (FILE *null = std::fopen("/dev/null", "w")) stderr = null;
}

// A broken invariant is a finding: abort so libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                                          \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stdout, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::fflush(stdout);                                                                  \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

} // namespace sable_fuzz
