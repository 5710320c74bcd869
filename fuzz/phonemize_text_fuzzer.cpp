// phonemize_text on arbitrary bytes (cut at the first NUL), with espeak-ng
// started once per process. Every input must give a string. When the text
// holds no word byte at all, nothing reaches the lexicon or espeak-ng and the
// result is known exactly: its carried punctuation marks, one space apart.
// The front end with word records gives the same phonemes' ids, and its
// words tile them in order.
#include "frontend/word_tokens.h"
#include "fuzz_common.h"
#include "sable.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_word_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'' || c == '-';
}

bool is_carried(unsigned char c) { return std::strchr(",.!?:;", c) != nullptr && c != 0; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sable_fuzz::quiet_library_stderr();
    if (phonemize_init(nullptr) != 0) {
        std::fprintf(stdout, "espeak-ng cannot start\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    char *phonemes = phonemize_text(text.c_str());
    FUZZ_CHECK(phonemes != nullptr);

    bool has_word = false;
    std::string expected;
    for (const char *p = text.c_str(); *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_word_byte(c)) {
            has_word = true;
            break;
        }
        if (is_carried(c)) {
            if (!expected.empty()) expected += ' ';
            expected += *p;
        }
    }
    if (!has_word) FUZZ_CHECK(expected == phonemes);

    int count = 0;
    int *ids = tokenize_phonemes(phonemes, &count);
    FUZZ_CHECK(ids != nullptr);
    sable::TokenizedText t;
    FUZZ_CHECK(sable::tokenize_text(text.c_str(), t) == sable::FrontEndStatus::ok);
    FUZZ_CHECK(t.ids == std::vector<int>(ids, ids + count));
    int next = 0; // the first id no word has yet
    for (const sable::WordTokens &w : t.words) {
        FUZZ_CHECK(!w.text.empty() && !w.phonemes.empty());
        FUZZ_CHECK(w.first_token == next && w.last_token >= w.first_token);
        next = w.last_token + 1;
    }
    FUZZ_CHECK(t.words.empty() || next == count);
    std::free(ids);
    std::free(phonemes);
    return 0;
}
