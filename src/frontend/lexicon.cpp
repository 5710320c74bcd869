#include "frontend/lexicon.h"

#include <cstring>

namespace sable {

LexiconView lexicon_builtin() {
    return {reinterpret_cast<const LexiconSlot *>(gruut_table), kLexiconSlots, gruut_pool,
            size_t(gruut_pool_size)};
}

uint32_t fnv1a32(const unsigned char *bytes, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

const char *lexicon_lookup(const LexiconView &lexicon, const char *word, size_t n) {
    if (!word || n == 0) return nullptr;
    unsigned char key[kLexiconMaxKey];
    const size_t len = n < kLexiconMaxKey ? n : kLexiconMaxKey;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char b = static_cast<unsigned char>(word[i]);
        if (b == 0) return nullptr; // pool words hold no NUL
        key[i] = (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
    }
    const uint32_t h = fnv1a32(key, len);
    const uint32_t mask = lexicon.slot_count - 1;
    // The table always keeps an empty slot, so this ends; the bound only
    // guards against a table that breaks that promise.
    for (uint32_t probe = 0, slot = h & mask; probe < lexicon.slot_count;
         ++probe, slot = (slot + 1) & mask) {
        const LexiconSlot &s = lexicon.slots[slot];
        if (s.hash == kLexiconEmpty) return nullptr;
        if (s.hash != h) continue;
        // Same bytes and length. strncmp stops at the pool word's NUL, so a
        // shorter word is never read past its end.
        const char *candidate = lexicon.pool + s.word;
        if (std::strncmp(candidate, reinterpret_cast<const char *>(key), len) == 0 &&
            candidate[len] == '\0')
            return lexicon.pool + s.pron;
    }
    return nullptr;
}

const char *lexicon_lookup(const char *word, size_t n) {
    static const LexiconView builtin = lexicon_builtin();
    return lexicon_lookup(builtin, word, n);
}

} // namespace sable
