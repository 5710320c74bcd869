/*
 * Turns strings of ASCII digits into English words, using small tables for the words below twenty,
 * the tens and the powers of a thousand. Cardinals are built from three-digit groups. Ordinals are
 * made by rewriting the last word of a cardinal, and the year and paired readings split a number
 * into two halves below a hundred. Readings that don't fit these patterns fall back to the
 * cardinal or to one word per digit. Nothing is kept between calls.
 */
#include "frontend/number_words.h"

#include <array>

namespace sable {

namespace {

// Indexed by value, so the order is fixed; the first ten entries also serve as the digit names.
const std::array<const char *, 20> kOnes = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
// The first two entries are never read, because values under 20 come from kOnes.
const std::array<const char *, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                            "fifty", "sixty", "seventy", "eighty", "ninety"};
// Names of successive powers of a thousand.
const std::array<const char *, 12> kScales = {"",         "thousand",    "million",    "billion",
                                              "trillion", "quadrillion", "quintillion", "sextillion",
                                              "septillion", "octillion", "nonillion",  "decillion"};

// Skipping empty words lets callers pass a zero remainder or the unnamed lowest scale without
// leaving a stray space.
void append_word(std::string &out, const std::string &word) {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
}

// 0..99 as words; 0 gives "".
std::string below_hundred(int n) {
    if (n == 0) return "";
    if (n < 20) return kOnes[size_t(n)];
    std::string out = kTens[size_t(n / 10)];
    if (n % 10) out += std::string(" ") + kOnes[size_t(n % 10)];
    return out;
}

// 0..999 as words; 0 gives "".
std::string below_thousand(int n) {
    std::string out;
    if (n >= 100) out = std::string(kOnes[size_t(n / 100)]) + " hundred";
    append_word(out, below_hundred(n % 100));
    return out;
}

// No overflow check: callers pass at most four digits.
int to_int(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// Keeps the last digit even when it is zero, so "000" becomes "0"; an empty view stays empty.
std::string_view strip_leading_zeros(std::string_view digits) {
    size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    return digits.substr(i);
}

} // namespace

std::string digit_words(std::string_view digits) {
    std::string out;
    // The longest digit names have five letters, plus one for the space.
    out.reserve(digits.size() * 6);
    for (char c : digits) append_word(out, kOnes[size_t(c - '0')]);
    return out;
}

std::string cardinal_words(std::string_view digits) {
    if (digits.empty()) return "";
    digits = strip_leading_zeros(digits);
    // Measured after stripping, so leading zeros don't use up the limit. 36 digits make 12 groups,
    // exactly the entries in kScales; raising the limit needs more names there.
    if (digits.size() > kMaxCardinalDigits) return digit_words(digits);
    // The loop below skips zero groups and would return nothing for this.
    if (digits == "0") return "zero";
    std::string out;
    const size_t groups = (digits.size() + 2) / 3;
    // Between 1 and 3. "1000005" has 7 digits, so 3 groups and a leading group of 1: the values 1,
    // 0 and 5 give "one million five".
    size_t first = digits.size() - (groups - 1) * 3; // digits in the leading group
    size_t pos = 0;
    for (size_t g = groups; g-- > 0;) {
        const size_t len = (pos == 0) ? first : 3;
        const int value = to_int(digits.substr(pos, len));
        pos += len;
        if (value == 0) continue;
        append_word(out, below_thousand(value));
        append_word(out, kScales[g]);
    }
    return out;
}

std::string ordinal_of_words(const std::string &words) {
    const size_t space = words.rfind(' ');
    // Keeps the trailing space, so the new last word can be joined directly.
    const std::string head = space == std::string::npos ? "" : words.substr(0, space + 1);
    const std::string last = space == std::string::npos ? words : words.substr(space + 1);
    static const std::array<std::pair<const char *, const char *>, 6> kIrregular = {
        {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"}, {"eight", "eighth"},
         {"nine", "ninth"}}};
    for (const auto &[cardinal, ordinal] : kIrregular)
        if (last == cardinal) return head + ordinal;
    if (last == "twelve") return head + "twelfth";
    if (!last.empty() && last.back() == 'y') return head + last.substr(0, last.size() - 1) + "ieth";
    return head + last + "th";
}

std::string ordinal_words(std::string_view digits) {
    digits = strip_leading_zeros(digits);
    // Tested here as well, since otherwise the last word of a digit-by-digit reading would be
    // turned into an ordinal.
    if (digits.size() > kMaxCardinalDigits) return digit_words(digits);
    return ordinal_of_words(cardinal_words(digits));
}

std::string plural_number_word(const std::string &words) {
    if (words.empty()) return words;
    const char last = words.back();
    if (last == 'y') return words.substr(0, words.size() - 1) + "ies";
    if (last == 'x' || last == 's') return words + "es";
    return words + "s";
}

std::string year_words(std::string_view digits) {
    // Past this point the first half is 10 to 99, so it always has words.
    if (digits.size() != 4 || digits[0] == '0') return cardinal_words(digits);
    const int year = to_int(digits);
    const int high = year / 100;
    const int low = year % 100;
    // 2000-2009 and every whole thousand are said as cardinals.
    if (year % 1000 == 0 || (year >= 2000 && year <= 2009)) return cardinal_words(digits);
    std::string out = below_hundred(high);
    if (low == 0) return out + " hundred";
    if (low < 10) return out + " oh " + kOnes[size_t(low)];
    return out + " " + below_hundred(low);
}

std::string paired_words(std::string_view digits) {
    if (digits.size() >= 5 || digits.empty() || digits[0] == '0') return digit_words(digits);
    if (digits.size() <= 2) return cardinal_words(digits);
    if (digits.size() == 4) {
        const int n = to_int(digits);
        // Without this, 3000 would come out as "thirty hundred".
        if (n % 1000 == 0) return cardinal_words(digits);
        if (n % 100 == 0) return below_hundred(n / 100) + " hundred";
        if (n % 100 < 10) return below_hundred(n / 100) + " oh " + kOnes[size_t(n % 100)];
        return below_hundred(n / 100) + " " + below_hundred(n % 100);
    }
    // Three digits with no leading zero, so the hundreds digit is 1 to 9: 221 splits into 2 and
    // 21.
    const int n = to_int(digits);
    if (n % 100 == 0) return cardinal_words(digits);
    if (n % 100 < 10) return std::string(kOnes[size_t(n / 100)]) + " oh " + kOnes[size_t(n % 100)];
    return std::string(kOnes[size_t(n / 100)]) + " " + below_hundred(n % 100);
}

} // namespace sable
