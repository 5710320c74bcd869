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
//   follows ("2026 people" -> "two thousand twenty six people"); a verb in
//   the past tense after it is not counted ("Paris 2024 hosted"). A cue word
//   before the number ("in", "since", "by", ...) makes it a year whatever
//   follows, and so does a year before "to", "and" or "through" ("from 2010
//   to 2020 prices"); after "year" any four digits are a year ("the year
//   2100" -> "twenty one hundred"). Numbers with a thousands comma are
//   always counts. "2008/09" and "2020-21" are spans of years.
// - "St." before a capitalised name is "Saint" ("St. Louis"); after a name
//   or a number, and before anything else, it is "Street" ("Elm St."). "Dr."
//   before a name is "Doctor", after one "Drive".
// - Roman numerals are read only where they are numerals: after a keyword
//   ("Chapter IV" -> "Chapter four", "World War II" -> "World War two"),
//   after a name that takes a regnal number ("Henry VIII" -> "Henry the
//   eighth", "Charles I was" -> "Charles the first was"), before "century"
//   ("the XVIII century" -> "the eighteenth century"), and, when made of I,
//   V and X only and at least two letters long, after any capitalised name
//   ("Star Trek II" -> "Star Trek two"). "I" after a regnal name stays the
//   pronoun before a verb that follows "I" ("Henry I said"); "I" is the
//   pronoun everywhere else, and words that happen to be numerals ("MIX",
//   "DC", "CD") stay words.
// - Slash dates are in US order, month first ("12/24/2026"); when the first
//   part cannot be a month ("24/12/2026") it is read day first. "a/b" with a
//   small denominator is a fraction ("3/4" -> "three quarters").
// - "a-b" with numbers is a range or a score ("1990-1995", "5-10" -> "five
//   to ten", "112-104"), and so is "6 - 4" with spaces, which in an equation
//   is "minus"; a three-digit model and a one-digit variant is a name
//   ("787-9" -> "seven eighty seven nine"). Groups of three and four digits
//   ("555-0123"), groups with a leading zero and longer dashed groups are
//   telephone numbers, read digit by digit with pauses between groups; so
//   are groups written with spaces when the first has a leading zero ("020
//   7946 0958") or they are 3, 3 and 4 digits long ("415 555 2671").
// - Numbers that name rather than count are read digit by digit: after
//   "code", "PIN", "ZIP", "extension", "account", "card ending in", five
//   digits or more after "number", "No." or "#", and a dashed number after
//   "#" ("#12-3456" -> "number one two, three four five six"); an IBAN is
//   spelled group by group. A number after a maker or a
//   route is read in pairs ("Boeing 737" -> "seven thirty seven", "Highway
//   101" -> "one oh one"), after a name in capitals ("RTX 4090", "ISO
//   9001" -> "ninety oh one"), and so is a status code ("a 404 error" -> "a
//   four oh four error").
// - "a/b" with a denominator up to 10 is a fraction; two small numbers that
//   can be a month and a day are a date ("12/31", "3/16", and day first
//   "24/12" where the first cannot be a month), but a fraction
//   before an inch mark ("3/16\""); another fraction below one with a
//   denominator up to 64 keeps its ordinal ("5/32"); anything else is read
//   "a over b" ("120/80", "98/100").
// - "x" between numbers is "times" in an equation or before a power of ten
//   ("1.6 x 10^3"), "by" between the sides of a size ("8.5 x 11 inches");
//   "3x" in an equation is "three x".
// - Times: "h:mm" is a clock time; "17:00" is "seventeen hundred", "00:00"
//   "midnight"; "h:mm:ss" without a.m. or p.m. is a duration ("2:00:35" ->
//   "two hours and thirty five seconds") unless "at", "by" or "until" comes
//   before it or a time zone after it; a time zone after a time is
//   spelled ("8 p.m. ET" -> "eight p m E T"); "0630 hours" is "oh six
//   thirty hours". "1h30m" and "2h 35m" are durations ("35m" after hours is
//   minutes, not meters).
// - A house number (a number before a capitalised street name that ends in
//   a street word) is read in pairs: "1600 Pennsylvania Ave." -> "sixteen
//   hundred Pennsylvania Avenue", "221B Baker St." -> "two twenty one B
//   Baker Street".
// - Money agrees in number ("$1" -> "one dollar", "$3.50" -> "three dollars
//   and fifty cents") and becomes an adjective before a noun that money
//   describes ("a $5 bill" -> "a five dollar bill", "a $3.5M home" -> "a
//   three point five million dollar home"); the same holds for units ("1
//   km" -> "one kilometer", "a 5-km run" and "a 9V battery" -> "a five
//   kilometer run", "a nine volt battery"). A unit after a fraction below
//   one is singular ("1/8 tsp" -> "one eighth teaspoon").
// - A full stop that ends an abbreviation is kept when it also ends the
//   sentence (end of text or a capitalised word after it), except after
//   titles such as "Mr." that always precede a name, after initials before
//   a capitalised name that does not usually start a sentence ("J.R.R.
//   Tolkien", "George W. Bush"), and after a street before its quarter
//   ("Pennsylvania Ave. NW"). An abbreviated month or week day with a stop
//   ("Jan.", "Mon.") is read as one before a date, before a lower-case word
//   or a number, or after a word that introduces a date ("in Jan.", "on
//   Mon."); "I met Jan." stays a name. A capitalised week day without a stop
//   is read before a date or a figure ("Mon 72°F", "Sun 12 Jan").
// - Dashes: an em dash, and an en dash with spaces around it, part clauses
//   and become a comma; between numbers either is a range ("10—20", "5 –
//   10" -> "ten to twenty", "five to ten").
// - A stop inside a word is read: between digits "point" ("2.0.1"),
//   elsewhere "dot" ("config.yaml", "Node.js", "v2.3.0-beta.1").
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
