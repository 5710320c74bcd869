// The first step of text normalisation: UTF-8 text of any kind to ASCII.
// Compatibility forms are composed (NFKC: full-width digits and letters,
// ligatures), Latin letters lose their accents ("café" -> "cafe", "ß" ->
// "ss"), typographic quotes, dashes and ellipses become their ASCII forms,
// and emoji and other symbols without a reading are dropped. Symbols that
// are read but have no ASCII form of their own travel on as markers (below)
// for the word step to read in context.
#pragma once

#include <string>
#include <string_view>

namespace sable {

// The degree sign.
constexpr char kDegreeMark = '\x01';
// The micro sign (or Greek mu), a unit prefix.
constexpr char kMicroMark = '\x02';
// A currency sign: this byte and then three capital letters, the ISO code
// of its currency ("€" -> "\x03EUR"; "¢" -> "\x03CNT" for cents).
constexpr char kCurrencyMark = '\x03';

// Folds the UTF-8 text to ASCII as above. Invalid UTF-8 sequences and
// control characters other than tab, line feed and carriage return become
// spaces. Plain ASCII text without control characters comes back unchanged.
std::string fold_to_ascii(std::string_view utf8);

} // namespace sable
