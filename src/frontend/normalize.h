// Text normalisation: English text as people write it (UTF-8, with digits,
// symbols and abbreviations) to text of words as a careful American English
// reader says them aloud, ready for the phonemizer, which reads letters,
// apostrophes, hyphens and the marks , . ! ? : ; and skips the rest.
//
// What stays as it is: whitespace, ordinary words, quotes, brackets and
// sentence punctuation. A text made only of these comes back byte for byte,
// so normalising it never changes what is spoken. Numbers come out as plain
// words separated by spaces ("twenty one", not "twenty-one"), so that each
// is its own lexicon entry.
//
// How ambiguous forms are read:
// - Four-digit numbers from 1000 to 2099 are years ("in 1999" -> "nineteen
//   ninety nine", "2005" -> "two thousand five") unless a counted word
//   follows ("2026 people" -> "two thousand twenty six people"). A cue word
//   before the number ("in", "since", "by", ...) makes it a year whatever
//   follows. Numbers with a thousands comma are always counts.
// - "St." before a capitalised name is "Saint" ("St. Louis"); after a name
//   or a number, and before anything else, it is "Street" ("Elm St."). "Dr."
//   before a name is "Doctor", after one "Drive".
// - Roman numerals are read only where they are numerals: after a keyword
//   ("Chapter IV" -> "Chapter four", "World War II" -> "World War two") or
//   after a name that takes a regnal number ("Henry VIII" -> "Henry the
//   eighth"). "I" is the pronoun everywhere else, and words that happen to
//   be numerals ("MIX", "DC") stay words.
// - Slash dates are in US order, month first ("12/24/2026"); when the first
//   part cannot be a month ("24/12/2026") it is read day first. "a/b" with a
//   small denominator is a fraction ("3/4" -> "three quarters").
// - "a-b" with numbers is a range ("1990-1995", "5-10" -> "five to ten");
//   groups of three and four digits ("555-0123") and longer dashed groups
//   are telephone numbers, read digit by digit with pauses between groups.
// - A house number (a number before a capitalised street name that ends in
//   a street word) is read in pairs: "1600 Pennsylvania Ave." -> "sixteen
//   hundred Pennsylvania Avenue", "221B Baker St." -> "two twenty one B
//   Baker Street".
// - Money agrees in number ("$1" -> "one dollar", "$3.50" -> "three dollars
//   and fifty cents") and becomes an adjective before a noun that money
//   describes ("a $5 bill" -> "a five dollar bill"); the same holds for
//   units ("1 km" -> "one kilometer", "a 5-km run" -> "a five kilometer
//   run").
// - A full stop that ends an abbreviation is kept when it also ends the
//   sentence (end of text or a capitalised word after it), except after
//   titles such as "Mr." that always precede a name.
// - A digit is never dropped: numbers that fit no class are read digit by
//   digit or as cardinals, symbols between them by name.
//
// Deterministic, no data beyond ICU and the tables in normalize_tables.cpp,
// linear in the length of the text.
#pragma once

#include <string>
#include <string_view>

namespace sable {

// The words of `text` (UTF-8) as above; the result is ASCII.
std::string normalize_text(std::string_view text);

} // namespace sable
