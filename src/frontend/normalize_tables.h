// The small tables text normalisation reads words from: currencies, units,
// abbreviations, months and week days, and the words that decide between
// readings of an ambiguous number.
#pragma once

#include <string>
#include <string_view>

namespace sable {

struct CurrencyNames {
    const char *singular;
    const char *plural;
    const char *minor_singular; // null when the currency is not split
    const char *minor_plural;
};

// By ISO code ("USD", "EUR", ...), or the internal code "CNT" for cents.
const CurrencyNames *currency_by_code(std::string_view code);

struct UnitNames {
    std::string singular;
    std::string plural;
};

// A unit symbol written after a number ("km", "kHz", "GB", "mph", "\x02s").
// `attached` is true for a symbol written straight after the digits ("5km"),
// which admits a few symbols that are too ambiguous as separate words.
bool unit_by_symbol(std::string_view symbol, bool attached, UnitNames &out);

// Abbreviations written with a full stop. `core` is the token without its
// last full stop ("Mr", "e.g", "Jan").
enum class AbbreviationKind {
    Title,     // before a name or a phrase ("Mr." -> "Mister", "e.g." -> "for
               // example"); the full stop is not a sentence end
    Word,      // "etc." -> "et cetera"; the full stop may end a sentence
};
struct Abbreviation {
    const char *expansion;
    AbbreviationKind kind;
};
const Abbreviation *abbreviation(std::string_view core);

// "Jan", "January", "Sept", ... (any case for the first letter) -> 1..12,
// or 0.
int month_number(std::string_view word);
const char *month_name(int month); // 1..12

// "Mon", "Tues", ... -> the full day name, or null.
const char *weekday_name(std::string_view word);

// Street kinds ("Street", "St", "Ave", ...) -> the full word, or null.
const char *street_suffix(std::string_view word);

// Words before a four-digit number that make it a year ("in", "since").
bool is_year_cue_before(std::string_view lower_word);
// Words after a four-digit number that do not make it a count ("was",
// "and"): a following word not in this list is taken as counted.
bool is_non_counted_after(std::string_view lower_word);

// Words before a Roman numeral that make it a cardinal ("Chapter", "War").
bool is_numeral_keyword(std::string_view word);
// Given names that take a regnal number ("Henry", "Elizabeth").
bool is_regnal_name(std::string_view word);

// Words after "$5" that make the amount an adjective ("a $5 bill").
bool is_money_noun(std::string_view lower_word);

// Scale words after an amount ("million", "bn", "k") -> the word, or null.
const char *scale_word(std::string_view word);

} // namespace sable
