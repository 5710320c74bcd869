#include "frontend/unicode_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace sable {

namespace {

// Longest run of letters handed to the transliterator at once.
constexpr int32_t kLetterPiece = 64;

bool is_plain_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    return true;
}

// Readings of symbols NFKC leaves alone. Words are padded with spaces so they
// stand apart from the numbers around them ("3×4" -> "3 times 4").
const char *symbol_reading(UChar32 c) {
    switch (c) {
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032: case 0x02BC: case 0x00B4: case 0x0060:
        return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: case 0x00AB: case 0x00BB:
        return "\"";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2212: case 0x2043: case 0xFE63:
        return "-";
    case 0x2014: case 0x2015: case 0x2E3A: case 0x2E3B:
        return ","; // a dash between clauses is a pause
    case 0x2022: case 0x00B7: case 0x2023: case 0x25CF:
        return " "; // bullets
    case 0x2044: case 0x2215:
        return "/";
    case 0x00D7: return " times ";
    case 0x00F7: return " divided by ";
    case 0x00B1: return " plus or minus ";
    case 0x2260: return " is not equal to ";
    case 0x2264: return " is less than or equal to ";
    case 0x2265: return " is greater than or equal to ";
    case 0x2248: return " is approximately ";
    case 0x221E: return " infinity ";
    case 0x221A: return " the square root of ";
    case 0x2030: return " per mille ";
    case 0x00A7: return " section ";
    case 0x00B6: return " paragraph ";
    case 0x00A9: return " copyright ";
    case 0x2192: return " to ";
    case 0x03C0: return " pi ";
    case 0x03B1: return " alpha ";
    case 0x03B2: return " beta ";
    case 0x03B3: return " gamma ";
    case 0x03B4: case 0x0394: return " delta ";
    case 0x03B5: return " epsilon ";
    case 0x03B8: return " theta ";
    case 0x03BB: return " lambda ";
    case 0x03C3: case 0x03A3: return " sigma ";
    case 0x03C4: return " tau ";
    case 0x03C6: return " phi ";
    case 0x03C9: return " omega ";
    case 0x03A9: return " ohms ";
    case 0x00B0: case 0x02DA: return "\x01";
    case 0x00B5: case 0x03BC: return "\x02";
    case 0x00A2: return "\x03" "CNT";
    case 0x00A3: return "\x03" "GBP";
    case 0x00A5: return "\x03" "JPY";
    case 0x20AC: return "\x03" "EUR";
    case 0x20B9: case 0x20A8: return "\x03" "INR";
    case 0x20A9: return "\x03" "KRW";
    case 0x20BD: return "\x03" "RUB";
    case 0x20BA: return "\x03" "TRY";
    case 0x20AA: return "\x03" "ILS";
    case 0x20B1: return "\x03" "PHP";
    case 0x20AB: return "\x03" "VND";
    case 0x20A6: return "\x03" "NGN";
    case 0x20B4: return "\x03" "UAH";
    case 0x20BF: return "\x03" "BTC";
    case 0x0E3F: return "\x03" "THB";
    case 0x20A1: return "\x03" "CRC";
    case 0x20B2: return "\x03" "PYG";
    case 0x20B5: return "\x03" "GHS";
    case 0x20B8: return "\x03" "KZT";
    case 0x20BC: return "\x03" "AZN";
    case 0x20BE: return "\x03" "GEL";
    case 0x20AD: return "\x03" "LAK";
    case 0x20AE: return "\x03" "MNT";
    case 0x20A3: return "\x03" "FRF";
    case 0x20A4: return "\x03" "ITL";
    case 0x20A7: return "\x03" "ESP";
    case 0x0192: return "\x03" "ANG";
    default: return nullptr;
    }
}

bool is_superscript_digit(UChar32 c) {
    return c == 0x00B9 || c == 0x00B2 || c == 0x00B3 || (c >= 0x2070 && c <= 0x2079 && c != 0x2071 && c != 0x2072 && c != 0x2073);
}

bool is_superscript_sign(UChar32 c) { return c == 0x207A || c == 0x207B; }

bool is_vulgar_fraction(UChar32 c) {
    return (c >= 0x00BC && c <= 0x00BE) || (c >= 0x2150 && c <= 0x215E) || c == 0x2189;
}

// Before composition: superscript digits would become plain digits ("m²" ->
// "m2"), so they become powers ("m^2"); a fraction sign after a digit gets a
// space ("2½" -> "2 1/2"); trade-mark signs are not read.
icu::UnicodeString mark_powers_and_fractions(const icu::UnicodeString &in) {
    icu::UnicodeString out;
    UChar32 previous = 0;
    for (int32_t i = 0; i < in.length();) {
        const UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        if (c == 0x2122 || c == 0x2120 || c == 0x00AE) {
            previous = c;
            continue;
        }
        // Composition would turn these into other marks first: a double
        // prime into two primes ("5′6″" must stay feet and inches), the
        // numero sign into "No".
        if (c == 0x2033 || c == 0x2036) {
            out.append(UChar32('"'));
            previous = c;
            continue;
        }
        if (c == 0x2116) {
            out.append(icu::UnicodeString(u"number"));
            if (i < in.length() && !u_isspace(in.char32At(i))) out.append(UChar32(' '));
            previous = c;
            continue;
        }
        // "10⁻³" -> "10^-3": the sign belongs to the power.
        if ((is_superscript_digit(c) || is_superscript_sign(c)) && !is_superscript_digit(previous) &&
            !is_superscript_sign(previous))
            out.append(UChar32('^'));
        if (is_vulgar_fraction(c) && u_isdigit(previous)) out.append(UChar32(' '));
        out.append(c);
        previous = c;
    }
    return out;
}

// Latin-ASCII for runs of letters; one instance per thread, as ICU
// transliterators keep state while they run.
void transliterate_letters(icu::UnicodeString &letters) {
    thread_local std::unique_ptr<icu::Transliterator> latin_ascii = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) t.reset();
        return t;
    }();
    if (latin_ascii) latin_ascii->transliterate(letters);
}

void append_ascii_only(std::string &out, const icu::UnicodeString &text) {
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text.charAt(i);
        if (c >= 0x20 && c < 0x7F) out += char(c);
    }
}

void append_space(std::string &out) {
    if (!out.empty() && out.back() != ' ') out += ' ';
}

// Appends a symbol's reading. Readings padded with spaces take no second
// space where the text has one already, and "is ..." readings drop their
// "is" after a verb that says it ("x is ≈ 3" -> "x is approximately 3").
void append_reading(std::string &out, std::string_view reading, bool space_follows) {
    if (reading.size() > 1 && reading.front() == ' ') {
        if (out.empty() || out.back() == ' ' || out.back() == '\n') reading.remove_prefix(1);
        if (reading.substr(0, 3) == "is ") {
            size_t end = out.size();
            while (end > 0 && out[end - 1] == ' ') --end;
            size_t start = end;
            while (start > 0 && std::isalpha(static_cast<unsigned char>(out[start - 1]))) --start;
            const std::string_view word(out.data() + start, end - start);
            const bool contracted_is = word == "s" && start > 0 && out[start - 1] == '\''; // "it's"
            if (word == "is" || word == "are" || word == "was" || word == "were" || word == "be" || contracted_is)
                reading.remove_prefix(3);
        }
        if (space_follows && reading.back() == ' ') reading.remove_suffix(1);
    }
    out += reading;
}

} // namespace

std::string fold_to_ascii(std::string_view utf8) {
    if (is_plain_ascii(utf8)) return std::string(utf8);

    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    text = mark_powers_and_fractions(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status) && nfkc) {
        icu::UnicodeString composed = nfkc->normalize(text, status);
        if (U_SUCCESS(status)) text = composed;
    }

    std::string out;
    out.reserve(utf8.size());
    icu::UnicodeString letters; // pending run of non-ASCII letters and marks
    auto flush_letters = [&] {
        if (letters.isEmpty()) return;
        transliterate_letters(letters);
        append_ascii_only(out, letters);
        letters.remove();
    };
    bool dropped = false; // a symbol was just left out: a space after it is not doubled
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        const bool after_drop = dropped;
        dropped = false;
        if (c < 0x80) {
            flush_letters();
            if (c == ' ' && after_drop && (out.empty() || out.back() == ' ')) {
                dropped = true;
                continue;
            }
            if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F)) out += char(c);
            else append_space(out);
            continue;
        }
        if (const char *reading = symbol_reading(c)) {
            flush_letters();
            // An en dash with spaces around it parts clauses like an em dash
            // ("Episode VI – Return of the Jedi"); between numbers it is a range.
            const bool digit_before = out.size() >= 2 && out[out.size() - 2] >= '0' && out[out.size() - 2] <= '9';
            const bool digit_after = i + 1 < text.length() && u_isdigit(text.char32At(i + 1));
            const bool spaced_en_dash = c == 0x2013 && !out.empty() && out.back() == ' ' && i < text.length() &&
                                        u_isspace(text.char32At(i)) && !(digit_before && digit_after);
            if (spaced_en_dash) reading = ",";
            if (reading[0] == ',' && reading[1] == 0) {
                // "10—20" between digits is a range like "10-20".
                if (!out.empty() && out.back() >= '0' && out.back() <= '9' && i < text.length() &&
                    u_isdigit(text.char32At(i))) {
                    out += '-';
                    continue;
                }
                // "word — word" and "word—word" both become "word, word".
                while (!out.empty() && out.back() == ' ') out.pop_back();
                out += ", ";
                while (i < text.length() && u_isspace(text.char32At(i))) i += U16_LENGTH(text.char32At(i));
                continue;
            }
            append_reading(out, reading, i < text.length() && u_isspace(text.char32At(i)));
            continue;
        }
        const int8_t type = u_charType(c);
        const bool letter_or_mark = u_isalpha(c) || type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
        if (letter_or_mark && (letters.length() > 0 || type != U_NON_SPACING_MARK)) {
            // The transliterator slows down on long runs: they are handed over
            // in short pieces, each starting at a letter, not a mark.
            if (letters.length() >= kLetterPiece && type != U_NON_SPACING_MARK && type != U_COMBINING_SPACING_MARK)
                flush_letters();
            letters.append(c);
            continue;
        }
        flush_letters();
        if (u_isspace(c)) append_space(out);
        else if (type == U_NON_SPACING_MARK || type == U_FORMAT_CHAR || type == U_ENCLOSING_MARK) {
            dropped = after_drop; // joiners and selectors inside an emoji sequence
            continue;
        }
        else if (u_isdigit(c)) out += char('0' + u_charDigitValue(c)); // digits of other scripts
        else {
            append_space(out); // emoji and other symbols: not read
            dropped = true;
        }
    }
    flush_letters();
    return out;
}

} // namespace sable
