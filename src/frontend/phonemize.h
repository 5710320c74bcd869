// English text to an IPA phoneme string: the compiled-in lexicon first,
// espeak-ng (voice "en-us") for words it lacks, six punctuation marks kept.
// Not thread-safe: espeak-ng and the flag below are process-wide.
//
// phonemize_init, phonemize_text and phonemize_cleanup are exported, so
// their one declaration is the public header's, included here.
#pragma once

#include "sable.h"

#include <cstddef>
#include <string>
#include <vector>

namespace sable {

// 1 while espeak-ng is initialised.
extern int g_initialized;

// What phonemize_text relies on besides the lexicon. The exported function
// uses realloc/free and espeak-ng; tests substitute failing allocators and a
// recording fallback.
struct PhonemizeHooks {
    void *(*reallocate)(void *block, size_t size); // block may be null
    void (*release)(void *block);
    // Phonemes for a word the lexicon lacks (NUL-terminated, case as
    // written), valid until the next call; null or "" for none.
    const char *(*fallback)(const char *word);
};

// The hooks of the exported phonemize_text.
const PhonemizeHooks &default_phonemize_hooks();

// phonemize_text with the given hooks: the result comes from
// hooks.reallocate. When growing the output fails, what was built is
// released and the result is null.
char *phonemize_text_with(const char *text, const PhonemizeHooks &hooks);

// One piece of the phoneme string: a word's pronunciation, or a carried
// punctuation mark standing for itself.
struct PhonemePiece {
    std::string text; // the word or mark as written in the text
    size_t offset;    // where its phonemes start in the phoneme string
    size_t length;    // their length in bytes
};

// phonemize_text_with that also appends to *pieces (when not null) one
// record per piece it puts into the phoneme string, in order. Dropped words
// leave no record. The string and the diagnostics are the same either way.
char *phonemize_text_with(const char *text, const PhonemizeHooks &hooks, std::vector<PhonemePiece> *pieces);

// What one phonemize call found besides its phonemes: the counts of its
// diagnostic line, the pieces it appended (pronunciations and marks) and
// the words it had no pronunciation for, in order.
struct PhonemizeTally {
    int lexicon_hits = 0;
    int espeak_hits = 0;
    int pieces = 0;
    std::vector<std::string> unpronounced;

    // Adds what another call found after this one's.
    void merge(const PhonemizeTally &later);
};

// phonemize_text_with that prints nothing: tally receives what its lines
// would say, for report_phonemes to print later.
char *phonemize_quietly(const char *text, const PhonemizeHooks &hooks, std::vector<PhonemePiece> *pieces,
                        PhonemizeTally &tally);

// Prints the lines phonemize_text prints for text when it returns phonemes:
// a warning per unpronounced word, then the text and its phonemes.
void report_phonemes(const char *text, const char *phonemes, const PhonemizeTally &tally);

} // namespace sable
