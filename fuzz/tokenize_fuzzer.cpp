// tokenize and tokenize_phonemes on arbitrary bytes (cut at the first NUL, as
// a C string is). Checks the framing every id list must have: 2, then a
// blank 3 before every symbol id, then 3 and 1; a cut list is a prefix of the
// full one; tokenize_phonemes returns the same ids as tokenize.
#include "fuzz_common.h"
#include "sable.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxIds = 4096;

void check_framing(const int *ids, int n, bool complete) {
    if (n == 0) return;
    FUZZ_CHECK(ids[0] == 2);
    for (int i = 1; i < n; ++i) {
        if (i % 2 == 1) {
            FUZZ_CHECK(ids[i] == 3);
        } else if (complete && i == n - 1) {
            FUZZ_CHECK(ids[i] == 1);
        } else {
            FUZZ_CHECK(ids[i] >= 4 && ids[i] <= 48);
        }
    }
    if (complete) FUZZ_CHECK(n >= 3 && n % 2 == 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sable_fuzz::quiet_library_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks a cut for the bounded call; the rest is the text.
    const int cut = data[0] % 40;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    std::vector<int> full(kMaxIds + 1, -7);
    const int n = tokenize(text.c_str(), full.data(), kMaxIds);
    FUZZ_CHECK(n >= 3 && n <= kMaxIds);
    FUZZ_CHECK(full[kMaxIds] == -7); // nothing written past max_ids
    check_framing(full.data(), n, n < kMaxIds); // a complete list has odd length

    std::vector<int> part(cut + 1, -7);
    const int m = tokenize(text.c_str(), part.data(), cut);
    FUZZ_CHECK(m == std::min(n, cut));
    FUZZ_CHECK(part[cut] == -7);
    FUZZ_CHECK(std::memcmp(part.data(), full.data(), sizeof(int) * static_cast<size_t>(m)) == 0);

    int count = -1;
    int *ids = tokenize_phonemes(text.c_str(), &count);
    FUZZ_CHECK(ids != nullptr && count == n);
    FUZZ_CHECK(std::memcmp(ids, full.data(), sizeof(int) * static_cast<size_t>(n)) == 0);
    std::free(ids);
    return 0;
}
