// Phoneme tokenizer: UTF-8 phoneme string to the model's 49 token ids.
// The maps are filled once while the library loads and only read afterwards,
// so tokenizing is safe from several threads at once.
#pragma once

#include <string>
#include <unordered_map>

namespace sable {

constexpr int kTokenEnd = 1;
constexpr int kTokenStart = 2;
constexpr int kTokenBlank = 3;
constexpr int kVocabSize = 49;

// Symbol (one UTF-8 character) to id, 4 to 48.
extern std::unordered_map<std::string, int> g_vocab;
// Variant symbol to the symbol the model knows.
extern std::unordered_map<std::string, std::string> g_translit;

// Fills g_vocab and g_translit. Runs from a static initialiser; calling it
// again rebuilds the same contents.
void build_vocab();

} // namespace sable
