/*
 * Rewrites text so that numbers, money, dates, times, units, symbols, abbreviations and addresses
 * are spelled out as words, while ordinary words pass through unchanged. The text is folded to
 * ASCII, split once into tokens and then walked from left to right, each step reading one or more
 * tokens and appending the result to the output. A reading method looks at the neighbouring
 * tokens, and either appends its words and reports success or returns false without having written
 * anything, so the next method can try. The order of these attempts is therefore what settles
 * ambiguous forms such as "12-24-26" or "5 May". Besides the output, the one thing remembered
 * between steps is which token was last read as a year. The C function at the end wraps all this
 * and hands out a malloc'd copy.
 */
#include "frontend/normalize.h"

#include "frontend/normalize_tables.h"
#include "frontend/number_words.h"
#include "frontend/unicode_fold.h"
#include "sable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace sable {

namespace {

// These tests compare byte ranges instead of calling the cctype functions, so the locale plays no
// part and bytes above 127, negative where char is signed, simply fail them.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The empty view fails on purpose for the callers that cut a token at a separator: in "5/" the
// part after the slash is empty, so read_slash refuses it without a check of its own.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}
bool has_digit(std::string_view s) {
    for (char c : s)
        if (is_digit(c)) return true;
    return false;
}
bool all_alpha(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_alpha(c)) return false;
    return true;
}
// The cast matters because std::tolower is undefined for negative values other than EOF, and a
// char above 127 may be negative.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
// There is no check of the characters or of overflow, so callers test for digits and length first.
// Leading zeros vanish ("007" gives 7) and an empty view gives 0.
int small_int(std::string_view digits) { // digits.size() <= 4
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}
// substr shortens itself at the end of s, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Bytes that have a reading of their own; a token without any of these (and
// without digits) is an ordinary word. A slash between words ("and/or") is
// left to the phonemizer, which reads it as a space.
bool is_read_symbol(char c) {
    // strchr also finds the NUL that ends its set, so a zero byte has to be ruled out first. The
    // three marks are single bytes in the folded text; the currency mark is followed by a
    // three-letter code, which read_money and read_generic take off together with it.
    return (c && std::strchr("$&+=@%#^~<>|\\*_", c) != nullptr) || c == kDegreeMark || c == kMicroMark ||
           c == kCurrencyMark;
}
bool has_read_symbol(std::string_view s) {
    for (char c : s)
        if (is_read_symbol(c)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Numbers as written: digits with optional thousands commas and a decimal part.

struct Number {
    // The digits stay strings so that leading zeros and numbers too long for an integer survive.
    // "1,234.50" gives whole "1234", fraction "50", and both flags set.
    std::string whole;    // digits without commas; empty for ".5"
    std::string fraction; // digits after the point
    bool point = false;
    bool grouped = false; // written with thousands commas
};

// Parses a number at s[pos]; on success pos is past it. Commas are taken as
// thousands separators only when every group after the first has three
// digits ("1,234"), so "1,2,3" stops at the first comma.
bool parse_number(std::string_view s, size_t &pos, Number &n) {
    // On failure pos is left alone, but n has been reset. Trace for "12,345,6789": whole starts as
    // "12", the group "345" is taken because a comma follows it, and "678" is refused because
    // another digit follows. The result is 12345 with pos at ",6789".
    size_t i = pos;
    n = Number{};
    while (i < s.size() && is_digit(s[i])) n.whole += s[i++];
    // More than three digits before the first comma cannot be a grouped number, so "1234,567"
    // stops at the comma.
    if (!n.whole.empty() && n.whole.size() <= 3) {
        size_t j = i;
        std::string groups;
        while (j + 4 <= s.size() && s[j] == ',' && all_digits(s.substr(j + 1, 3)) &&
               (j + 4 == s.size() || !is_digit(s[j + 4]))) {
            groups += s.substr(j + 1, 3);
            j += 4;
        }
        if (!groups.empty()) {
            n.whole += groups;
            n.grouped = true;
            i = j;
        }
    }
    // The point belongs to the number only when a digit follows, so the stop in "5." stays outside
    // it. In "1.2.3" this takes "1.2" and leaves ".3" to the caller.
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
        n.point = true;
        ++i;
        while (i < s.size() && is_digit(s[i])) n.fraction += s[i++];
    }
    if (n.whole.empty() && !n.point) return false;
    pos = i;
    return true;
}

// A whole core that is one number.
bool parse_whole_number(std::string_view s, Number &n) {
    // n is overwritten even when the answer is false, for instance with the 5 of "5kg".
    size_t pos = 0;
    return parse_number(s, pos, n) && pos == s.size();
}

// The part after the point is read digit by digit, so "3.14" is three point one four and not three
// point fourteen. ".5" has no whole part and starts with "point".
std::string number_words(const Number &n) {
    std::string out;
    if (!n.whole.empty()) {
        // A leading zero marks a code rather than a quantity, so "007" is read digit by digit. A
        // lone "0" and a number with thousands commas are read as quantities.
        if (n.whole.size() > 1 && n.whole[0] == '0' && !n.grouped) out = digit_words(n.whole);
        else out = cardinal_words(n.whole);
    }
    if (n.point) {
        if (!out.empty()) out += ' ';
        out += "point";
        if (!n.fraction.empty()) out += " " + digit_words(n.fraction);
    }
    return out;
}

// This decides between singular and plural names. "1.0" does not count as one because its point is
// set, so it takes the plural.
bool is_one(const Number &n) { return n.whole == "1" && !n.point; }

// Digits inside a name or serial ("B-52", "A380", "X7K"): short runs as
// numbers, three and four digits in pairs, longer runs digit by digit.
std::string serial_digit_words(std::string_view digits) {
    // The leading zero is tested before the lengths, so "07" is read as two digits although two
    // digits otherwise make a number. A lone "0" goes on to the next line.
    if (digits.size() > 1 && digits[0] == '0') return digit_words(digits);
    if (digits.size() <= 2) return cardinal_words(digits);
    if (digits.size() <= 4) return paired_words(digits);
    return digit_words(digits);
}

int roman_value(std::string_view s) {
    if (s.empty() || s.size() > 15) return 0;
    auto value = [](char c) {
        switch (c) {
        case 'I': return 1;
        case 'V': return 5;
        case 'X': return 10;
        case 'L': return 50;
        case 'C': return 100;
        case 'D': return 500;
        case 'M': return 1000;
        default: return 0;
        }
    };
    int total = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const int v = value(s[i]);
        if (!v) return 0;
        const int next = i + 1 < s.size() ? value(s[i + 1]) : 0;
        total += (next > v) ? -v : v;
    }
    if (total <= 0 || total >= 4000) return 0;
    // Only the canonical spelling counts ("IIII" and "IC" are not numerals).
    static const std::pair<int, const char *> kParts[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"},
                                                          {100, "C"},  {90, "XC"},  {50, "L"},  {40, "XL"},
                                                          {10, "X"},   {9, "IX"},   {5, "V"},   {4, "IV"},
                                                          {1, "I"}};
    // The total is spelled back with the largest parts first, the subtractive pairs included, and
    // compared with the input. 14 gives "X" and "IV", which matches "XIV"; "IIII" also sums to 4,
    // but is spelled back as "IV" and refused.
    std::string canonical;
    int rest = total;
    for (const auto &[v, text] : kParts)
        while (rest >= v) canonical += text, rest -= v;
    return canonical == s ? total : 0;
}

// ---------------------------------------------------------------------------
// Words joined by single spaces, with punctuation attached to the word before.

class Words {
public:
    // Empty words are ignored, so a symbol without a name can be passed in without leaving a
    // double space. No space is added after one that is already there, which is how punct(' ')
    // joins up with the next word.
    void word(std::string_view w) {
        if (w.empty()) return;
        if (!text_.empty() && text_.back() != ' ') text_ += ' ';
        text_ += w;
    }
    // Trailing spaces go first, so the mark sits on the word before: word("a"), punct(','),
    // word("b") gives "a, b". Called with a space, it leaves exactly one at the end.
    void punct(char c) {
        while (!text_.empty() && text_.back() == ' ') text_.pop_back();
        text_ += c;
    }
    bool empty() const { return text_.empty(); }
    const std::string &str() const { return text_; }

private:
    std::string text_;
};

// ---------------------------------------------------------------------------
// Tokens: runs of non-space bytes, with their leading quotes and brackets and
// their trailing punctuation kept apart from the core that is read.

struct Token {
    // The four parts in this order are the input again, byte for byte, and emit_raw relies on
    // that. White space belongs to the token after it; what follows the last token is kept in
    // tail_.
    std::string space; // whitespace before the token
    std::string pre;
    std::string core;
    std::string post;
};

// The test of c itself is needed because strchr would find the set's closing NUL.
bool is_leading_mark(char c) { return std::strchr("\"([{<'", c) != nullptr && c; }
bool is_trailing_mark(char c) { return std::strchr("\"')]}>,;:!?.", c) != nullptr && c; }

Token split_token(std::string space, std::string_view chunk) {
    Token t;
    t.space = std::move(space);
    // b and e close in on the core from both sides. "(5%)." gives pre "(", core "5%" and post
    // ").", since the percent sign is not a trailing mark. A chunk of trailing marks alone, such
    // as "...", ends with an empty core and everything in post.
    size_t b = 0;
    size_t e = chunk.size();
    // "<", ">=" and the like standing alone are operators, not brackets.
    if (chunk.find_first_not_of("<>=") == std::string_view::npos) {
        t.core = std::string(chunk);
        return t;
    }
    while (b < e && is_leading_mark(chunk[b])) {
        // "'90s" keeps its apostrophe.
        if (chunk[b] == '\'' && b + 1 < e && is_digit(chunk[b + 1])) break;
        ++b;
    }
    while (e > b && is_trailing_mark(chunk[e - 1])) --e;
    // "10 a.m." and "U.S." keep their inner stops in the core; "5%" and
    // "x" are not trailing marks.
    t.pre = std::string(chunk.substr(0, b));
    // The last stop of an abbreviation is a trailing mark like any other, so "U.S." has the core
    // "U.S" and the post ".". The methods below therefore look for an abbreviation's own stop at
    // the start of post, and their tables of such forms have to match without it.
    t.core = std::string(chunk.substr(b, e - b));
    t.post = std::string(chunk.substr(e));
    return t;
}

// "N", "SW", ... -> "North", "Southwest", or null.
const char *compass_point(std::string_view w) {
    // Upper case is required, so a lower-case "e" or "se" in running text is not a direction.
    static const char *const kCompass[][2] = {{"N", "North"},      {"S", "South"},      {"E", "East"},
                                              {"W", "West"},       {"NE", "Northeast"}, {"NW", "Northwest"},
                                              {"SE", "Southeast"}, {"SW", "Southwest"}};
    for (const auto &[letter, word] : kCompass)
        if (w == letter) return word;
    return nullptr;
}

// Tells a capital that merely opens a sentence from one that belongs to a name. After initials or
// a title, "The" means that a new sentence has begun, while a word missing from this list is taken
// as the rest of the name. The comparison is case-sensitive.
bool is_sentence_starter(std::string_view w) {
    static const char *const kStarters[] = {
        "The",  "A",     "An",    "It",    "He",   "She",   "We",    "They", "I",     "This",  "That",
        "These", "Those", "There", "Then", "In",   "On",    "At",    "But",  "And",   "Or",    "So",
        "If",   "When",  "While", "After", "Before", "Its", "His",   "Her",  "Our",   "Their", "My",
        "Your", "You",   "What",  "Who",   "Why",  "How",   "Where", "Yes",  "No",    "Not",   "Now",
        "Today", "Tomorrow", "Yesterday", "Please", "Turn", "Go", "From", "To", "For", "With", "Take",
        "Next", "Later", "Also", "However", "Meanwhile", "Finally", "First", "Still", "Yet", "Instead", "Here",
        "Some", "Many", "Most", "All", "Every", "Each", "Both", "Since", "As", "Although", "Because", "Once",
        "Is", "Are", "Was", "Were", "Do", "Does", "Did", "Can", "Will", "Let", "Let's", "Don't", "Thanks",
        "Thank", "Even", "Only", "Just", "During", "Never", "Always", "Soon", "Other", "Another", "Such",
        "Call", "See", "Send", "Visit", "Ask", "Use", "Get", "Make", "Keep", "Be", "Our", "Him", "Them"};
    for (const char *s : kStarters)
        if (w == s) return true;
    return false;
}

// The tokens do not change after the constructor, so the methods may look any distance back or
// ahead and keep views into the cores while they work. Output is only ever appended. run() moves
// the output away, so one object serves for one call.
class Normalizer {
public:
    explicit Normalizer(std::string_view ascii) { tokenize(ascii); }

    std::string run() {
        out_.reserve(size_hint_ + size_hint_ / 4);
        // step returns the index of the first token it has not read, which is at least i + 1, so
        // the loop ends even when a reading swallows several tokens.
        for (size_t i = 0; i < tokens_.size();) i = step(i);
        out_ += tail_;
        return std::move(out_);
    }

private:
    // Each turn takes a run of white space and the run of other bytes after it. If the text ends
    // within the white space there is no token to carry it, so it goes to tail_ and run() puts it
    // back at the end.
    void tokenize(std::string_view s) {
        size_hint_ = s.size();
        size_t i = 0;
        while (i < s.size()) {
            const size_t space_start = i;
            while (i < s.size() && is_space(s[i])) ++i;
            if (i == s.size()) {
                tail_ = std::string(s.substr(space_start));
                break;
            }
            const size_t start = i;
            while (i < s.size() && !is_space(s[i])) ++i;
            tokens_.push_back(split_token(std::string(s.substr(space_start, start - space_start)),
                                          s.substr(start, i - start)));
        }
    }

    const Token *token(size_t i) const { return i < tokens_.size() ? &tokens_[i] : nullptr; }
    // An index past the end gives an empty view, so a look ahead such as core(i + 1) needs no
    // bounds check. The view's first character may be read only after a test that it is not empty.
    std::string_view core(size_t i) const { return i < tokens_.size() ? std::string_view(tokens_[i].core) : ""; }
    // Nothing but spaces between token i and the next, no punctuation.
    bool joined_to_next(size_t i) const {
        return i + 1 < tokens_.size() && tokens_[i].post.empty() && tokens_[i + 1].pre.empty();
    }
    // A missing token counts as not capitalised, so a true answer for i + 1 also proves that this
    // token exists.
    bool capitalized(size_t i) const { return !core(i).empty() && is_upper(core(i)[0]); }

    // Whether a full stop after token i ends the sentence: the text ends or
    // a capitalised word follows.
    bool sentence_ends_after(size_t i) const {
        // The token's own post is not looked at; the callers know that there is a stop. A number
        // after it does not end the sentence here, since only a capital letter counts, and neither
        // does a following token made of marks alone.
        if (i + 1 >= tokens_.size()) return true;
        const Token &next = tokens_[i + 1];
        // "Apple Inc. (AAPL) rose": a bracket after the stop, unless it opens a
        // sentence of its own ("at 5 p.m. (It was late.)").
        if (!next.pre.empty() && next.pre[0] == '(') return is_sentence_starter(next.core);
        if (street_suffix(tokens_[i].core) &&
            (compass_point(next.core) || next.core == "North" || next.core == "South" || next.core == "East" ||
             next.core == "West" || next.core == "Apt" || next.core == "Suite" || next.core == "Ste" ||
             next.core == "Unit"))
            return false; // "Ave. NW", "Park Ave. South", "Main St. Apt. 2"
        return next.core.empty() ? false : is_upper(next.core[0]);
    }

    // A month or week day abbreviated with a stop reads as a date when a
    // lower-case word or a number follows it, or a word that introduces a
    // date comes before it ("in Jan.", "on Mon."); "I met Jan." stays a name.
    bool abbreviation_in_running_text(size_t i) const {
        // The stop must be the only mark, so in "Jan.," the following word says nothing and the
        // decision rests on the word before.
        if (tokens_[i].post.size() == 1 && i + 1 < tokens_.size()) {
            const std::string_view after = core(i + 1);
            if (!after.empty() && (is_digit(after[0]) || (is_alpha(after[0]) && !is_upper(after[0])))) return true;
        }
        // Any mark after the previous word breaks the phrase, so "on, Mon." does not count as "on
        // Mon.".
        if (i == 0 || !tokens_[i - 1].post.empty()) return false;
        static const char *const kBefore[] = {"in", "on", "since", "until", "till", "by", "from", "to", "of",
                                              "through", "before", "after", "early", "late", "mid", "every",
                                              "next", "last", "each", "and", "or"};
        const std::string before = lower(core(i - 1));
        for (const char *w : kBefore)
            if (before == w) return true;
        return false;
    }

    // Initials with a stop before a capitalised name ("J.R.R. Tolkien"): the
    // stop is not a sentence end unless the next word usually starts one.
    bool initials_before_name(size_t i) const {
        // capitalized(i + 1) comes before the access to tokens_[i + 1] because it is false past
        // the end.
        return tokens_[i].post.size() == 1 && capitalized(i + 1) && !is_sentence_starter(core(i + 1)) &&
               tokens_[i + 1].pre.empty();
    }

    // The trailing marks of token i after an abbreviation that owned the
    // first full stop: it stays when it also ends the sentence.
    std::string post_after_abbreviation(size_t i) const {
        // The abbreviation is spelled out, so its stop goes unless it also closes the sentence.
        // The post "." becomes empty in the middle of a sentence and stays "." at the end of the
        // text; ".," becomes ","; ".)" becomes ")" unless the sentence ends there. A post that
        // does not start with a stop comes back as it is.
        const std::string &post = tokens_[i].post;
        if (post.empty() || post[0] != '.') return post;
        const std::string rest = post.substr(1);
        // "etc.," and "Mon.," : the comma or the like is the pause.
        if (rest.find_first_of(",;:!?") != std::string::npos) return rest;
        if (rest.find('.') != std::string::npos || sentence_ends_after(i)) return post;
        return rest;
    }

    // Space and opening marks come from the first token alone. When a reading covers several
    // tokens, the spaces between them are dropped and the caller passes the post of the last one.
    void emit(size_t first, const std::string &words, const std::string &post) {
        out_ += tokens_[first].space;
        out_ += tokens_[first].pre;
        out_ += words;
        out_ += post;
    }
    void emit_raw(size_t i) {
        const Token &t = tokens_[i];
        out_ += t.space;
        out_ += t.pre;
        out_ += t.core;
        out_ += t.post;
    }

    // Reads the token at i and returns where to go on. The operator and per-unit readings come
    // first because their tokens would otherwise be split between the two branches below: "-" has
    // neither a digit nor a read symbol, while ">" is one and "km2" in "people/km2" holds a digit.
    // An ordinary word that no reading wants is copied unchanged.
    size_t step(size_t i) {
        const Token &t = tokens_[i];
        if (t.core.empty()) {
            emit_raw(i);
            return i + 1;
        }
        size_t next = i + 1;
        if (read_operator(i) || read_per_unit(i)) return i + 1;
        // A token with a digit or a symbol has to be turned into words in any case, so when
        // read_numeric refuses it the code falls through to read_generic. A refused word, in
        // contrast, goes out raw.
        if (has_digit(t.core) || has_read_symbol(t.core)) {
            if (read_numeric(i, next)) return next;
        } else if (read_word(i, next)) {
            return next;
        } else {
            emit_raw(i);
            return i + 1;
        }
        emit(i, read_generic(t.core), t.post);
        return i + 1;
    }

    // An equals sign among the few tokens around token i: an equation.
    bool in_equation(size_t i) const {
        // The window is three tokens to either side, token i included, so in "x + 2 = 5" the sign
        // is seen from "x" as well as from "5". The test for 3 keeps the unsigned subtraction from
        // wrapping.
        const size_t from = i >= 3 ? i - 3 : 0;
        for (size_t k = from; k < tokens_.size() && k <= i + 3; ++k)
            if (tokens_[k].core.find('=') != std::string::npos) return true;
        return false;
    }

    // A term of algebra: a one-letter name or a number with one ("x", "3x").
    static bool is_algebra_term(std::string_view c) {
        // Digits, if any, and then exactly one letter: "x" and "12y" pass, "xy" and "12" do not.
        // The size is compared first, so c[k] exists when it is read.
        size_t k = 0;
        while (k < c.size() && is_digit(c[k])) ++k;
        return c.size() == k + 1 && is_alpha(c[k]);
    }

    // An operand of arithmetic: a number, or in an equation a term of algebra.
    static bool is_operand(std::string_view c, bool algebra) {
        // A first and last digit are enough for forms such as "1,000" or "2.5". In an equation
        // anything ending in a digit passes too, for example "x2".
        if (c.empty()) return false;
        if (all_digits(c) || (is_digit(c.front()) && is_digit(c.back())) || (c.front() == '$' && has_digit(c)))
            return true;
        return algebra && (is_algebra_term(c) || is_digit(c.back()));
    }

    // "6 - 4", "10 / 2", "6 * 7" written with spaces: the sign between two
    // operands is read as arithmetic, a dash between two numbers outside an
    // equation as a range or score ("won 6 - 4" -> "six to four").
    bool read_operator(size_t i) {
        // Writes the sign alone; the two operands are read in steps of their own.
        const std::string &c = tokens_[i].core;
        const bool comparison = c == "<" || c == ">" || c == "<=" || c == ">=";
        if (c != "-" && c != "/" && c != "*" && c != "+" && !comparison) return false;
        // Nothing but spaces may stand between the sign and its neighbours. A dash after "done,"
        // or at the start of the text is thus left as punctuation.
        if (i == 0 || i + 1 >= tokens_.size() || !tokens_[i - 1].post.empty() || !tokens_[i].pre.empty() ||
            !tokens_[i].post.empty() || !tokens_[i + 1].pre.empty())
            return false;
        // A number with a letter beside the sign makes it algebra even without an equals sign, so
        // the plus in "3x + y" is accepted although "y" is no number.
        const bool equation = in_equation(i) || comparison || (is_algebra_term(core(i - 1)) && has_digit(core(i - 1))) ||
                              (is_algebra_term(core(i + 1)) && has_digit(core(i + 1)));
        if (!is_operand(core(i - 1), equation) || !is_operand(core(i + 1), equation)) return false;
        if (comparison) {
            // "5 > 3" -> "five is greater than three"
            std::string words = c[0] == '<' ? "is less than" : "is greater than";
            if (c.size() == 2) words += " or equal to";
            emit(i, words, "");
            return true;
        }
        // The equation flag matters for the dash alone: "6 - 4" is "to", but in "6 - 4 = 2" the
        // equals sign lies within the window and the same dash becomes "minus".
        const char *words = c == "/" ? "divided by" : c == "*" ? "times" : c == "+" ? "plus" : equation ? "minus" : "to";
        emit(i, words, "");
        return true;
    }

    // "people/km2", "beats/min": a word per a unit symbol of two letters or
    // more (a one-letter symbol after a slash is too often a plural, "file/s").
    bool read_per_unit(size_t i) {
        // The slash must have at least two characters before it and be the only one, which leaves
        // "w/o" and paths alone.
        const std::string &c = tokens_[i].core;
        const size_t slash = c.find('/');
        if (slash == std::string::npos || slash < 2 || c.find('/', slash + 1) != std::string::npos) return false;
        const std::string_view word = std::string_view(c).substr(0, slash);
        const std::string_view symbol = std::string_view(c).substr(slash + 1);
        UnitNames unit;
        // A token that is a unit as a whole is refused here. Both lookups write to unit, so the
        // one for the part after the slash has to come last for emit to use the right names.
        if (symbol.size() < 2 || !all_alpha(word) || unit_by_symbol(c, false, unit) ||
            !unit_by_symbol(symbol, false, unit))
            return false;
        emit(i, std::string(word) + " per " + unit.singular, tokens_[i].post);
        return true;
    }

    // ---- words: abbreviations, month dates, Roman numerals, codes --------

    bool read_word(size_t i, size_t &next) {
        // Reads a core without digits and without read symbols, which step has made sure of. The
        // attempts go from forms recognisable by themselves to those that need context, and false
        // means that the word is to be copied as it stands.
        const Token &t = tokens_[i];
        const std::string &c = t.core;
        const bool stop = !t.post.empty() && t.post[0] == '.';
        // A capitalised word right after, with no comma between, is a name.
        const bool next_capital = capitalized(i + 1) && !is_sentence_starter(core(i + 1)) &&
                                  (t.post.empty() || t.post == ".");
        // A number before the word counts like a capitalised name, so that "42nd St" gets the same
        // treatment as "Main St".
        const bool prev_capital = i > 0 && (capitalized(i - 1) || has_digit(core(i - 1)));

        std::string url;
        // A host name of letters and stops alone arrives here. One with a digit or an "@" has gone
        // to read_numeric, which makes the same call.
        if (c.find('.') != std::string::npos && read_url_or_email(c, url)) {
            emit(i, url, t.post);
            next = i + 1;
            return true;
        }
        // ".NET", "the .com bubble"
        if (c.size() > 1 && c[0] == '.' && all_alpha(std::string_view(c).substr(1))) {
            emit(i, "dot " + c.substr(1), t.post);
            next = i + 1;
            return true;
        }
        // "IBAN DE89 3704 0044 ...": an account code is spelled group by group.
        if ((c == "IBAN" || c == "BIC") && (t.post.empty() || t.post == ":")) {
            std::string words = c == "IBAN" ? "I B A N" : "B I C";
            // last is the latest token taken into the code. The keyword itself may carry a colon,
            // but after that any mark on a group ends the code. "IBAN DE89 3704" becomes "I B A N
            // D E eight nine, three seven zero four": a space before the first group and a comma
            // before the later ones.
            size_t last = i;
            for (size_t k = i + 1; k < tokens_.size() && tokens_[last].post.size() <= (last == i ? 1u : 0u) &&
                                   tokens_[k].pre.empty() && !core(k).empty() && core(k).size() <= 4 &&
                                   core(k).find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                                       std::string_view::npos;
                 ++k) {
                Words group;
                for (char ch : core(k)) group.word(is_digit(ch) ? digit_words(std::string_view(&ch, 1)) : std::string(1, ch));
                words += (last == i ? (t.post.empty() ? " " : ": ") : ", ") + group.str();
                last = k;
            }
            // With no group after it the keyword is not spelled here and goes on to the tests
            // below.
            if (last != i) {
                emit(i, words, tokens_[last].post);
                next = last + 1;
                return true;
            }
        }
        // "U.S.-China": initials joined to a word.
        if (const size_t dash = c.find(".-"); dash != std::string::npos && dash >= 1 && dash + 2 < c.size()) {
            // In "U.S.-China" the match is at 3, so the initials are "U.S." with four characters:
            // letters at even places and stops at odd ones, hence the test for an even length.
            // What follows the dash is added as a word, which gives "U S China".
            const std::string_view initials = std::string_view(c).substr(0, dash + 1);
            bool letters = initials.size() % 2 == 0;
            for (size_t k = 0; k < initials.size() && letters; ++k)
                letters = (k % 2 == 0) ? is_alpha(initials[k]) : initials[k] == '.';
            if (letters) {
                Words w;
                for (size_t k = 0; k < initials.size(); k += 2) w.word(std::string(1, initials[k]));
                w.word(std::string_view(c).substr(dash + 2));
                emit(i, w.str(), t.post);
                next = i + 1;
                return true;
            }
        }
        // The part after the last slash decides whether this is a file name; the directories
        // before it may look like anything. The whole core is then read, and its slashes become
        // spaces.
        const size_t last_slash = c.rfind('/');
        if (is_dotted_name(last_slash == std::string::npos ? std::string_view(c) : std::string_view(c).substr(last_slash + 1))) {
            // "config.yaml" -> "config dot yaml", "docs/README.md" -> "docs README dot md"
            emit(i, read_generic(c), t.post);
            next = i + 1;
            return true;
        }

        // Month names before a day: "Dec. 24, 2026", "January 5th".
        if (const int month = month_number(c)) {
            // "May", "June" and "July" are short but complete, so a stop after them ends the
            // sentence. For a complete name the date reading below is tried only when nothing
            // follows it, while an abbreviation may have its stop.
            const bool abbreviated = c.size() <= 4 && month_number(c) && lower(c) != "may" && lower(c) != "june" &&
                                     lower(c) != "july";
            if ((abbreviated ? (stop || t.post.empty()) : t.post.empty()) && read_month_date(i, month, next))
                return true;
            // "in Jan. and", "by Mar." ("Jan." alone may be a name).
            if (abbreviated && stop && is_upper(c[0]) && abbreviation_in_running_text(i)) {
                // Without a day after it, an abbreviated month needs its capital and a phrase such
                // as "in Jan." around it, as it could otherwise be a name.
                emit(i, month_name(month), post_after_abbreviation(i));
                next = i + 1;
                return true;
            }
        }
        // Written without their stop too (British style).
        if (stop || c == "Mr" || c == "Mrs" || c == "Dr" || c == "St" || c == "Ms" || c == "Mt" || c == "Ft" ||
            c == "vs" || c == "etc") {
            // A false answer is not final: the same token may still be a unit, a week day or a set
            // of initials further down.
            if (read_abbreviation(i, stop, next_capital, prev_capital, next)) return true;
        }
        if (read_unit_after_numeral(i)) {
            next = i + 1;
            return true;
        }
        // "5 x 3 = 15" and "1.6 x 10^3": times between numbers; "8.5 x 11
        // inches": by, between the sides of a size.
        if (c == "x" && i > 0 && has_digit(core(i - 1)) && tokens_[i - 1].post.empty() && t.post.empty() &&
            i + 1 < tokens_.size() && !core(i + 1).empty() && is_digit(core(i + 1)[0])) {
            const bool product = in_equation(i) || starts_with(core(i + 1), "10^");
            emit(i, product ? "times" : "by", t.post);
            next = i + 1;
            return true;
        }
        // "55 W 42nd St": a compass letter after a house number; "40.7° N".
        const bool after_degrees = i > 0 && core(i - 1).find(kDegreeMark) != std::string_view::npos;
        // For a house number the letter needs digits before it and a capitalised word or a number
        // after it. In "55 W. 42nd St" the stop goes as well, because the "42nd" after it does not
        // start a sentence. After degrees no following word is needed.
        if (c.size() <= 2 && i > 0 && tokens_[i - 1].post.empty() && (t.post.empty() || t.post == "." || after_degrees) &&
            ((all_digits(core(i - 1)) && i + 1 < tokens_.size() && (capitalized(i + 1) || has_digit(core(i + 1)))) ||
             after_degrees)) {
            if (const char *word = compass_point(c)) {
                emit(i, word, post_after_abbreviation(i));
                next = i + 1;
                return true;
            }
        }
        // "Pennsylvania Ave. NW": a quarter of a city after its street;
        // "I-80 W": a direction after a road's number.
        const bool after_road = i > 0 && is_upper(core(i - 1)[0]) && core(i - 1).find('-') != std::string_view::npos &&
                                is_digit(core(i - 1).back());
        if (i > 0 && (street_suffix(core(i - 1)) || after_road) && (tokens_[i - 1].post.empty() || tokens_[i - 1].post == ".") &&
            (t.post.empty() || t.post[0] == '.' || t.post[0] == ',')) {
            if (const char *word = compass_point(c)) {
                emit(i, word, stop ? post_after_abbreviation(i) : t.post);
                next = i + 1;
                return true;
            }
        }
        if (const char *day = weekday_name(c)) {
            // Only in a date: a comma after it or a date after it ("Sun." alone
            // may be the star).
            const bool date_follows = i + 1 < tokens_.size() && (month_number(core(i + 1)) || has_digit(core(i + 1)));
            // Five letters at most and a capital: a full day name needs no change and goes out
            // raw. A comma after the name is proof enough of a date; with a stop, a month or a
            // number has to follow.
            if (c.size() <= 5 && std::isupper(static_cast<unsigned char>(c[0])) &&
                (t.post.find(',') != std::string::npos || (stop && date_follows))) {
                // "Sun. Mar. 1": the stop before the date is a comma.
                const bool month_next = stop && t.post.size() == 1 && month_number(core(i + 1));
                emit(i, day, month_next ? "," : stop ? post_after_abbreviation(i) : t.post);
                next = i + 1;
                return true;
            }
            // "Mon 72°F", "Sun 12 Jan": abbreviated without a stop before a date
            // or a figure.
            const bool bare_before_date = !stop && t.post.empty() && date_follows && c != day && c.size() <= 5 &&
                                          is_upper(c[0]) && !is_upper(c[1]);
            if ((stop && c.size() <= 5 && c != day && abbreviation_in_running_text(i)) || bare_before_date) {
                emit(i, day, post_after_abbreviation(i)); // "on Mon. at ten"
                next = i + 1;
                return true;
            }
        }
        // "Mon-Fri", "Mon.-Fri.": a span of week days.
        if (const size_t dash = c.find('-'); dash != std::string::npos && dash > 0) {
            // In "Mon.-Fri." the last stop has already moved to post, but the first one is still
            // inside the core and has to be taken off before the lookup. Both sides must be
            // capitalised, so a lower-case "sun" in a compound is not taken for a day.
            std::string_view from = std::string_view(c).substr(0, dash);
            std::string_view to = std::string_view(c).substr(dash + 1);
            if (!from.empty() && from.back() == '.') from.remove_suffix(1);
            const char *first = weekday_name(from);
            const char *last = weekday_name(to);
            if (first && last && is_upper(from[0]) && is_upper(to[0])) {
                emit(i, std::string(first) + " to " + last, stop ? post_after_abbreviation(i) : t.post);
                next = i + 1;
                return true;
            }
        }
        // This comes before the rule for middle initials, so that a single "V" after a king's name
        // becomes an ordinal and not a letter.
        if (read_roman(i, next)) return true;
        // Initials with stops: "U.S." -> "U S".
        if (stop && c.size() >= 3 && c.find('.') != std::string::npos) {
            // The core is without its last stop, so initials have an odd length, "U.S" being
            // three, with letters at the even places.
            bool initials = true;
            for (size_t k = 0; k < c.size(); ++k)
                if ((k % 2 == 0) ? !is_alpha(c[k]) : c[k] != '.') initials = false;
            if (initials && c.size() % 2 == 1) {
                Words w;
                for (size_t k = 0; k < c.size(); k += 2) w.word(std::string(1, c[k]));
                std::string words = w.str();
                // "P.M." is lowered to "p m", the same words that meridiem gives for times.
                if (lower(c) == "a.m" || lower(c) == "p.m") words = lower(words);
                // Before a name the stop is dropped outright. post_after_abbreviation would take
                // the capital after it for a new sentence and keep the stop.
                emit(i, words, initials_before_name(i) ? t.post.substr(1) : post_after_abbreviation(i));
                next = i + 1;
                return true;
            }
        }
        // A middle initial: "George W. Bush", "J. K. Rowling".
        if (stop && c.size() == 1 && is_upper(c[0]) && t.post.size() == 1 && initials_before_name(i) &&
            (i == 0 || capitalized(i - 1) || tokens_[i - 1].post == ".")) {
            // The letter stays and the stop goes, so that no sentence seems to end within the
            // name.
            emit(i, c, "");
            next = i + 1;
            return true;
        }
        // A currency code before an amount: "USD 30".
        if (c.size() == 3 && is_upper(c[0]) && is_upper(c[1]) && is_upper(c[2]) && t.post.empty() &&
            currency_by_code(c) && i + 1 < tokens_.size() && tokens_[i + 1].pre.empty()) {
            Number n;
            std::string_view amount = core(i + 1);
            bool negative = false;
            // The minus is taken off before parsing, since parse_number knows no signs, and is put
            // back as a word in front of the whole amount.
            if (!amount.empty() && amount[0] == '-') negative = true, amount.remove_prefix(1);
            // "EUR 30m", "USD 1.5bn": a scale written on the amount.
            size_t end = 0;
            const char *attached_scale = nullptr;
            if (parse_number(amount, end, n) && end < amount.size() && scale_word(amount.substr(end)))
                attached_scale = scale_word(amount.substr(end));
            if (attached_scale || parse_whole_number(amount, n)) {
                size_t last = i + 1;
                // scale_after moves last when it finds a scale word. "USD 1.5 million" thus takes
                // three tokens, and the closing punctuation is that of "million".
                const char *scale = attached_scale ? attached_scale : scale_after(last);
                std::string words = money_words(n, *currency_by_code(c), scale, false);
                if (negative) words = "minus " + words;
                emit(i, words, tokens_[last].post);
                next = last + 1;
                return true;
            }
        }
        // "No. 5" and "Nos. 3".
        return false;
    }

    // A unit after a number that was read on its own because of its form
    // ("10^-27 kg", "1/8 tsp", "2 1/2 cups"): plural, but singular after a
    // fraction below one ("one eighth teaspoon").
    bool read_unit_after_numeral(size_t i) {
        // The number itself was read in an earlier step; this writes the unit alone and looks back
        // to choose its form.
        if (i == 0 || !tokens_[i - 1].post.empty() || !tokens_[i].pre.empty()) return false;
        std::string_view before = core(i - 1);
        // "150 million km"
        const bool scaled = scale_word(before) && before.size() > 2 && i >= 2 && tokens_[i - 2].post.empty() &&
                            !core(i - 2).empty() && is_digit(core(i - 2).back());
        // A plain whole number is refused because read_unit had the chance to take its unit
        // together with it. What remains are forms ending in a digit, such as "1/8" or "10^-27".
        // The size test in scaled keeps out scale words of one or two letters.
        if (!scaled && (before.empty() || !is_digit(before.back()) || all_digits(before))) return false;
        std::string symbol = tokens_[i].core;
        if (symbol == "W") return false; // "I-80 W" is a direction
        const bool stop = !tokens_[i].post.empty() && tokens_[i].post[0] == '.';
        UnitNames unit;
        // The form with its stop is looked up first, since the table may list it separately. If
        // that fails, the second lookup fills unit for the form without.
        if (!(stop && unit_by_symbol(symbol + ".", false, unit)) && !unit_by_symbol(symbol, false, unit)) return false;
        bool below_one = false;
        const size_t slash = before.find('/');
        if (slash != std::string_view::npos && all_digits(before.substr(0, slash)) &&
            all_digits(before.substr(slash + 1)) && before.size() <= 7) {
            const bool whole_before = i >= 2 && tokens_[i - 2].post.empty() && all_digits(core(i - 2));
            // "1/8 tsp" takes the singular because 1 is less than 8 and no whole number comes
            // before it. In "2 1/2 cups" the token before the fraction is "2", so the amount is
            // above one and the plural is used.
            below_one = !whole_before && small_int(before.substr(0, slash)) < small_int(before.substr(slash + 1));
        }
        emit(i, below_one ? unit.singular : unit.plural, stop ? post_after_abbreviation(i) : tokens_[i].post);
        return true;
    }

    // Forms with more than one meaning are decided by their neighbours first, and the table of
    // plain abbreviations comes last. Returning false leaves the token untouched for the rest of
    // read_word.
    bool read_abbreviation(size_t i, bool stop, bool next_capital, bool prev_capital, size_t &next) {
        const Token &t = tokens_[i];
        const std::string &c = t.core;
        std::string words;
        std::string post = stop ? post_after_abbreviation(i) : t.post;
        if (c == "St") {
            // "10 Main St. Apt. 2": a house number before the name, or a unit
            // of the address after it, makes it the street.
            const std::string_view after = core(i + 1);
            // In "10 Main St. Apt. 2" the two tokens before "St" are "10" and "Main", which makes
            // it a street although a capitalised word follows.
            const bool numbered_street = i >= 2 && capitalized(i - 1) && tokens_[i - 2].post.empty() &&
                                         !core(i - 2).empty() && is_digit(core(i - 2)[0]);
            const bool unit_next = after == "Apt" || after == "Suite" || after == "Ste" || after == "Unit" ||
                                   after == "Fl" || after == "Floor" || after == "Room" || after == "Rm";
            // Without those signs the following word decides: a name after it makes a saint,
            // otherwise a capitalised word or a number before it makes a street. "Main St. is
            // closed" has no capital after the stop and so reads "Street".
            if (prev_capital && (numbered_street || unit_next)) words = "Street";
            else words = next_capital ? "Saint" : (prev_capital ? "Street" : "Saint");
            // A title stands before a capitalised name, which post_after_abbreviation would take
            // for the start of a sentence, so its stop is cut off here directly. The doctor below
            // and the titles in the table are handled in the same way.
            if (words == "Saint") post = stop ? t.post.substr(1) : t.post;
        } else if (c == "Dr") {
            // "Mill Dr. is closed" has a name before it and no name after it, which makes it a
            // drive. Any other combination is the doctor.
            words = next_capital || !prev_capital ? "Doctor" : "Drive";
            if (words == "Doctor") post = stop ? t.post.substr(1) : t.post;
        } else if ((c == "No" || c == "no" || c == "Nos" || c == "nos") && stop && t.post.size() == 1 &&
                   has_digit(core(i + 1))) {
            // A number has to follow, or "No." is simply the answer no. Three letters mean "Nos",
            // the plural. The capital is carried over, so "No. 5" starts with "Number".
            words = c.size() == 3 ? "numbers" : "number";
            if (is_upper(c[0])) words[0] = 'N';
            post = "";
        } else if ((c == "c" || c == "ca" || c == "b" || c == "d") && stop && t.post.size() == 1 &&
                   year_like(core(i + 1))) {
            words = c == "b" ? "born" : c == "d" ? "died" : "circa"; // "c. 1450", "b. 1809"
            post = "";
        } else if (c == "incl" && stop && (t.post.size() > 1 || i + 1 >= tokens_.size())) {
            words = "included"; // "(tax incl.)": nothing follows it to include
            post = t.post.substr(1);
        } else if ((c == "p" || c == "pp") && stop && t.post.size() == 1 && has_digit(core(i + 1))) {
            words = c == "p" ? "page" : "pages";
            post = "";
        } else if (const Abbreviation *a = abbreviation(c)) {
            // Without a stop, the table counts for titles, "vs" and "etc" alone, and a title needs
            // a capitalised word after it as well. Other entries may be ordinary words when
            // written without a stop.
            if (!stop && a->kind != AbbreviationKind::Title && c != "vs" && c != "etc") return false;
            if (!stop && a->kind == AbbreviationKind::Title && !capitalized(i + 1)) return false;
            // Lower-case "est" and "vol" are ordinary words without a stop.
            words = a->expansion;
            if (a->kind == AbbreviationKind::Title) post = stop ? t.post.substr(1) : t.post;
        } else {
            return false;
        }
        emit(i, words, post);
        next = i + 1;
        return true;
    }

    // A day number and an optional year after a month at token i.
    bool read_month_date(size_t i, int month, size_t &next) {
        // i is the month. Nothing is written until the tokens after it have passed, so a false
        // return lets the month be read in another way.
        const Token *day_token = token(i + 1);
        if (!day_token || !day_token->pre.empty()) return false;
        std::string_view d = day_token->core;
        std::string_view suffix;
        size_t digits = 0;
        while (digits < d.size() && is_digit(d[digits])) ++digits;
        if (digits == 0 || digits > 4) return false;
        suffix = d.substr(digits);
        // "Aug. 15-17": a range of days.
        std::string last_day;
        // For "15-17" the suffix is "-17" and e stops at 3, so to is 17. More than two digits on
        // either side is no range of days. Once the last day is stored, suffix is emptied so that
        // the test for "st", "nd", "rd" and "th" below lets it through.
        if (suffix.size() >= 2 && suffix.size() <= 5 && suffix[0] == '-' && is_digit(suffix[1])) {
            size_t e = 1;
            while (e < suffix.size() && is_digit(suffix[e])) ++e;
            const std::string to_suffix = lower(suffix.substr(e));
            const int to = small_int(suffix.substr(1, std::min<size_t>(e - 1, 3)));
            if (e > 3 || to < 1 || to > 31 || digits > 2 ||
                !(to_suffix.empty() || to_suffix == "st" || to_suffix == "nd" || to_suffix == "rd" || to_suffix == "th"))
                return false;
            last_day = ordinal_words(suffix.substr(1, e - 1));
            suffix = {};
        }
        const std::string lowered_suffix = lower(suffix);
        if (!suffix.empty() && lowered_suffix != "st" && lowered_suffix != "nd" && lowered_suffix != "rd" &&
            lowered_suffix != "th")
            return false;
        std::string words = month_name(month);
        const int value = small_int(d.substr(0, digits));
        size_t last = i + 1;
        // Four digits straight after the month are a year and not a day: "December 2026".
        if (digits == 4 && suffix.empty() && value >= 1000) {
            // "December 2026"
            words += " " + year_words(d.substr(0, digits));
        } else if (value >= 1 && value <= 31 && digits <= 2) {
            words += " " + ordinal_words(d.substr(0, digits));
            if (!last_day.empty()) words += " to " + last_day;
            const Token *year = token(i + 2);
            const std::string &day_post = day_token->post;
            // A year is joined on only if it follows the day directly or after a comma. "Dec. 24,
            // 2026" then takes three tokens, and last moves to the year so that its punctuation
            // closes the reading.
            if (year && year->pre.empty() && (day_post.empty() || day_post == ",") && year->core.size() == 4 &&
                all_digits(year->core)) {
                words += ", " + year_words(year->core);
                last = i + 2;
            }
        } else {
            // Numbers such as 45 or 150 are no days, so the month and the number are read
            // separately.
            return false;
        }
        emit(i, words, tokens_[last].post);
        next = last + 1;
        return true;
    }

    // "24 December 2026", "5th May": the day first, a month name next.
    bool read_day_month(size_t i, const std::string &day, size_t &next) {
        // The caller passes one or two digits. The day must carry no punctuation and the month no
        // opening mark, so that the two really belong together.
        const int value = small_int(day);
        if (value < 1 || value > 31 || !tokens_[i].post.empty() || i + 1 >= tokens_.size() ||
            !tokens_[i + 1].pre.empty())
            return false;
        const std::string_view m = core(i + 1);
        const int month = month_number(m);
        if (!month || !is_upper(m[0])) return false;
        const bool abbreviated = m.size() <= 4 && lower(m) != "june" && lower(m) != "july" && lower(m) != "may";
        const std::string &month_post = tokens_[i + 1].post;
        // A comma, a sentence mark or the stop of an abbreviated month may follow. Anything else,
        // such as a closing bracket or a colon, makes this reading step aside.
        if (!month_post.empty() && !(abbreviated && month_post[0] == '.') && month_post[0] != ',') {
            if (month_post[0] != '.' && month_post[0] != '!' && month_post[0] != '?' && month_post[0] != ';')
                return false;
        }
        std::string words = "the " + ordinal_words(day) + " of " + month_name(month);
        size_t last = i + 1;
        // The stop of "Dec." disappears within a sentence, while that of a full name such as
        // "May." is a sentence end and stays.
        std::string post = abbreviated ? post_after_abbreviation(last) : month_post;
        const Token *year = token(i + 2);
        // A sentence end after the month cuts the year off: in "5 May. 2020 was" the month is not
        // abbreviated, so its stop keeps the number out of the date. When a year is taken, its
        // punctuation replaces the month's.
        if (year && (month_post.empty() || month_post == "," || (abbreviated && month_post == ".")) &&
            year->pre.empty() && year_like(year->core)) {
            words += " " + year_words(year->core);
            last = i + 2;
            post = year->post;
        }
        emit(i, words, post);
        next = last + 1;
        return true;
    }

    static bool is_pronoun_verb(std::string_view w) {
        static const char *const kVerbs[] = {"am",    "said",  "say",   "think", "thought", "told",  "asked",
                                             "know",  "knew",  "saw",   "see",   "met",     "guess", "mean",
                                             "love",  "hope",  "want",  "wanted", "will",   "would", "can",
                                             "could", "should", "have", "do",    "did",     "don't", "can't",
                                             "believe", "feel", "felt", "heard", "went",    "got",   "like",
                                             "need",  "wish",  "'m",    "'ll",   "'ve",     "'d",    "must"};
        for (const char *v : kVerbs)
            if (w == v) return true;
        return false;
    }

    bool read_roman(size_t i, size_t &next) {
        // A copy, because the possessive is cut off it before the value is worked out.
        std::string c = tokens_[i].core;
        if (i == 0 || !tokens_[i].pre.empty() || !tokens_[i - 1].post.empty()) return false;
        // "Henry VIII's wives": the possessive goes on the reading.
        const bool possessive = c.size() > 2 && c.compare(c.size() - 2, 2, "'s") == 0;
        if (possessive) c.resize(c.size() - 2);
        const int value = roman_value(c);
        if (!value) return false;
        const std::string_view before = core(i - 1);
        const std::string_view after = core(i + 1);
        // Letters I, V and X only, at least two of them ("II", "XIV"): a
        // numeral after a capitalised name ("Star Trek II"); "MIX", "CD" and
        // "DC" stay words.
        const bool plain_numeral = c.size() >= 2 && c.find_first_not_of("IVX") == std::string::npos &&
                                   capitalized(i - 1) && !is_sentence_starter(before) && all_alpha(before);
        std::string words;
        if (tokens_[i].post.empty() && (after == "century" || after == "Century" || after == "centuries") &&
            (plain_numeral || c.find_first_not_of("IVX") == std::string::npos)) {
            // This case comes first because the word after the numeral settles it whatever stands
            // before: "XVIII" is 18 and is read as an ordinal.
            words = ordinal_words(std::to_string(value)); // "the XVIII century"
        } else if (is_numeral_keyword(before)) {
            words = cardinal_words(std::to_string(value));
        } else if (is_regnal_name(before)) {
            // "When I met Henry I said": "I" before a verb that follows the
            // pronoun is the pronoun.
            if (c == "I" && tokens_[i].post.empty() && is_pronoun_verb(lower(after))) return false;
            // Regnal names take "the" and an ordinal, so 8 after "Henry" is "the eighth". This has
            // to come before the plain numeral case, which would also match and read "eight".
            words = "the " + ordinal_words(std::to_string(value));
        } else if (plain_numeral) {
            words = cardinal_words(std::to_string(value));
        } else {
            return false;
        }
        if (possessive) words += "'s";
        emit(i, words, tokens_[i].post);
        next = i + 1;
        return true;
    }

    // ---- money ------------------------------------------------------------

    // A scale word in the token after `last` ("$1.2 million"); advances last.
    const char *scale_after(size_t &last) {
        // Only the four full words count as a separate token; short forms such as "m" or "bn" have
        // to be attached to the number. When there is no scale, last stays where it was.
        const Token *t = token(last + 1);
        if (!t || !tokens_[last].post.empty() || !t->pre.empty()) return nullptr;
        if (t->core == "thousand" || t->core == "million" || t->core == "billion" || t->core == "trillion") {
            ++last;
            return scale_word(t->core);
        }
        return nullptr;
    }

    // adjective asks for the singular, as in "a five dollar bill". A scale is handled first and
    // keeps the number as a decimal: "$1.2 million" is one point two million dollars, with no
    // cents.
    std::string money_words(const Number &n, const CurrencyNames &cur, const char *scale, bool adjective) {
        std::string words;
        if (scale) return number_words(n) + " " + scale + " " + (adjective ? cur.singular : cur.plural);
        // One or two decimals count as cents if the currency has a smaller unit. "$3.125" has
        // three and is read as a decimal number by the lines at the end.
        const bool has_cents = n.point && cur.minor_plural && n.fraction.size() <= 2 && !n.fraction.empty();
        if (has_cents) {
            // "$3.5" means fifty cents and not five, so a single decimal gets a zero appended.
            std::string cents = n.fraction.size() == 1 ? n.fraction + "0" : n.fraction;
            const int cents_value = small_int(cents);
            // "$0.99" and "$.99" name the cents alone. With a whole part, "$3.50" gives three
            // dollars and fifty cents, and "$3.00" drops the cents because they are zero.
            const bool no_whole = n.whole.empty() || n.whole.find_first_not_of('0') == std::string::npos;
            if (no_whole) {
                return cardinal_words(cents) + " " + (cents_value == 1 ? cur.minor_singular : cur.minor_plural);
            }
            words = cardinal_words(n.whole) + " " + (n.whole == "1" ? cur.singular : cur.plural);
            if (cents_value)
                words += " and " + cardinal_words(cents) + " " + (cents_value == 1 ? cur.minor_singular : cur.minor_plural);
            return words;
        }
        words = number_words(n);
        words += " ";
        words += (adjective || is_one(n)) ? cur.singular : cur.plural;
        return words;
    }

    // "$3.50", "US$5", "€15", "15€", "99¢", "$5k", "-$5", "$1.2 million".
    bool read_money(size_t i, size_t &next) {
        // Tries a sign in front first and then a sign or code after the amount. c is shortened
        // from the left as its parts are recognised.
        std::string_view c = tokens_[i].core;
        bool negative = false;
        if (!c.empty() && (c[0] == '-')) negative = true, c.remove_prefix(1);
        const CurrencyNames *cur = nullptr;
        // The sign in front.
        size_t dollar = c.find('$');
        // Up to three letters may stand before the dollar sign to name the country.
        if (dollar == 0 || (dollar != std::string_view::npos && dollar <= 3 && all_alpha(c.substr(0, dollar)))) {
            const std::string_view country = c.substr(0, dollar);
            static const std::pair<const char *, const char *> kDollarCountries[] = {
                {"US", "USD"}, {"C", "CAD"}, {"CA", "CAD"}, {"A", "AUD"}, {"AU", "AUD"}, {"NZ", "NZD"},
                {"HK", "HKD"}, {"S", "SGD"}, {"NT", "TWD"}, {"R", "BRL"}, {"MX", "MXN"}};
            cur = currency_by_code("USD");
            for (const auto &[prefix, code] : kDollarCountries)
                if (country == prefix) cur = currency_by_code(code);
            // A prefix missing from the list leaves the default in place, so it is undone here:
            // "XY$5" gets no currency, keeps its text and fails at parse_number further down. "US"
            // is in the list with the same currency as the default and has to be exempted.
            if (!country.empty() && cur == currency_by_code("USD") && country != "US") cur = nullptr;
            if (cur) c.remove_prefix(dollar + 1);
        } else if (c.size() >= 4 && c[0] == kCurrencyMark) {
            cur = currency_by_code(c.substr(1, 3));
            if (cur) c.remove_prefix(4);
        }
        // The minus may stand after the sign as well: "$-5" is read like "-$5".
        if (!c.empty() && c[0] == '-' && !negative) negative = true, c.remove_prefix(1);
        if (cur) {
            if (c.empty()) {
                // A sign alone: before a number token ("$ 5") or read by name.
                Number n;
                if (i + 1 < tokens_.size() && tokens_[i].post.empty() && parse_whole_number(core(i + 1), n)) {
                    size_t last = i + 1;
                    // scale_after moves last while the words are built, so the punctuation may be
                    // looked up only after this line.
                    std::string words = money_words(n, *cur, scale_after(last), false);
                    emit(i, (negative ? "minus " : "") + words, tokens_[last].post);
                    next = last + 1;
                    return true;
                }
                // "the $ sign"
                const std::string after = lower(core(i + 1));
                // A sign with no number is read by name, in the singular when the word "sign" or
                // "symbol" follows and in the plural otherwise.
                emit(i, after == "sign" || after == "symbol" ? cur->singular : cur->plural, tokens_[i].post);
                next = i + 1;
                return true;
            }
            size_t pos = 0;
            Number n;
            if (!parse_number(c, pos, n)) return false;
            std::string_view rest = c.substr(pos);
            const char *scale = nullptr;
            std::string per;
            // What follows the slash is looked up as a unit and used in the singular. If the table
            // does not know it, the word itself is taken, so "$19.99/month" works either way. rest
            // is emptied because it has been dealt with.
            if (rest.size() > 1 && rest[0] == '/' && all_alpha(rest.substr(1))) {
                // "$19.99/month", "$5/hr", "$2.99/ea"
                UnitNames unit;
                const std::string_view what = rest.substr(1);
                if (what == "ea") per = " each";
                else per = " per " + (unit_by_symbol(what, false, unit) ? unit.singular : std::string(what));
                rest = {};
            }
            // "$20-30": a range of amounts in the one currency.
            std::string range_end;
            if (rest.size() > 1 && rest[0] == '-' && is_digit(rest[1])) {
                // Parsing starts after the dash, and the second number has to reach the end of the
                // token. For "$20-30" rest is "-30" and end goes from 1 to 3.
                size_t end = 1;
                Number to;
                if (parse_number(rest, end, to) && end == rest.size()) {
                    range_end = number_words(to);
                    rest = {};
                }
            }
            bool plus = false; // "$100K+"
            // "$100K+" loses its plus here so that "K" can be looked up as a scale. When the plus
            // is all there is, rest keeps it, and both this test and the one that adds "plus"
            // below have to know that case.
            if (rest.size() > 1 && rest.back() == '+') plus = true, rest.remove_suffix(1);
            if (!rest.empty()) {
                scale = scale_word(rest);
                if (!scale && rest != "+") return false;
            }
            size_t last = i;
            if (!range_end.empty() && !scale) {
                // "$1.5-2 million": the scale after the range covers both ends.
                const char *range_scale = scale_after(last);
                // The currency is named once, at the end: "$1.5-2 million" is one point five to
                // two million dollars.
                std::string words = number_words(n) + " to " + range_end + " " +
                                    (range_scale ? std::string(range_scale) + " " : "") + cur->plural;
                if (negative) words = "minus " + words;
                emit(i, words, tokens_[last].post);
                next = last + 1;
                return true;
            }
            // A separate scale word is looked for only if none was attached, so "$5k million" does
            // not get two.
            if (!scale) scale = scale_after(last);
            // "a $5 bill"; "a $3.5M home": after "a" and before a noun.
            const bool noun_next = last + 1 < tokens_.size() && tokens_[last].post.empty() &&
                                   tokens_[last + 1].pre.empty() && all_alpha(core(last + 1));
            const bool after_article = i > 0 && tokens_[i - 1].post.empty() &&
                                       (lower(core(i - 1)) == "a" || lower(core(i - 1)) == "an");
            const bool adjective =
                noun_next && ((!scale && !n.point && is_money_noun(lower(core(last + 1)))) ||
                              (after_article && !is_upper(core(last + 1)[0]) &&
                               !is_non_counted_after(lower(core(last + 1)))));
            std::string words = money_words(n, *cur, scale, adjective);
            if (rest == "+" || plus) words += " plus";
            // The order is fixed: the amount, then "plus", then the rate, with "minus" put in
            // front of it all. "-$5/hr" therefore starts with "minus" and ends with "per" and the
            // unit.
            words += per;
            if (negative) words = "minus " + words;
            emit(i, words, tokens_[last].post);
            next = last + 1;
            return true;
        }
        // The sign after the amount: "15€", "99¢", "5$".
        size_t pos = 0;
        // No sign in front was found, so the amount has to come first; a token that does not start
        // with a number is not money.
        Number n;
        if (!parse_number(c, pos, n)) return false;
        std::string_view rest = c.substr(pos);
        if (rest == "$") cur = currency_by_code("USD");
        else if (rest.size() == 4 && rest[0] == kCurrencyMark) cur = currency_by_code(rest.substr(1));
        if (!cur) {
            // "30 USD", "30 EUR"
            const std::string_view code = core(i + 1);
            // A code as a separate token needs a bare number before it, three capitals and an
            // entry in the currency table. Other words in capitals fail at the table.
            if (!rest.empty() || code.size() != 3 || !tokens_[i].post.empty() || !is_upper(code[0]) ||
                !is_upper(code[1]) || !is_upper(code[2]) || !currency_by_code(code))
                return false;
            cur = currency_by_code(code);
            std::string words = money_words(n, *cur, nullptr, false);
            emit(i, (negative ? "minus " : "") + words, tokens_[i + 1].post);
            next = i + 2;
            return true;
        }
        size_t last = i;
        // A scale can still follow an attached sign, as in "15€ million".
        std::string words = money_words(n, *cur, scale_after(last), false);
        emit(i, (negative ? "minus " : "") + words, tokens_[last].post);
        next = last + 1;
        return true;
    }

    // ---- times and dates -------------------------------------------------

    // "am", "a.m", "PM", ... -> "a m" / "p m", or "".
    static std::string meridiem(std::string_view s) {
        // The forms without the last stop are needed because split_token moves it to post. An
        // empty result doubles as the answer that s is no meridiem.
        const std::string l = lower(s);
        if (l == "am" || l == "a.m" || l == "a.m.") return "a m";
        if (l == "pm" || l == "p.m" || l == "p.m.") return "p m";
        return "";
    }

    // A clock time written "10:30", "7:00:30", "7pm", "9:45a.m"; `ampm_apart`
    // is the meridiem written as the next word ("a m", "p m" or ""). A bare
    // hour needs a meridiem. Sets `attached_dotted` when "a.m"/"p.m" was
    // part of c.
    static bool clock_words(std::string_view c, const std::string &ampm_apart, std::string &words,
                            bool &attached_dotted, bool time_of_day = false) {
        // Writes nothing to the output, so read_time can try the two ends of a range on their own.
        // "7:05pm" goes through as hour 7, minutes "05" and the rest "pm", and becomes "seven oh
        // five p m".
        size_t h = 0;
        while (h < c.size() && is_digit(c[h])) ++h;
        if (h == 0 || h > 2) return false;
        const int hour = small_int(c.substr(0, h));
        std::string minutes;
        std::string seconds;
        size_t pos = h;
        if (pos < c.size() && c[pos] == ':') {
            // The size is compared before the two digits are read. Minutes and seconds need two
            // digits each, so a ratio such as "3:2" is not a time.
            if (pos + 3 > c.size() || !is_digit(c[pos + 1]) || !is_digit(c[pos + 2])) return false;
            minutes = std::string(c.substr(pos + 1, 2));
            pos += 3;
            if (pos < c.size() && c[pos] == ':') {
                if (pos + 3 > c.size() || !is_digit(c[pos + 1]) || !is_digit(c[pos + 2])) return false;
                seconds = std::string(c.substr(pos + 1, 2));
                pos += 3;
            }
            if (small_int(minutes) > 59 || (!seconds.empty() && small_int(seconds) > 59) || hour > 24) return false;
        }
        std::string ampm = meridiem(c.substr(pos));
        // Something after the time that is no meridiem means that this is no time at all.
        if (pos < c.size() && ampm.empty()) return false;
        attached_dotted = !ampm.empty() && c.substr(pos).find('.') != std::string_view::npos;
        // A meridiem in the token wins over one in the next word.
        if (ampm.empty()) ampm = ampm_apart;
        // A bare number is an hour only with a meridiem, or each "7" in the text would be a time.
        if (minutes.empty() && ampm.empty()) return false;
        // A meridiem belongs to the twelve-hour clock, so hour 0 and hours above 12 are refused
        // with one.
        if (!ampm.empty() && (hour < 1 || hour > 12)) return false;
        if (!seconds.empty() && ampm.empty() && !time_of_day) {
            // "2:00:35", "1:23:45": hours, minutes and seconds of a duration.
            std::vector<std::string> parts;
            // Parts that are zero are left out: "2:00:35" gives two parts, joined by "and" as two
            // hours and thirty five seconds. With three parts the first two are separated by a
            // space, and "0:00:00" falls back to "zero seconds".
            auto part = [&](std::string_view digits, const char *one, const char *many) {
                if (small_int(digits) == 0) return;
                parts.push_back(cardinal_words(digits) + " " + (small_int(digits) == 1 ? one : many));
            };
            part(c.substr(0, h), "hour", "hours");
            part(minutes, "minute", "minutes");
            part(seconds, "second", "seconds");
            if (parts.empty()) parts.push_back("zero seconds");
            words.clear();
            for (size_t k = 0; k < parts.size(); ++k) {
                if (k) words += k + 1 == parts.size() ? " and " : " ";
                words += parts[k];
            }
            return true;
        }
        words = cardinal_words(c.substr(0, h));
        if (!minutes.empty()) {
            // With a meridiem a full hour gets nothing added, so "9:00 am" is "nine a m". Without
            // one, hours up to 12 take "o'clock" and later ones "hundred".
            if (minutes == "00") {
                // "17:00" is "seventeen hundred"; "00:00" and "24:00" midnight.
                if (ampm.empty()) {
                    if (hour == 0 || hour == 24) words = "midnight";
                    else words += hour > 12 ? " hundred" : " o'clock";
                }
            } else if (minutes[0] == '0') {
                words += " oh " + cardinal_words(minutes.substr(1));
            } else {
                words += " " + cardinal_words(minutes);
            }
        }
        if (!seconds.empty() && seconds != "00")
            words += " and " + cardinal_words(seconds) + (seconds == "01" ? " second" : " seconds");
        if (!ampm.empty()) words += " " + ampm;
        return true;
    }

    // A clock time, with its meridiem attached or as the next word ("7 p.m."),
    // or a range of two ("9am-5pm", "10:30-11:45").
    bool read_time(size_t i, size_t &next) {
        // last is the final token of the reading: the time itself, or the next word if that is a
        // meridiem.
        const std::string_view c = tokens_[i].core;
        size_t last = i;
        std::string apart;
        if (tokens_[i].post.empty() && i + 1 < tokens_.size()) {
            apart = meridiem(core(i + 1));
            if (!apart.empty()) last = i + 1;
        }
        std::string words;
        bool dotted = false;
        const size_t dash = c.find('-');
        if (dash != std::string_view::npos && dash > 0) {
            std::string first;
            std::string second;
            bool ignored = false;
            const std::string_view from = c.substr(0, dash);
            // Each end is first tried as a time of its own, which covers "9am-5pm" and
            // "10:30-11:45". In "9-5 pm" the "9" passes only with the meridiem borrowed, and is
            // then read as the bare number so that "p m" is said once, at the end. A score such as
            // "6-4" has no meridiem to borrow and is refused.
            if (!clock_words(from, "", first, ignored)) {
                // "9-5 pm": the meridiem after the range covers both ends.
                if (from.size() > 2 || !all_digits(from) || !clock_words(from, apart, first, ignored)) return false;
                first = cardinal_words(from);
            }
            if (!clock_words(c.substr(dash + 1), apart, second, dotted)) return false;
            words = first + " to " + second;
        } else if (!clock_words(c, apart, words, dotted,
                                (i > 0 && (lower(core(i - 1)) == "at" || lower(core(i - 1)) == "by" ||
                                           lower(core(i - 1)) == "until")) ||
                                    is_time_zone(core(i + 1)))) {
            // "at 10:00:30" and "10:00:00 GMT" are times of day, not durations.
            return false;
        }
        // A meridiem written on the time itself leaves the next word alone.
        if (last != i && !c.empty() && (is_alpha(c.back()) || c.back() == '.')) last = i;
        // "p.m." owns its last stop unless the sentence ends there too.
        dotted = dotted || (last != i && (lower(core(last)) == "a.m" || lower(core(last)) == "p.m"));
        // "8 p.m. ET": a time zone after the time is spelled and its stop
        // before the zone is not a sentence end.
        const std::string_view zone = core(last + 1);
        // The stop of "p.m." is accepted between the time and the zone, but other punctuation
        // keeps the two apart.
        if (is_time_zone(zone) && (tokens_[last].post.empty() || (dotted && tokens_[last].post == ".")) &&
            tokens_[last + 1].pre.empty()) {
            Words spelled;
            for (char letter : zone) spelled.word(std::string(1, letter));
            emit(i, words + " " + spelled.str(), tokens_[last + 1].post);
            next = last + 2;
            return true;
        }
        // The meridiem's stop is treated like that of any abbreviation; the marks after an
        // undotted time are kept as written.
        emit(i, words, dotted ? post_after_abbreviation(last) : tokens_[last].post);
        next = last + 1;
        return true;
    }

    static bool is_time_zone(std::string_view w) {
        static const char *const kZones[] = {"ET",  "EST", "EDT", "CT",  "CST", "CDT", "MT",  "MST", "MDT",
                                             "PT",  "PST", "PDT", "AKST", "HST", "GMT", "UTC", "BST", "CET",
                                             "CEST", "IST", "JST", "AEST", "AEDT"};
        for (const char *z : kZones)
            if (w == z) return true;
        return false;
    }

    // The same limit of 31 is used for each month. The test tells which of two numbers can be the
    // month, not whether the day exists in it.
    static bool valid_day(int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; }

    static std::string date_words(int month, std::string_view day, std::string_view year) {
        // An empty year leaves the date at month and day, which is what read_slash asks for. A
        // two-digit year with a leading zero is read with "oh", so "03" becomes "oh three".
        std::string words = std::string(month_name(month)) + " " + ordinal_words(day);
        if (year.size() == 2 && year[0] == '0') words += ", oh " + cardinal_words(year.substr(1)); // "01/02/03"
        else if (!year.empty()) words += ", " + year_words(year);
        return words;
    }

    // "12/24/2026", "24/12/2026", "12-24-26", "2026-12-24", "2026/12/24".
    bool read_numeric_date(std::string_view c, std::string &words) {
        std::vector<std::string_view> parts;
        char separator = 0;
        size_t start = 0;
        // k runs one past the end so that the last part is closed by the same code as the others.
        // All separators must be the same character, which refuses "12/24-26".
        for (size_t k = 0; k <= c.size(); ++k) {
            if (k == c.size() || c[k] == '/' || c[k] == '-' || c[k] == '.') {
                if (k < c.size()) {
                    if (separator && c[k] != separator) return false;
                    separator = c[k];
                }
                parts.push_back(c.substr(start, k - start));
                start = k + 1;
                if (parts.size() > 3) return false;
            }
        }
        if (parts.size() != 3) return false;
        for (auto p : parts)
            if (!all_digits(p) || p.size() > 4) return false;
        // A first part of four digits is a year, and then the month comes before the day.
        if (parts[0].size() == 4 && parts[1].size() <= 2 && parts[2].size() <= 2) {
            const int m = small_int(parts[1]), d = small_int(parts[2]);
            if (!valid_day(m, d)) return false;
            words = date_words(m, parts[2], parts[0]);
            return true;
        }
        if (parts[0].size() > 2 || parts[1].size() > 2 || (parts[2].size() != 4 && parts[2].size() != 2)) return false;
        // Three short numbers with stops are more likely a version than a date, so with stops the
        // year needs four digits.
        if (separator == '.' && parts[2].size() != 4) return false;
        const int a = small_int(parts[0]), b = small_int(parts[1]);
        // Month first wins whenever it is possible: "05/06/2026" is the sixth of May. "24/12/2026"
        // cannot be read that way because there is no month 24, so the day is taken first.
        if (valid_day(a, b)) words = date_words(a, parts[1], parts[2]);
        else if (valid_day(b, a)) words = date_words(b, parts[0], parts[2]);
        else return false;
        return true;
    }

    // ---- digit groups: telephone numbers, ranges, versions ---------------

    static std::string groups_digit_by_digit(const std::vector<std::string_view> &groups) {
        // The commas give a pause between the groups, as a telephone number is spoken.
        std::string words;
        for (size_t k = 0; k < groups.size(); ++k) {
            if (k) words += ", ";
            words += digit_words(groups[k]);
        }
        return words;
    }

    static bool year_like(std::string_view s) {
        // Covers 1000 to 2099. The length is checked before small_int runs, as that function needs
        // short input.
        return s.size() == 4 && all_digits(s) && s[0] != '0' && small_int(s) >= 1000 && small_int(s) <= 2099;
    }

    bool read_digit_groups(std::string_view c, std::string &words) {
        std::string prefix;
        if (!c.empty() && c[0] == '+') {
            prefix = "plus ";
            c.remove_prefix(1);
        }
        // "(555)123-4567" written without a space.
        std::string flattened;
        // split_token takes an opening bracket off the front of a token, so one is met here behind
        // a plus sign. "(555)123-4567" is rewritten as "555-123-4567". The string is declared
        // outside the block because c and the groups are views into it from then on.
        if (!c.empty() && c[0] == '(') {
            const size_t close = c.find(')');
            if (close == std::string_view::npos || close < 2) return false;
            flattened = std::string(c.substr(1, close - 1)) + "-" + std::string(c.substr(close + 1));
            c = flattened;
        }
        for (const char separator : {'-', '.'}) {
            std::vector<std::string_view> groups;
            size_t start = 0;
            bool ok = true;
            for (size_t k = 0; k <= c.size() && ok; ++k) {
                if (k == c.size() || c[k] == separator) {
                    // Each separator needs digits and nothing else between its occurrences.
                    // "1.5-2" fails for the dash because "1.5" is not all digits, and for the stop
                    // because of "5-2", so it is left to read_generic, which reads the two numbers
                    // with "to" between them.
                    if (!all_digits(c.substr(start, k - start))) ok = false;
                    groups.push_back(c.substr(start, k - start));
                    start = k + 1;
                }
            }
            if (!ok || groups.size() < 2) continue;
            if (separator == '.') {
                // Returning here, rather than going on, leaves "3.14" to the number readings.
                if (groups.size() == 2) return false; // a decimal
                if (!prefix.empty()) { // "+1.555.555.0100"
                    words = prefix + groups_digit_by_digit(groups);
                    return true;
                }
                if (groups.size() == 3 && groups[0].size() == 3 && groups[1].size() == 3 && groups[2].size() == 4) {
                    words = prefix + groups_digit_by_digit(groups);
                    return true;
                }
                // Four groups of at most three digits are a network address and are joined by
                // "dot"; a group of 10 is read "ten" and one of 255 digit by digit. Other runs are
                // versions, so "2.3.1" is two point three point one.
                const bool address = groups.size() == 4 && groups[0].size() <= 3 && groups[1].size() <= 3 &&
                                     groups[2].size() <= 3 && groups[3].size() <= 3;
                words = prefix;
                for (size_t k = 0; k < groups.size(); ++k) {
                    if (k) words += address ? " dot " : " point ";
                    words += address ? (groups[k].size() <= 2 ? cardinal_words(groups[k]) : digit_words(groups[k]))
                                     : cardinal_words(groups[k]);
                }
                return true;
            }
            if (groups.size() == 2 && prefix.empty()) {
                const auto a = groups[0], b = groups[1];
                // These lengths and leading zeros mark a number that names something, so no "to"
                // is said. Such a pair falls through to the digit by digit reading at the end.
                const bool phone = (a.size() == 3 && b.size() == 4) || (a.size() == 5 && b.size() == 4) ||
                                   b.size() > 4 || a.size() > 4 || (b.size() > 1 && b[0] == '0') ||
                                   (a.size() > 1 && a[0] == '0');
                // A model and its variant ("787-9"), unlike a score ("112-104").
                if (!phone && a.size() == 3 && b.size() == 1 && small_int(b) < small_int(a)) {
                    // Requires three digits, then one smaller digit. A score such as "112-104" has
                    // three digits after the dash and goes on to the range below.
                    words = serial_digit_words(a) + " " + serial_digit_words(b); // "787-9"
                    return true;
                }
                if (!phone && a == "50" && b == "50") {
                    words = "fifty fifty"; // "a 50-50 chance"
                    return true;
                }
                if (!phone) {
                    // "2010-2015" reads both ends as years, and in "2010-15" the short end is a
                    // plain number. All other pairs are two quantities, as in "10-20".
                    if (year_like(a) && (year_like(b) || b.size() == 2))
                        words = year_words(a) + " to " + (b.size() == 2 ? cardinal_words(b) : year_words(b));
                    else
                        words = cardinal_words(a) + " to " + cardinal_words(b);
                    return true;
                }
            }
            // "12-4-1", "2-0-1": a record of wins, losses and ties, each a count.
            bool small_counts = prefix.empty() && groups.size() == 3;
            // One or two digits each and no leading zero. Dates have been tried before this
            // method, so "12-24-26" does not get here, while "12-4-1" does because its last part
            // is too short for a year.
            for (const auto g : groups) small_counts = small_counts && g.size() <= 2 && (g.size() == 1 || g[0] != '0');
            if (small_counts) {
                words = cardinal_words(groups[0]) + ", " + cardinal_words(groups[1]) + ", " + cardinal_words(groups[2]);
                return true;
            }
            // What is left is read as a telephone number: "555-123-4567" becomes three groups of
            // single digits.
            words = prefix + groups_digit_by_digit(groups);
            return true;
        }
        return false;
    }

    // ---- fractions --------------------------------------------------------

    static std::string fraction_words(std::string_view a, std::string_view b) {
        // Longer numbers are turned away before atoi, whose result is undefined when the value
        // does not fit an int; six digits do fit.
        if (a.size() > 6 || b.size() > 6) return cardinal_words(a) + " over " + cardinal_words(b);
        const int num = std::atoi(std::string(a).c_str());
        const int den = std::atoi(std::string(b).c_str());
        if (den == 0 || den > 100 || num > 1000) return cardinal_words(a) + " over " + cardinal_words(b);
        std::string denominator;
        if (den == 1) return cardinal_words(a) + " over one";
        if (den == 2) denominator = num == 1 ? "half" : "halves";
        else if (den == 4) denominator = num == 1 ? "quarter" : "quarters";
        else {
            // The ordinal serves as the denominator and gets an s unless the numerator is 1: "1/8"
            // is one eighth, "5/32" five thirty seconds.
            denominator = ordinal_words(b);
            if (num != 1) denominator += "s";
        }
        return cardinal_words(a) + " " + denominator;
    }

    bool read_slash(std::string_view c, std::string &words) {
        const size_t slash = c.find('/');
        if (slash == std::string_view::npos) return false;
        // A second slash ends up in b and fails the digit test, so full dates do not pass.
        const auto a = c.substr(0, slash), b = c.substr(slash + 1);
        if (!all_digits(a) || !all_digits(b)) return false;
        // The order of the cases is the rule here. "3/4" could be a day in March, but denominators
        // from 2 to 10 are fractions first. "12/24" is then a date, "120/80" can be neither date
        // nor proper fraction and reads "over", and "5/32" is left as a fraction because there is
        // no day 32.
        if (c == "24/7") words = "twenty four seven";
        else if (c == "9/11") words = "nine eleven";
        else if (c == "50/50") words = "fifty fifty";
        else if (year_like(a) && b.size() == 2 && small_int(b) == (small_int(a) + 1) % 100) // "2008/09"
            words = year_words(a) + " to " + (b[0] == '0' ? "oh " + cardinal_words(b.substr(1)) : cardinal_words(b));
        else if (b.size() <= 2 && small_int(b) >= 2 && small_int(b) <= 10) words = fraction_words(a, b);
        else if (a.size() <= 2 && b.size() <= 2 && valid_day(small_int(a), small_int(b)))
            words = date_words(small_int(a), b, "");
        else if (a.size() <= 2 && b.size() <= 2 && small_int(a) > 12 && valid_day(small_int(b), small_int(a)))
            words = date_words(small_int(b), a, ""); // "24/12", day first where it cannot be month first
        else if (a.size() > 4 || b.size() > 4 || small_int(a) >= small_int(b) || small_int(b) > 64)
            words = cardinal_words(a) + " over " + cardinal_words(b); // "120/80", "98/100"
        else
            words = fraction_words(a, b); // "3/16", "5/32"
        return true;
    }

    // ---- numbers with what follows them -----------------------------------

    // A unit written straight after the number or as the next token.
    bool read_unit(size_t i, const Number &n, std::string_view rest, bool negative, bool positive, size_t &next) {
        // n and the sign were parsed from token i, and rest is what follows the number in it. If
        // rest is empty the unit is looked for in the next token, and last moves on to it.
        const std::string sign = negative ? "minus " : positive ? "plus " : "";
        UnitNames unit;
        size_t last = i;
        bool adjective = false;
        bool degree = false;
        std::string degree_scale;
        if (!rest.empty() && rest[0] == kDegreeMark) {
            degree = true;
            rest.remove_prefix(1);
        } else if (rest.empty() && tokens_[i].post.empty() && i + 1 < tokens_.size() && !core(i + 1).empty() &&
                   core(i + 1)[0] == kDegreeMark && tokens_[i + 1].pre.empty()) {
            // The degree mark may also begin the next token, as in "20 °C"; rest is then what
            // follows the mark there, and the rest of the code is the same for both forms.
            degree = true;
            last = i + 1;
            rest = core(i + 1).substr(1);
        }
        if (degree) {
            if (rest == "C") degree_scale = " Celsius";
            else if (rest == "F") degree_scale = " Fahrenheit";
            else if (rest == "K") degree_scale = " kelvin";
            else if (!rest.empty()) return false;
            // With no letter after the mark this is a bare angle or temperature. "1°" takes the
            // singular. Any other text after the mark has already been refused.
            const std::string words = sign + number_words(n) +
                                      (is_one(n) ? " degree" : " degrees") + degree_scale;
            emit(i, words, tokens_[last].post);
            next = last + 1;
            return true;
        }
        if (!rest.empty()) {
            if (rest[0] == '-') {
                // A hyphen between number and unit makes the measure an adjective, so "10-km"
                // takes the singular unit although 10 is more than one.
                adjective = true;
                rest.remove_prefix(1);
            }
            // "3x + 1 = 10": a coefficient, not "three times".
            if (rest == "x" && (in_equation(i) || core(i + 1) == "+" || core(i + 1) == "-" ||
                                (i > 0 && (core(i - 1) == "+" || core(i - 1) == "-"))))
                return false;
            if (rest == "F" && !adjective) {
                // "72F" is taken as a temperature before the table is asked. With a hyphen, as in
                // "72-F", the table decides.
                unit = {"degree Fahrenheit", "degrees Fahrenheit"};
            } else if (!unit_by_symbol(rest, true, unit)) {
                return false;
            }
        } else {
            if (!tokens_[i].post.empty() || i + 1 >= tokens_.size() || !tokens_[i + 1].pre.empty()) return false;
            std::string symbol = tokens_[i + 1].core;
            // "ft." and "in." keep their stop in the table.
            if (!tokens_[i + 1].post.empty() && tokens_[i + 1].post[0] == '.' && (symbol == "in" || symbol == "ft" ||
                                                                             symbol == "lb" || symbol == "lbs" ||
                                                                             symbol == "oz"))
                symbol += ".";
            last = i + 1;
            if ((symbol == "sq" || symbol == "cu") && tokens_[i + 1].post.empty() && i + 2 < tokens_.size()) {
                // The two tokens are looked up as one symbol with a space, "sq ft", and both are
                // used up if the table knows it.
                symbol += " " + tokens_[i + 2].core; // "500 sq ft", "18 cu ft"
                last = i + 2;
            }
            if (symbol == "c" && tokens_[i + 1].post.size() == 1 && tokens_[i + 1].post[0] == '.' &&
                i + 2 < tokens_.size() && !capitalized(i + 2))
                symbol = "c."; // "1 c. milk"
            // "55 W 42nd St": a compass point before a street, not watts.
            if (symbol == "W" && last + 1 < tokens_.size() && (capitalized(last + 1) || has_digit(core(last + 1))))
                return false;
            // A separate "x" is left to read_word, which chooses between "times" and "by".
            if (symbol == "x" || !unit_by_symbol(symbol, false, unit)) return false;
        }
        // "a 9V battery", "a 500 GB drive": after "a" and before a noun the
        // measure describes a thing, in the singular.
        if (!adjective && i > 0 && tokens_[i - 1].post.empty() && tokens_[last].post.empty() &&
            (lower(core(i - 1)) == "a" || lower(core(i - 1)) == "an") && last + 1 < tokens_.size() &&
            tokens_[last + 1].pre.empty() && all_alpha(core(last + 1)) && !is_upper(core(last + 1)[0]) &&
            !is_non_counted_after(lower(core(last + 1))))
            adjective = true;
        std::string words = sign + number_words(n) + " " +
                            ((adjective || is_one(n)) ? unit.singular : unit.plural);
        // "2 tbsp. olive oil": a stop after a unit's symbol is the
        // abbreviation's unless it also ends the sentence.
        std::string post = tokens_[last].post;
        // In "2 tbsp. olive oil" a lower-case word follows, so the stop is dropped; in "It weighs
        // 5 kg. The" it also ends the sentence and stays. A unit attached to its number keeps its
        // marks as they are.
        if (last != i && !post.empty() && post[0] == '.' && all_alpha(core(last))) post = post_after_abbreviation(last);
        emit(i, words, post);
        next = last + 1;
        return true;
    }

    bool in_address(size_t i) const {
        // A capitalised word (or an ordinal street like "42nd") next, and a
        // street word within the next few tokens.
        if (i + 1 >= tokens_.size() || !tokens_[i].post.empty()) return false;
        // For "10 N. Main St." the word after the number is capitalised, and the street word is
        // found at the third place. The search covers four tokens, skips the first because a
        // street needs a name before it, and ends at any mark other than a stop. A numbered street
        // has to be longer than two characters, so "42nd" passes and "42" does not.
        const std::string_view first = core(i + 1);
        if (first.empty() || !(is_upper(first[0]) || (is_digit(first[0]) && first.size() > 2))) return false;
        for (size_t k = i + 1; k < tokens_.size() && k <= i + 4; ++k) {
            if (k > i + 1 && street_suffix(core(k))) return true;
            if (!tokens_[k].post.empty() && tokens_[k].post[0] != '.') return false;
        }
        return false;
    }

    bool reads_as_year(size_t i) const {
        // After the word "year" any four digits without a leading zero count, beyond the range
        // that year_like accepts.
        const std::string &c = tokens_[i].core;
        // "the year 2100"
        if (c.size() == 4 && all_digits(c) && c[0] != '0' && i > 0 && tokens_[i - 1].post.empty() &&
            lower(core(i - 1)) == "year")
            return true;
        // "Smith (2020)": a year in brackets is still a year.
        if (!year_like(c) || (!tokens_[i].pre.empty() && tokens_[i].pre != "(" && tokens_[i].pre != "[")) return false;
        // A cue word before the number settles it, even if a noun follows that could be counted.
        if (i > 0 && tokens_[i - 1].post.empty() && is_year_cue_before(lower(core(i - 1)))) return true;
        // "from 2010 to 2020": the second end of a span of years.
        if (i >= 2 && last_year_token_ == i - 2 && tokens_[i - 1].post.empty() && tokens_[i - 2].post.empty()) {
            // This works because tokens are read from left to right: in "from 2010 to 2020" the
            // first year has been noted at i - 2 by the time the second one is reached.
            const std::string joint = lower(core(i - 1));
            if (joint == "to" || joint == "and" || joint == "or" || joint == "through" || joint == "until" ||
                joint == "till" || joint == "thru")
                return true;
        }
        // "Q3 2025", "H1 2026", "FY2026"
        const std::string_view before = core(i > 0 ? i - 1 : tokens_.size());
        if (before.size() == 2 && (before[0] == 'Q' || before[0] == 'H') && is_digit(before[1])) return true;
        if (tokens_[i].post.empty() && i + 1 < tokens_.size()) {
            const std::string_view after = core(i + 1);
            // A verb in the past tense ("2024 hosted") does not count anything.
            const bool past_tense = after.size() > 4 && after.substr(after.size() - 2) == "ed";
            // A lower-case word after the number is probably what is being counted, so "2024
            // people" is a quantity. Words in the table of things not counted, such endings in
            // "ed" and capitals leave it a year, and so does the end of the text.
            if (all_alpha(after) && !is_upper(after[0]) && !past_tense && !is_non_counted_after(lower(after)))
                return false;
        }
        return true;
    }

    // Everything that starts with a digit or a symbol.
    bool read_numeric(size_t i, size_t &next) {
        // The attempts are ordered from strict shapes to loose ones, and the first that accepts
        // wins. next is put back after each attempt that can move it, so a refused reading cannot
        // make the walk skip tokens.
        const Token &t = tokens_[i];
        const std::string &c = t.core;
        std::string words;
        next = i + 1;

        // Addresses come first because they may contain digits, slashes and dashes that later
        // readings would claim.
        if (read_url_or_email(c, words)) {
            emit(i, words, t.post);
            return true;
        }
        if (read_iso_date_time(c, words) || read_day_month_year(c, words) || read_hex_or_address_with_port(c, words) ||
            read_compact_duration(i, words)) {
            emit(i, words, t.post);
            return true;
        }
        if (read_feet_and_inches(i)) return true;
        // Money comes before times and digit groups, so that the range in "$20-30" is read with
        // its currency.
        if (read_money(i, next)) return true;
        next = i + 1;
        if (read_time(i, next)) return true;
        next = i + 1;
        // Dates are tried before digit groups: "12-24-26" would otherwise be read as a telephone
        // number or a record of wins and losses.
        if (read_numeric_date(c, words) || read_digit_groups(c, words) || read_slash(c, words)) {
            emit(i, words, t.post);
            return true;
        }
        // "(555)123-4567": the bracket opened before the core.
        if (c.size() == 12 && c[3] == ')' && !t.pre.empty() && t.pre.back() == '(' && all_digits(c.substr(0, 3)) &&
            read_digit_groups(c.substr(4), words) && all_digits(c.substr(4, 3)) && c[7] == '-') {
            // emit would write the opening bracket that stands in pre, so the parts are appended
            // one by one without it. The core is "555)123-4567" here: the area code ends at 3 and
            // the rest starts at 4.
            out_ += t.space;
            out_ += t.pre.substr(0, t.pre.size() - 1); // the bracket is read as the pause
            out_ += digit_words(c.substr(0, 3)) + ", " + words + t.post;
            return true;
        }
        // "(555) 123-4567"
        if (c.size() == 3 && all_digits(c) && t.pre == "(" && t.post == ")" && i + 1 < tokens_.size()) {
            // Here the area code is a token of its own and both its brackets are dropped. The next
            // token must be eight characters long, the length of "123-4567".
            std::string rest;
            if (read_digit_groups(core(i + 1), rest) && has_digit(core(i + 1)) && core(i + 1).size() == 8) {
                out_ += t.space;
                out_ += digit_words(c) + ", " + rest;
                out_ += tokens_[i + 1].post;
                next = i + 2;
                return true;
            }
        }
        // "020 7946 0958" and "415 555 2671": groups of digits that make a
        // telephone number, a first group with a leading zero or three groups
        // of 3, 3 and 4 digits.
        // After "call", "dial" and the like, 3 and 4 digits are one too ("call
        // 555 0123").
        if (all_digits(c) && t.post.empty() && i + 1 < tokens_.size() && tokens_[i + 1].pre.empty() &&
            all_digits(core(i + 1)) && core(i + 1).size() >= 2 && core(i + 1).size() <= 4) {
            // A short second group only after an international "00" prefix
            // ("0049 30 1234567"); "007 10 men" is not a number to dial.
            const bool leading_zero = c.size() >= 3 && c.size() <= 5 && c[0] == '0' &&
                                      (core(i + 1).size() >= 3 || starts_with(c, "00"));
            const bool north_american = c.size() == 3 && core(i + 1).size() == 3 && tokens_[i + 1].post.empty() &&
                                        i + 2 < tokens_.size() && tokens_[i + 2].pre.empty() &&
                                        core(i + 2).size() == 4 && all_digits(core(i + 2));
            // Three and four digits without a word such as "call" before them could be two
            // separate numbers, so the cue is required for that shape.
            std::string cue = i > 0 && tokens_[i - 1].post.empty() ? lower(core(i - 1)) : "";
            const bool local = c.size() == 3 && core(i + 1).size() == 4 &&
                               (cue == "call" || cue == "dial" || cue == "phone" || cue == "tel" || cue == "fax" ||
                                cue == "ring" || cue == "text");
            if (leading_zero || north_american || local) {
                words = digit_words(c);
                size_t last = i;
                // The end depends on the shape: up to three more groups after a leading zero, two
                // for 3-3-4 and one for a local number. "020 7946 0958" takes two more and stops
                // early if a token carries punctuation, has an opening mark or is not made of
                // digits.
                const size_t end = leading_zero ? i + 3 : north_american ? i + 2 : i + 1;
                for (size_t k = i + 1; k <= end && k < tokens_.size() && tokens_[last].post.empty() &&
                                       tokens_[k].pre.empty() && all_digits(core(k)) && core(k).size() >= 2 &&
                                       core(k).size() <= (k == i + 1 ? 4u : 8u);
                     ++k) {
                    words += ", " + digit_words(core(k));
                    last = k;
                }
                emit(i, words, tokens_[last].post);
                next = last + 1;
                return true;
            }
        }
        // "+44 20 7946 0958": an international prefix and groups of digits.
        if (c.size() >= 2 && c.size() <= 4 && c[0] == '+' && all_digits(c.substr(1)) && t.post.empty() &&
            i + 1 < tokens_.size() &&
            (all_digits(core(i + 1)) || (tokens_[i + 1].pre == "(" && starts_with(core(i + 1), "0)")))) {
            // The number of groups is not limited, as their count differs between countries. The
            // loop goes on as long as digits follow without punctuation.
            words = "plus " + digit_words(c.substr(1));
            size_t last = i; // the last token read as part of the number
            for (size_t k = i + 1; k < tokens_.size() && tokens_[last].post.empty(); ++k) {
                std::string_view group = core(k);
                // "+44 (0)20 7946 0958": the trunk zero in brackets is not dialled.
                if (tokens_[k].pre == "(" && starts_with(group, "0)")) group.remove_prefix(2);
                else if (!tokens_[k].pre.empty()) break;
                if (!all_digits(group)) break;
                words += ", " + digit_words(group);
                last = k;
            }
            emit(i, words, tokens_[last].post);
            next = last + 1;
            return true;
        }

        std::string_view body = c;
        bool negative = false;
        bool positive = false;
        // The sign counts only before a digit or a stop and is taken off, since parse_number does
        // not accept one.
        if (body.size() > 1 && (body[0] == '-' || body[0] == '+') && (is_digit(body[1]) || body[1] == '.')) {
            (body[0] == '-' ? negative : positive) = true;
            body.remove_prefix(1);
        }
        size_t pos = 0;
        Number n;
        if (!body.empty() && parse_number(body, pos, n)) {
            const std::string_view rest = body.substr(pos);
            // Ordinals: "1st", "22nd", "103rd", "1,000th".
            const std::string suffix = lower(rest);
            // A day with a month after it is tried before the ordinals, or "5th May" would be read
            // as "fifth" and the month left over.
            if (!n.point && !n.grouped && n.whole.size() <= 2 && (rest.empty() || suffix == "st" || suffix == "nd" ||
                                                                   suffix == "rd" || suffix == "th") &&
                !negative && !positive && read_day_month(i, n.whole, next))
                return true;
            // read_day_month may have been tried, so next is set to a single token again for the
            // readings below.
            next = i + 1;
            if (!n.point && (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th")) {
                // Grouped numbers are allowed: the commas are already gone from whole, so
                // "1,000th" is the ordinal of 1000.
                emit(i, ordinal_words(n.whole), t.post);
                return true;
            }
            // "49ers", "76ers": a team named after a number.
            if (!n.point && !n.grouped && rest == "ers" && n.whole.size() <= 2) {
                std::string base = cardinal_words(n.whole);
                // Avoids a double e: "forty nine" takes "rs" and gives "forty niners", while
                // "seventy six" takes "ers".
                base += base.back() == 'e' ? "rs" : "ers";
                emit(i, base, t.post);
                return true;
            }
            // "the 747s": the plural of a model number.
            if (!n.point && !n.grouped && rest == "s" && n.whole.size() == 3 && n.whole.back() != '0' &&
                !negative && !positive) {
                // The last digit must not be zero, because a number such as "100s" means hundreds
                // and is handled next. The pairs match how the model itself is read, with the
                // plural put on the last word.
                emit(i, plural_number_word(paired_words(n.whole)), t.post);
                return true;
            }
            // "100s of people", "1,000s of fans": hundreds, thousands.
            if (!n.point && rest == "s" && n.whole.size() >= 3 && n.whole[0] == '1' &&
                n.whole.find_first_not_of('0', 1) == std::string::npos &&
                (n.grouped || (t.post.empty() && lower(core(i + 1)) == "of"))) {
                // "one hundred" is made plural and then loses its "one", which leaves "hundreds".
                // Without a comma in the number the word "of" has to follow.
                std::string words = plural_number_word(cardinal_words(n.whole));
                if (starts_with(words, "one ")) words = words.substr(4);
                emit(i, words, t.post);
                return true;
            }
            // Decades: "1990s", "80s", "'90s", "1990's".
            if (!n.point && !n.grouped && (suffix == "s" || suffix == "'s") && n.whole.back() == '0' &&
                (n.whole.size() == 2 || n.whole.size() == 4)) {
                // Four digits are read as a year and two as a number, so "1990s" is nineteen
                // nineties and "80s" eighties. The final zero is what makes it a decade.
                const std::string base = n.whole.size() == 4 ? year_words(n.whole) : cardinal_words(n.whole);
                emit(i, plural_number_word(base), t.post);
                return true;
            }
            if (!rest.empty() && !negative && !positive && rest == "%") {
                emit(i, number_words(n) + " percent", t.post);
                return true;
            }
            // A unit is tried before the plain number, because for "5 km" the rest is empty and
            // the unit sits in the next token.
            if (read_unit(i, n, rest, negative, positive, next)) return true;
            next = i + 1;
            if (rest.empty()) return read_plain_number(i, n, negative, positive, next);
        }
        if (c.size() > 1 && c[0] == '\'' && all_digits(c.substr(1)) && c.size() == 3) {
            // A leading apostrophe makes parse_number fail, so these short years get here with the
            // whole core.
            emit(i, cardinal_words(c.substr(1)), t.post); // "'99"
            return true;
        }
        if (c.size() > 2 && c[0] == '\'' && c.back() == 's' && all_digits(c.substr(1, c.size() - 2))) {
            emit(i, plural_number_word(cardinal_words(c.substr(1, c.size() - 2))), t.post); // "'90s"
            return true;
        }
        // "221B Baker St."
        if (in_address(i) && c.size() >= 2 && c.size() <= 5 && is_alpha(c.back()) &&
            all_digits(c.substr(0, c.size() - 1))) {
            // House numbers are read in pairs and the letter is kept apart: "221B" is two twenty
            // one B.
            emit(i, paired_words(c.substr(0, c.size() - 1)) + " " + c.back(), t.post);
            return true;
        }
        return false;
    }

    // "1h30m", "5m30s", "2h 35m": a duration in hours, minutes and seconds
    // written with one-letter units ("35m" after hours is minutes, not meters).
    bool read_compact_duration(size_t i, std::string &words) const {
        // Splits the token into numbers of up to three digits, each with a unit letter after it.
        // "1h30m" gives two parts, one hour and thirty minutes.
        const std::string_view c = tokens_[i].core;
        const std::string_view before = i > 0 && tokens_[i - 1].post.empty() ? core(i - 1) : "";
        const bool after_hours = before.size() >= 2 && before.back() == 'h' &&
                                 all_digits(before.substr(0, before.size() - 1));
        std::vector<std::string> parts;
        size_t k = 0;
        char previous_unit = 0;
        while (k < c.size()) {
            size_t e = k;
            while (e < c.size() && is_digit(c[e])) ++e;
            if (e == k || e - k > 3 || e >= c.size()) return false;
            const char unit = c[e];
            const int order = unit == 'h' ? 0 : unit == 'm' ? 1 : unit == 's' ? 2 : -1;
            // The units must come in the order h, m, s and each at most once, which the growing
            // order numbers ensure; "30m1h" is refused.
            const int previous_order = previous_unit == 'h' ? 0 : previous_unit == 'm' ? 1 : previous_unit ? 2 : -1;
            if (order < 0 || order <= previous_order) return false;
            const std::string_view amount = c.substr(k, e - k);
            const bool one = small_int(amount) == 1;
            parts.push_back(cardinal_words(amount) + " " +
                            (unit == 'h' ? (one ? "hour" : "hours") : unit == 'm' ? (one ? "minute" : "minutes")
                                                                     : (one ? "second" : "seconds")));
            previous_unit = unit;
            k = e + 1;
        }
        // One part alone is a duration only after hours ("2h 35m"); "5m" and
        // "30s" are left to the units.
        if (parts.size() < 2 && !(after_hours && previous_unit == 'm')) return false;
        words.clear();
        for (size_t p = 0; p < parts.size(); ++p) words += (p ? " " : "") + parts[p];
        return true;
    }

    // "24-Dec-2026", "5-Jan-26": a day, a month's name and a year.
    static bool read_day_month_year(std::string_view c, std::string &words) {
        const size_t first = c.find('-');
        // The first result is passed on when there is no dash at all, since adding 1 to npos would
        // start the search at 0 again.
        const size_t second = first == std::string_view::npos ? first : c.find('-', first + 1);
        if (second == std::string_view::npos) return false;
        const std::string_view day = c.substr(0, first);
        const std::string_view month = c.substr(first + 1, second - first - 1);
        const std::string_view year = c.substr(second + 1);
        const int m = month_number(month);
        // The month has to be letters and the rest digits, so purely numeric dates are left to
        // read_numeric_date. The year has two or four digits.
        if (!m || !all_alpha(month) || !all_digits(day) || day.size() > 2 || !valid_day(m, small_int(day)) ||
            !all_digits(year) || (year.size() != 2 && year.size() != 4))
            return false;
        words = "the " + ordinal_words(day) + " of " + month_name(m) + " " +
                (year.size() == 2 && year[0] == '0' ? "oh " + cardinal_words(year.substr(1)) : year_words(year));
        return true;
    }

    // "2026-01-05T10:30:00Z": the date, then the time of day, then "U T C"
    // for a Z.
    bool read_iso_date_time(std::string_view c, std::string &words) {
        // 16 is the length of "2026-01-05T10:30", and this test comes first so that the fixed
        // positions after it exist.
        if (c.size() < 16 || c[10] != 'T' || c[4] != '-' || c[13] != ':') return false;
        std::string date;
        if (!read_numeric_date(c.substr(0, 10), date)) return false;
        std::string_view time = c.substr(11);
        std::string zone;
        if (!time.empty() && time.back() == 'Z') zone = " U T C", time.remove_suffix(1);
        // The time is now "10:30" or "10:30:00". A numeric offset from UTC makes it longer, and
        // then the token is refused.
        if (time.size() != 5 && time.size() != 8) return false;
        std::string clock;
        bool dotted = false;
        // Only hours and minutes are passed on. With the seconds, clock_words would take the time
        // for a duration; they are added by hand below, and "00" is not spoken.
        if (!clock_words(time.substr(0, 5), "", clock, dotted)) return false;
        if (time.size() == 8) {
            if (time[5] != ':' || !all_digits(time.substr(6)) || small_int(time.substr(6)) > 59) return false;
            const std::string_view seconds = time.substr(6);
            if (seconds != "00")
                clock += " and " + cardinal_words(seconds) + (seconds == "01" ? " second" : " seconds");
        }
        words = date + ", " + clock + zone;
        return true;
    }

    // "0x1F" -> "zero x one F"; "127.0.0.1:8080" -> the address, "colon" and
    // the port digit by digit.
    bool read_hex_or_address_with_port(std::string_view c, std::string &words) {
        if (c.size() > 2 && c[0] == '0' && (c[1] == 'x' || c[1] == 'X') &&
            c.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos) {
            Words w;
            w.word("zero x");
            // Digits and letters are given one by one, so that letters are not run together into a
            // word.
            for (size_t k = 2; k < c.size(); ++k)
                w.word(is_digit(c[k]) ? digit_words(c.substr(k, 1)) : std::string(1, c[k]));
            words = w.str();
            return true;
        }
        // "127.0.0.1:8080" and "192.168.1.0/24" (a network and its prefix length).
        const size_t colon = c.find_last_of(":/");
        // The number after the colon has at most five digits, after a slash at most two, and
        // exactly three stops must come before it. A clock time such as "10:30" has none and is
        // refused.
        if (colon == std::string_view::npos || colon + 1 >= c.size() || c.size() - colon > 6 ||
            !all_digits(c.substr(colon + 1)) || std::count(c.begin(), c.begin() + colon, '.') != 3 ||
            (c[colon] == '/' && c.size() - colon > 3))
            return false;
        std::string address;
        if (!read_digit_groups(c.substr(0, colon), address)) return false;
        if (c[colon] == '/') words = address + " slash " + cardinal_words(c.substr(colon + 1));
        else words = address + " colon " + digit_words(c.substr(colon + 1));
        return true;
    }

    // 5'6" and 3/8": a double quote straight after a number that opened no
    // quotation is the inch mark, an apostrophe between numbers the foot.
    bool read_feet_and_inches(size_t i) {
        const Token &t = tokens_[i];
        const std::string &c = t.core;
        // If the quote was opened in the same token, the closing one is a quotation mark and not
        // the inch sign.
        if (t.post.empty() || t.post[0] != '"' || t.pre.find('"') != std::string::npos) return false;
        std::string words;
        const size_t foot = c.find('\'');
        if (foot != std::string::npos) {
            const std::string_view feet = std::string_view(c).substr(0, foot);
            const std::string_view inches = std::string_view(c).substr(foot + 1);
            // In 5'6" the closing quote is in post, so the core is 5'6 and both sides are digits.
            // An empty side fails the digit test.
            if (!all_digits(feet) || !all_digits(inches) || feet.size() > 3 || inches.size() > 2) return false;
            words = cardinal_words(feet) + (feet == "1" ? " foot " : " feet ") + cardinal_words(inches) +
                    (inches == "1" ? " inch" : " inches");
        } else {
            Number n;
            // "a 65\" TV": after "a" the size describes the thing, in the singular.
            const bool adjective = i > 0 && tokens_[i - 1].post.empty() &&
                                   (lower(core(i - 1)) == "a" || lower(core(i - 1)) == "an") && t.post.size() == 1 &&
                                   i + 1 < tokens_.size() && all_alpha(core(i + 1));
            if (parse_whole_number(c, n)) words = number_words(n) + (is_one(n) || adjective ? " inch" : " inches");
            else if (const size_t slash = c.find('/'); slash != std::string::npos && slash > 0 &&
                     all_digits(std::string_view(c).substr(0, slash)) && all_digits(std::string_view(c).substr(slash + 1)))
                words = fraction_words(std::string_view(c).substr(0, slash), std::string_view(c).substr(slash + 1)) +
                        " inch"; // "3/16\"" is a fraction even where it could be a date
            else return false;
        }
        // The first character of post was read as "inch" and goes; what follows it stays as
        // punctuation.
        emit(i, words, t.post.substr(1));
        return true;
    }

    // A number that names rather than counts, read digit by digit: after
    // "code", "PIN", "ZIP", "extension", "account", "card ending in", ...
    // ("the code is 0042" too), and five digits or more after "number" or
    // "No.".
    bool is_code_number(size_t i) const {
        static const char *const kCodeWords[] = {"code",    "pin",      "zip",    "passcode", "otp",
                                                 "ext",     "extension", "account", "acct",    "card",
                                                 "routing", "tracking", "confirmation", "serial", "pins"};
        auto code_word = [&](size_t k) {
            // Lowered first, so that "PIN", "Pin" and "pin" all match.
            const std::string w = lower(core(k));
            for (const char *c : kCodeWords)
                if (w == c) return true;
            return false;
        };
        if (i == 0 || !tokens_[i].pre.empty()) return false;
        const std::string before = lower(core(i - 1));
        // A stop or a colon may stand between the word and the number, as in "ext. 204" or "PIN:
        // 4821".
        const bool joined = tokens_[i - 1].post.empty() || tokens_[i - 1].post == "." || tokens_[i - 1].post == ":";
        if (!joined) return false;
        if (code_word(i - 1)) return true;
        // Looks two words back for "the code is 0042" and "card ending in 1234". "in" counts only
        // after "ending", because a number after a plain "in" is usually a year or an amount.
        if (i >= 2 && tokens_[i - 2].post.empty() && (before == "is" || before == "was" || before == "in")) {
            const std::string two_before = lower(core(i - 2));
            const bool code_is = before != "in" && (two_before == "code" || two_before == "pin" ||
                                                   two_before == "passcode" || two_before == "otp");
            if (code_is || (before == "in" && two_before == "ending")) return true;
        }
        // After "number" or "no" a short number is still a quantity or a rank, so five characters
        // are required.
        return (before == "number" || before == "no") && tokens_[i].core.size() >= 5;
    }

    // A number after a maker or a route that people read in pairs ("Boeing
    // 737" -> "seven thirty seven", "Highway 101" -> "one oh one").
    bool is_model_number(size_t i) const {
        // "a 404 error", "HTTP 503": status codes.
        if (tokens_[i].core.size() == 3 && tokens_[i].post.empty()) {
            // A status code is recognised by the word after it, so this comes before the tests
            // that need a previous token.
            const std::string after = lower(core(i + 1));
            if (after == "error" || after == "errors" || after == "page") return true;
        }
        if (i == 0 || !tokens_[i - 1].post.empty()) return false;
        if (core(i - 1) == "HTTP" || core(i - 1) == "Error" || core(i - 1) == "error" || core(i - 1) == "status")
            return tokens_[i].core.size() == 3;
        // "RTX 4090", "GTX 1080": a product line in capitals and its number.
        const std::string_view line = core(i - 1);
        // Two to five capitals before the number name a product line. Currency codes have the same
        // shape and are excluded by the lookup.
        if (line.size() >= 2 && line.size() <= 5 &&
            line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos && !currency_by_code(line))
            return true;
        static const char *const kMakers[] = {"Boeing", "Airbus",  "Cessna",  "Embraer", "Gulfstream", "Xbox",
                                              "Porsche", "Peugeot", "Nokia",  "Flight",  "flight",     "Highway",
                                              "highway", "Route",   "route",  "Interstate", "Bus",     "bus",
                                              "Train",  "train",   "Lockheed", "Douglas"};
        std::string_view before = core(i - 1);
        // "Flight UA 237": an airline's code between.
        if (before.size() == 2 && is_upper(before[0]) && is_upper(before[1]) && i >= 2 &&
            tokens_[i - 2].post.empty() && (core(i - 2) == "Flight" || core(i - 2) == "flight"))
            return true;
        for (const char *m : kMakers)
            if (before == m) return true;
        return false;
    }

    // The last resort for a bare number, which it accepts in any case. The order decides overlaps:
    // "PIN 2024" is a code before it can be a year. plain leaves out signs, points and thousands
    // commas, because such a number states a quantity.
    bool read_plain_number(size_t i, const Number &n, bool negative, bool positive, size_t &next) {
        const Token &t = tokens_[i];
        std::string words;
        const bool plain = !n.point && !n.grouped && !negative && !positive;
        if (plain && n.whole.size() >= 2 && is_code_number(i)) {
            words = digit_words(n.whole); // "PIN 4821", "ZIP code 90210"
        } else if (plain && in_address(i) && n.whole.size() <= 5) {
            words = paired_words(n.whole);
        } else if (plain && n.whole.size() == 4 && t.post.empty() && lower(core(i + 1)) == "hours" &&
                   small_int(n.whole.substr(0, 2)) <= 23 && small_int(n.whole.substr(2)) <= 59) {
            // "0630 hours" -> "oh six thirty hours", "1400 hours" -> "fourteen hundred hours"
            const std::string_view hh = std::string_view(n.whole).substr(0, 2);
            const std::string_view mm = std::string_view(n.whole).substr(2);
            // Hours below ten are read with "oh", midnight's "00" as "zero". "0630" gives "oh six"
            // and "thirty", "1400" gives "fourteen" and " hundred".
            words = hh[0] == '0' ? (hh == "00" ? "zero" : "oh " + cardinal_words(hh)) : cardinal_words(hh);
            words += mm == "00" ? " hundred" : mm[0] == '0' ? " oh " + cardinal_words(mm) : " " + cardinal_words(mm);
        } else if (plain && n.whole.size() >= 3 && n.whole.size() <= 4 && n.whole[0] != '0' && is_model_number(i)) {
            words = paired_words(n.whole); // "Boeing 737", "Flight 1549"
        } else if (plain && n.whole.size() == 3 && n.whole[1] == '1' && n.whole[2] == '1' && n.whole[0] != '1') {
            // Numbers ending in two ones, such as "911", are read digit by digit; "111" is not one
            // of them.
            words = digit_words(n.whole); // "911", "411"
        } else if (plain && reads_as_year(i)) {
            words = year_words(n.whole);
            // Remembered so that the second year of a span is recognised two tokens later.
            last_year_token_ = i;
        } else if (plain && n.whole.size() == 5 && i > 0 && core(i - 1).size() == 2 && is_upper(core(i - 1)[0]) &&
                   is_upper(core(i - 1)[1])) {
            words = digit_words(n.whole); // a ZIP code after a state
        } else {
            words = number_words(n);
            if (negative) words = "minus " + words;
            if (positive) words = "plus " + words;
        }
        // "2 1/2": a whole number and a fraction.
        if (plain && t.post.empty() && i + 1 < tokens_.size() && tokens_[i + 1].pre.empty()) {
            const std::string_view f = core(i + 1);
            const size_t slash = f.find('/');
            if (slash != std::string_view::npos && all_digits(f.substr(0, slash)) && all_digits(f.substr(slash + 1)) &&
                f.size() <= 7) {
                // The fraction must be a proper one with a numerator above zero. For "2 1/2" the
                // words chosen above are replaced by "two and one half", and both tokens are used
                // up. "2 3/2" stays two separate numbers.
                const int a = small_int(f.substr(0, slash)), b = small_int(f.substr(slash + 1));
                if (a > 0 && b > a) {
                    words = cardinal_words(n.whole) + " and " + fraction_words(f.substr(0, slash), f.substr(slash + 1));
                    // A unit may follow the fraction: "2 1/2 cups" needs nothing more.
                    emit(i, words, tokens_[i + 1].post);
                    next = i + 2;
                    return true;
                }
            }
        }
        emit(i, words, t.post);
        next = i + 1;
        return true;
    }

    // ---- URLs and e-mail addresses ---------------------------------------

    static bool looks_like_url(std::string_view written) {
        // lowered has to be a named string, because c and host are views into it.
        const std::string lowered = lower(written);
        const std::string_view c = lowered;
        if (starts_with(c, "http://") || starts_with(c, "https://") || starts_with(c, "www.") ||
            starts_with(c, "ftp://"))
            return true;
        static const char *const kDomains[] = {".com", ".org", ".net", ".edu", ".gov", ".io", ".co", ".uk",
                                               ".us",  ".ai",  ".dev", ".app", ".info", ".biz", ".ca", ".de",
                                               ".fr",  ".au",  ".jp",  ".ly",  ".me",  ".tv", ".eu", ".in"};
        const size_t slash = c.find('/');
        // Only the part before the first slash is compared, so a path that happens to end like a
        // domain does not count. Without a slash this is the whole text.
        const std::string_view host = c.substr(0, slash);
        for (const char *d : kDomains) {
            const size_t n = std::strlen(d);
            // The letter required before the domain keeps figures such as "3.in" from being read
            // as addresses. The size test comes first and guarantees that there is such a
            // character.
            if (host.size() > n && host.substr(host.size() - n) == d && is_alpha(host[host.size() - n - 1]))
                return true;
        }
        return false;
    }

    // A file or package name: words joined by inner stops, the last a short
    // lower-case one ("config.yaml", "Node.js"), each at least two letters
    // long (so that "e.g" and "Ph.D" stay abbreviations).
    static bool is_dotted_name(std::string_view c) {
        if (c.find('.') == std::string_view::npos) return false;
        size_t start = 0;
        std::string_view part;
        // The condition includes the end, so a part after a final stop would be checked too; it is
        // empty and fails. "config.yaml" has the parts "config" and "yaml".
        while (start <= c.size()) {
            size_t stop = c.find('.', start);
            if (stop == std::string_view::npos) stop = c.size();
            part = c.substr(start, stop - start);
            if (part.size() < 2) return false;
            for (char ch : part)
                if (!is_alpha(ch) && !is_digit(ch) && ch != '_' && ch != '-') return false;
            start = stop + 1;
        }
        // part is the last one here. It must start with a letter, which keeps decimals such as
        // "12.50" out, and be in lower case.
        if (part.size() > 4 || !is_alpha(part[0])) return false;
        for (char ch : part)
            if (is_upper(ch)) return false;
        return true;
    }

    static bool read_url_or_email(std::string_view c, std::string &words) {
        const size_t at = c.find('@');
        // An "@" that is not first, a stop somewhere after it, a letter at the end and no second
        // "@". A handle such as "@name" fails because its "@" is at 0.
        const bool email = at != std::string_view::npos && at > 0 && c.find('.', at) != std::string_view::npos &&
                           is_alpha(c.back()) && c.find('@', at + 1) == std::string_view::npos;
        if (!email && !looks_like_url(c)) return false;
        Words w;
        size_t k = 0;
        const std::string head = lower(c.substr(0, 12));
        const std::string_view scheme = head;
        if (starts_with(scheme, "https://")) w.word("h t t p s colon slash slash"), k = 8;
        else if (starts_with(scheme, "http://")) w.word("h t t p colon slash slash"), k = 7;
        else if (starts_with(scheme, "ftp://")) w.word("f t p colon slash slash"), k = 6;
        if (scheme.substr(k, 4) == "www.") w.word("w w w"), w.word("dot"), k += 4;
        while (k < c.size()) {
            const char ch = c[k];
            // Runs of letters stay words, digits are read singly and any other character is named.
            // Each branch moves k, so the loop ends.
            if (is_alpha(ch)) {
                size_t e = k;
                while (e < c.size() && is_alpha(c[e])) ++e;
                w.word(c.substr(k, e - k));
                k = e;
            } else if (is_digit(ch)) {
                size_t e = k;
                while (e < c.size() && is_digit(c[e])) ++e;
                w.word(digit_words(c.substr(k, e - k)));
                k = e;
            } else {
                w.word(symbol_name(ch, true));
                ++k;
            }
        }
        words = w.str();
        return true;
    }

    // ---- everything else: serials, math, symbols -------------------------

    static const char *symbol_name(char ch, bool in_address) {
        // An empty name tells Words::word to add nothing, so such a character just separates its
        // neighbours. in_address changes the stop alone.
        switch (ch) {
        case '.': return in_address ? "dot" : "point";
        case '@': return "at";
        case '/': return "slash";
        case '-': return "dash";
        case '_': return "underscore";
        case ':': return "colon";
        case '?': return "question mark";
        case '=': return "equals";
        case '&': return "and";
        case '#': return "hash";
        case '%': return "percent";
        case '~': return "tilde";
        case '+': return "plus";
        case '*': return "star";
        case '\\': return "backslash";
        case '^': return "caret";
        case '<': return "less than";
        case '>': return "greater than";
        case '$': return "dollars";
        case '!': return "exclamation mark";
        case ',': return "comma";
        case '\'': return "";
        case '|': return "bar";
        case kDegreeMark: return "degrees";
        case kMicroMark: return "micro";
        default: return "";
        }
    }

    static std::string read_generic(std::string_view c) {
        Words w;
        // Letters in the token other than a scale after a degree sign
        // ("10-20°C" is a range, "1-800-FLOWERS" a name).
        bool letters_seen = false;
        // In "10-20°C" the scan breaks off at the degree mark because one character follows it, so
        // the C is not counted and the dash can mean "to". In "1-800-FLOWERS" letters are found,
        // and its dashes become spaces.
        for (size_t k = 0; k < c.size(); ++k) {
            if (c[k] == kDegreeMark && k + 2 == c.size()) break;
            letters_seen = letters_seen || is_alpha(c[k]);
        }
        const bool math = c.find('=') != std::string_view::npos || c.find('+') != std::string_view::npos ||
                          c.find('*') != std::string_view::npos || c.find('^') != std::string_view::npos ||
                          c.find('<') != std::string_view::npos || c.find('>') != std::string_view::npos;
        // This is what tells a sign from an operator: a dash after an operand can be "minus" or
        // "to" between two values, a dash without one is the sign of the next number.
        bool operand_before = false; // a number or a letter just ended
        bool money_before = false;   // an amount of dollars was read
        size_t k = 0;
        while (k < c.size()) {
            const char ch = c[k];
            if (is_alpha(ch)) {
                size_t e = k;
                // An apostrophe or hyphen stays in the run if a letter follows, so "rock-n-roll"
                // is one word. Before a digit the run ends, and the dash is judged further down.
                while (e < c.size() && (is_alpha(c[e]) || (c[e] == '\'' && e + 1 < c.size() && is_alpha(c[e + 1])) ||
                                        (c[e] == '-' && e + 1 < c.size() && is_alpha(c[e + 1]) && e > k)))
                    ++e;
                std::string_view run = c.substr(k, e - k);
                // "v" means "version" only at the start of the token and right before a digit.
                if (run == "v" && e < c.size() && is_digit(c[e]) && k == 0) w.word("version");
                else if (run == "x" && operand_before && k > 0 && is_digit(c[k - 1]) && e < c.size() && is_digit(c[e]))
                    w.word(math ? "times" : "by"); // "3x4", "1920x1080"
                else w.word(run);
                k = e;
                operand_before = true;
                continue;
            }
            // A point starts a number only if no operand has just ended; in "H.264" it is a
            // separator and is read as "dot" below.
            if (is_digit(ch) || (ch == '.' && k + 1 < c.size() && is_digit(c[k + 1]) && !operand_before)) {
                Number n;
                size_t e = k;
                // Cannot fail here: the text at k starts with a digit, or with a point and a
                // digit. e ends up just past the number.
                parse_number(c, e, n);
                const std::string suffix = lower(c.substr(e, 2));
                const bool ordinal = !n.point && !n.whole.empty() && (suffix == "st" || suffix == "nd" ||
                                                                       suffix == "rd" || suffix == "th") &&
                                     (e + 2 >= c.size() || !is_alpha(c[e + 2]));
                const bool decade = !n.point && !n.grouped && e < c.size() && c[e] == 's' &&
                                    (e + 1 == c.size() || !is_alpha(c[e + 1])) && n.whole.back() == '0' &&
                                    (n.whole.size() == 2 || n.whole.size() == 4);
                // "1.2e-3", "6.02E23": scientific notation.
                size_t exponent = e + 1;
                // An optional sign and one to three digits make an exponent. If the number ends
                // the token, exponent lies past the end, and the size tests keep it from being
                // used.
                if (exponent < c.size() && (c[exponent] == '-' || c[exponent] == '+')) ++exponent;
                size_t exponent_end = exponent;
                while (exponent_end < c.size() && is_digit(c[exponent_end])) ++exponent_end;
                const bool scientific = e < c.size() && (c[e] == 'e' || c[e] == 'E') && exponent_end > exponent &&
                                        exponent_end - exponent <= 3 && (k == 0 || !is_alpha(c[k - 1])) &&
                                        (exponent_end == c.size() || !is_alpha(c[exponent_end]));
                // "A380s", "F-16s": the plural of a name with a number.
                if (letters_seen && !n.point && !n.grouped && e + 1 == c.size() && c[e] == 's' && k > 0 &&
                    is_alpha(c[0])) {
                    // The plural s itself sets letters_seen, so the first character is tested as
                    // well: "A380s" qualifies, "380s" does not.
                    w.word(plural_number_word(serial_digit_words(n.whole)));
                    k = c.size();
                    operand_before = true;
                    continue;
                }
                // "4x400m": a unit at the end of a token after its number.
                UnitNames unit;
                const std::string_view unit_rest = c.substr(e);
                if (!n.grouped && e < c.size() && is_alpha(c[e]) && k > 0 && unit_rest.size() <= 4 &&
                    unit_by_symbol(unit_rest, true, unit) && unit_rest != "x") {
                    // k above 0 means that the number is not the first thing in the token; a
                    // number at the start was offered to read_unit before. In "4x400m" the 400
                    // takes the unit and the token is finished.
                    w.word(number_words(n));
                    w.word(is_one(n) ? unit.singular : unit.plural);
                    k = c.size();
                    operand_before = true;
                    continue;
                }
                if (scientific) {
                    // "6.02E23" is six point zero two, times ten to the power of, twenty three.
                    w.word(number_words(n));
                    w.word("times ten to the power of");
                    if (c[e + 1] == '-') w.word("minus");
                    w.word(cardinal_words(c.substr(exponent, exponent_end - exponent)));
                    k = exponent_end;
                    operand_before = true;
                    continue;
                }
                if (ordinal) {
                    w.word(ordinal_words(n.whole)); // "3rd-party"
                    e += 2;
                } else if (decade) {
                    // "mid-1990s"
                    w.word(plural_number_word(n.whole.size() == 4 ? year_words(n.whole) : cardinal_words(n.whole)));
                    ++e;
                } else if (letters_seen && !math && !n.point && !n.grouped) {
                    // A number inside a name is read as a serial, but in a formula or with a point
                    // or thousands commas it keeps its value.
                    w.word(serial_digit_words(n.whole));
                } else {
                    w.word(number_words(n));
                }
                k = e;
                operand_before = true;
                continue;
            }
            if (ch == '$' && k + 1 < c.size() && is_digit(c[k + 1])) {
                Number n;
                size_t e = k + 1;
                // Parsing starts behind the sign. money_before is noted for a dash that may
                // follow, so that "$5-$10" can be read as a range.
                parse_number(c, e, n);
                w.word(number_words(n));
                w.word(is_one(n) ? "dollar" : "dollars");
                k = e;
                operand_before = true;
                money_before = true;
                continue;
            }
            if (ch == kCurrencyMark && k + 3 < c.size()) {
                if (const CurrencyNames *cur = currency_by_code(c.substr(k + 1, 3))) w.word(cur->plural);
                // The mark and its three letters are skipped together, even if the code is unknown
                // and nothing is said.
                k += 4;
                operand_before = false;
                continue;
            }
            if (ch == kDegreeMark) {
                w.word("degrees");
                // The letter after the mark is a scale only if no further letter follows; it is
                // then skipped together with the mark.
                if (k + 1 < c.size() && (c[k + 1] == 'C' || c[k + 1] == 'F') &&
                    (k + 2 >= c.size() || !is_alpha(c[k + 2]))) {
                    w.word(c[k + 1] == 'C' ? "Celsius" : "Fahrenheit");
                    ++k;
                }
                ++k;
                continue;
            }
            if (ch == '^') {
                // The 2 or 3 must stand alone: "x^2" is squared, but "x^23" is to the power of
                // twenty three.
                const bool square = k + 1 < c.size() && c[k + 1] == '2' && (k + 2 >= c.size() || !is_digit(c[k + 2]));
                const bool cube = k + 1 < c.size() && c[k + 1] == '3' && (k + 2 >= c.size() || !is_digit(c[k + 2]));
                if (square || cube) {
                    w.word(square ? "squared" : "cubed");
                    k += 2;
                } else {
                    w.word("to the power of");
                    ++k;
                }
                // With no operand pending, the dash in "10^-3" is read as the sign of the
                // exponent, "minus three".
                operand_before = false;
                continue;
            }
            if (ch == '-') {
                const bool digit_after = k + 1 < c.size() && (is_digit(c[k + 1]) || c[k + 1] == '$');
                // This test has to come first. The percent sign has cleared operand_before, so the
                // dash in "5%-6%" would otherwise become "minus".
                if (digit_after && k > 0 && c[k - 1] == '%') w.word("to"); // "5%-6%"
                else if (!operand_before && digit_after) w.word("minus");
                else if (operand_before && math) w.word("minus");
                else if (operand_before && digit_after && k > 0 && is_digit(c[k - 1]) && !letters_seen) w.word("to");
                else if (operand_before && digit_after && !math && money_before) w.word("to"); // "$5-$10"
                // between a name and its number ("B-52"): a space
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == '#' && k == 1 && c.size() == 2 && c[0] >= 'A' && c[0] <= 'G') {
                w.word("sharp"); // "C#", "F#"
                ++k;
                continue;
            }
            if (ch == '#') {
                // "#1" and "#A12345" are numbers, "#tbt" a hashtag.
                const bool serial = k + 1 < c.size() && (is_digit(c[k + 1]) || (is_alpha(c[k + 1]) && has_digit(c.substr(k))));
                // A letter after the hash needs a digit somewhere behind it to make a number:
                // "#A12345" does, "#tbt" does not.
                w.word(serial ? "number" : "hashtag");
                ++k;
                operand_before = false;
                // "#4500012345", "#12-3456": a long or dashed number names
                // something and is read digit by digit, in its groups.
                size_t end = k;
                // Collects digits and the dashes between them; a dash at the end is left out. A
                // short number without a dash, such as "#1", is not handled here and is read by
                // the main loop on its next turn.
                while (end < c.size() && (is_digit(c[end]) || (c[end] == '-' && end > k && end + 1 < c.size() &&
                                                               is_digit(c[end + 1]))))
                    ++end;
                const std::string_view id = c.substr(k, end - k);
                if (serial && (end == c.size() || !is_alpha(c[end])) &&
                    (id.find('-') != std::string_view::npos || id.size() >= 5)) {
                    size_t start = k;
                    // m runs up to end itself so that the last group is closed like the others.
                    // "#12-3456" gives "one two", then a comma because a group came before, and
                    // "three four five six".
                    for (size_t m = k; m <= end; ++m) {
                        if (m < end && c[m] != '-') continue;
                        if (start > k) w.punct(',');
                        w.word(digit_words(c.substr(start, m - start)));
                        start = m + 1;
                    }
                    k = end;
                    operand_before = true;
                }
                continue;
            }
            if (ch == '~') {
                w.word(k + 1 < c.size() && (is_digit(c[k + 1]) || c[k + 1] == '$') ? "about" : "tilde");
                ++k;
                continue;
            }
            if (ch == '*') {
                // Between two operands the star is a product. Elsewhere, as in "*word*", it is
                // emphasis and nothing is said.
                if (operand_before && k + 1 < c.size() && (is_digit(c[k + 1]) || is_alpha(c[k + 1]))) w.word("times");
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == '/' && !has_digit(c)) {
                // punct leaves exactly one space, and word adds none after it, so "and/or" becomes
                // "and or".
                w.punct(' '); // "and/or"
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == '/') {
                // "over" needs a digit on both sides; otherwise the slash is named.
                w.word(operand_before && k + 1 < c.size() && is_digit(c[k + 1]) && k > 0 && is_digit(c[k - 1])
                           ? "over"
                           : "slash");
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == ':' && k > 0 && is_digit(c[k - 1]) && k + 1 < c.size() && is_digit(c[k + 1])) {
                w.word("to"); // a ratio or score: "3:2"
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == '<' || ch == '>') {
                const bool or_equal = k + 1 < c.size() && c[k + 1] == '=';
                w.word(ch == '<' ? "less than" : "greater than");
                // The equals sign is used up here, or it would be read again as "equals".
                if (or_equal) w.word("or equal to"), ++k;
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == '.' && k > 0 && k + 2 < c.size() && c[k + 1] == '.' && is_digit(c[k - 1]) && is_digit(c[k + 2])) {
                w.word("to"); // "5..10"
                // Both stops are skipped at once, as the second one would otherwise start a number
                // with the digit after it.
                k += 2;
                operand_before = false;
                continue;
            }
            if (ch == '.' && k > 0 && k + 1 < c.size() && (is_alpha(c[k - 1]) || is_digit(c[k - 1])) &&
                (is_alpha(c[k + 1]) || is_digit(c[k + 1]))) {
                // Inside a name or a version ("v2.3.0-beta.1", "H.264"): not a
                // sentence end.
                w.word(is_digit(c[k - 1]) && is_digit(c[k + 1]) ? "point" : "dot");
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == ',' || ch == ';' || ch == ':' || ch == '!' || ch == '?' || ch == '.') {
                // A comma between numbers ("1,2,3") keeps the pause.
                w.punct(ch);
                ++k;
                operand_before = false;
                continue;
            }
            if (std::strchr("&@=+%_\\|$", ch) && ch) {
                w.word(symbol_name(ch, false));
                ++k;
                operand_before = false;
                continue;
            }
            if (ch == kMicroMark) {
                w.word("micro");
                ++k;
                continue;
            }
            // "COVID-19's": the possessive stays on the number's word.
            if (ch == '\'' && k > 0 && is_digit(c[k - 1]) && k + 1 < c.size() && c[k + 1] == 's' &&
                (k + 2 == c.size() || !is_alpha(c[k + 2]))) {
                // punct puts both characters directly on the last word, without the space that
                // word would add.
                w.punct('\'');
                w.punct('s');
                k += 2;
                continue;
            }
            // quotes, brackets and anything else: a separation only
            ++k;
            operand_before = false;
            // One space at most, and none at the start, so a run of such characters leaves a
            // single gap.
            if (!w.empty() && w.str().back() != ' ') w.punct(' ');
        }
        // The gaps may leave a space at the end, which would separate the last word from the
        // punctuation in post.
        std::string out = w.str();
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }

    std::vector<Token> tokens_;
    // The start value cannot equal i - 2 for any token, so it stands for no year yet.
    size_t last_year_token_ = size_t(-1); // the last number read as a year
    std::string tail_;
    std::string out_;
    size_t size_hint_ = 0;
};

} // namespace

std::string normalize_text(std::string_view text) {
    // Must come first: the tokenizer and all the readings work on single bytes and know the
    // degree, micro and currency signs only as the marks used in folded text.
    const std::string ascii = fold_to_ascii(text);
    return Normalizer(ascii).run();
}

} // namespace sable

// The caller owns the returned string, which comes from malloc and is released with free. Every
// failure gives null and one line on stderr. The catch clauses keep C++ exceptions from leaving
// through a C interface.
extern "C" char *sable_normalize_text(const char *text) {
    if (!text) {
        std::fprintf(stderr, "[sable] ERROR: sable_normalize_text: text is null\n");
        return nullptr;
    }
    try {
        const std::string words = sable::normalize_text(text);
        // One more byte for the terminating NUL, which the memcpy below copies along.
        char *out = static_cast<char *>(std::malloc(words.size() + 1));
        if (!out) {
            std::fprintf(stderr, "[sable] ERROR: sable_normalize_text: out of memory\n");
            return nullptr;
        }
        std::memcpy(out, words.c_str(), words.size() + 1);
        return out;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "[sable] ERROR: sable_normalize_text: out of memory\n");
    } catch (...) {
        std::fprintf(stderr, "[sable] ERROR: sable_normalize_text: normalisation failed\n");
    }
    return nullptr;
}
