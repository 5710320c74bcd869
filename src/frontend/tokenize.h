// Phoneme tokenizer: UTF-8 phoneme string to the model's 49 token ids.
// The maps are filled once while the library loads and only read afterwards,
// so tokenizing is safe from several threads at once.
//
// tokenize_phonemes and tokenize are exported, so their one declaration is
// the public headers', included here.
#pragma once

#include "sable.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace sable {

constexpr int kTokenEnd = 1;
constexpr int kTokenStart = 2;
constexpr int kTokenBlank = 3;
constexpr int kVocabSize = 49;

// Symbol (one UTF-8 character) to id, 4 to 48.
extern std::unordered_map<std::string, int> g_vocab;
// Variant symbol to the symbol the model knows.
extern std::unordered_map<std::string, std::string> g_translit;

// Number of ids tokenize makes of a phoneme string with `symbols` known
// symbols: the start id, a blank and an id per symbol, a blank, the end id.
constexpr int ids_for_symbols(int symbols) { return 2 * symbols + 3; }

// Number of symbols in phonemes that tokenize gives an id (not counting
// dropped marks and unknown characters), without printing anything and
// without the tokenizer's limit.
int count_symbols(const char *phonemes);

// Fills g_vocab and g_translit. Runs from a static initialiser; calling it
// again rebuilds the same contents.
void build_vocab();

// tokenize (same ids, result and diagnostics) that also appends to
// *symbol_offsets (when not null) the byte offset in text of the character
// behind each symbol, in order, for every symbol whose blank is among the
// ids written: the k-th symbol's blank is at index 2k + 1, its id at 2k + 2.
int tokenize_recording(const char *text, int *ids, int max_ids, std::vector<size_t> *symbol_offsets);

} // namespace sable
