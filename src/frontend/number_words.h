// English words for numbers written in digits: cardinals, ordinals, years,
// digit-by-digit readings and decimals. Every function takes the digits as
// written (ASCII '0'-'9' only) and returns words separated by single spaces,
// without hyphens ("twenty one", not "twenty-one"): each word is then its own
// lexicon entry for the phonemizer.
#pragma once

#include <string>
#include <string_view>

namespace sable {

// Digits longer than this are read one by one instead of as a cardinal.
constexpr size_t kMaxCardinalDigits = 36;

// "1234" -> "one thousand two hundred thirty four". Leading zeros are
// ignored ("007" -> "seven"); all zeros is "zero". Longer than
// kMaxCardinalDigits: read digit by digit.
std::string cardinal_words(std::string_view digits);

// "3" -> "third", "22" -> "twenty second".
std::string ordinal_words(std::string_view digits);

// "0123" -> "zero one two three".
std::string digit_words(std::string_view digits);

// A year as people say it: "1999" -> "nineteen ninety nine", "1905" ->
// "nineteen oh five", "1900" -> "nineteen hundred", "2000" -> "two
// thousand", "2005" -> "two thousand five", "2026" -> "twenty twenty six".
// Numbers outside 1000-9999 are read as cardinals.
std::string year_words(std::string_view digits);

// Pairs reading used for house numbers and model numbers: "1600" ->
// "sixteen hundred", "221" -> "two twenty one", "305" -> "three oh five",
// "42" -> "forty two". Five or more digits are read one by one.
std::string paired_words(std::string_view digits);

// The plural of a number word, for decades and fractions: "ninety" ->
// "nineties", "six" -> "sixes", "hundred" -> "hundreds".
std::string plural_number_word(const std::string &words);

// The ordinal of the last word of a cardinal reading ("twenty one" ->
// "twenty first").
std::string ordinal_of_words(const std::string &words);

} // namespace sable
