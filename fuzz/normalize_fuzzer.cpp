// sable_normalize_text on arbitrary bytes (cut at the first NUL). Every input
// gives a string, and whatever the input the result is ASCII words and marks
// with no digit left unread and no control byte but tab, line feed and
// carriage return; a second call gives the same string.
#include "fuzz_common.h"
#include "sable.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sable_fuzz::quiet_library_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    char *words = sable_normalize_text(text.c_str());
    FUZZ_CHECK(words != nullptr);
    for (const char *p = words; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        FUZZ_CHECK(c < 0x7F);
        FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        FUZZ_CHECK(!(c >= '0' && c <= '9'));
    }
    char *again = sable_normalize_text(text.c_str());
    FUZZ_CHECK(again != nullptr && std::strcmp(again, words) == 0);
    std::free(again);
    std::free(words);
    return 0;
}
