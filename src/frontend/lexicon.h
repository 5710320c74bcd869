// The compiled-in pronunciation lexicon: an open-addressing hash table of
// word/pronunciation offsets over a pool of NUL-terminated UTF-8 strings,
// generated at build time by tools/lexgen from data/lexicon.tsv. Constant
// data: no start-up work, no heap, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The generated arrays (lexicon_data.S). Hidden: they never leave the library.
extern "C" {
__attribute__((visibility("hidden"))) extern const uint32_t gruut_table[];
__attribute__((visibility("hidden"))) extern const char gruut_pool[];
__attribute__((visibility("hidden"))) extern const uint64_t gruut_pool_size;
}

namespace sable {

// One table slot: three u32 in host byte order.
struct LexiconSlot {
    uint32_t hash;        // FNV-1a of the word; kLexiconEmpty marks a free slot
    uint32_t word;        // pool offset of the word
    uint32_t pron;        // pool offset of the pronunciation
};
static_assert(sizeof(LexiconSlot) == 12, "slots are three packed u32");

constexpr uint32_t kLexiconEmpty = 0xFFFFFFFFu;
constexpr uint32_t kLexiconSlots = 1u << 18;
// Keys are cut to this many bytes before hashing.
constexpr size_t kLexiconMaxKey = 255;

// A table and its pool. slot_count is a power of two and the table keeps at
// least one empty slot, which is what ends every probe.
struct LexiconView {
    const LexiconSlot *slots;
    uint32_t slot_count;
    const char *pool;
    size_t pool_size;
};

// The compiled-in lexicon.
LexiconView lexicon_builtin();

// FNV-1a, 32 bits, over bytes taken as unsigned values.
uint32_t fnv1a32(const unsigned char *bytes, size_t n);

// Pronunciation of word[0 .. n) (n > 0), or nullptr when it is absent. The key
// is the first 255 bytes with A-Z folded to a-z. The result points into the
// pool and lives as long as the view's data. Never allocates.
const char *lexicon_lookup(const LexiconView &lexicon, const char *word, size_t n);
const char *lexicon_lookup(const char *word, size_t n);

} // namespace sable
