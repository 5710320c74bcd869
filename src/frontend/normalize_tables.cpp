/*
 * Answers the normaliser's vocabulary questions: which words a currency code, unit symbol,
 * abbreviation, month, weekday, street ending or number scale stands for, and whether a
 * neighbouring word changes how a number or numeral is read. The lookups scan short constant
 * tables from the top and take the first match, so row order counts wherever two rows could fit.
 * Most results point into those tables or at literals and stay valid for the whole run; only units
 * are assembled into new strings. Month and weekday lookups fold case, while the others compare
 * the word exactly as given, including any full stop. None of them looks at context, so a caller
 * has to settle words with two meanings before or after asking.
 */
#include "frontend/normalize_tables.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

namespace sable {

namespace {

// Folds byte by byte, which is enough for the ASCII keys compared here. Only the month and weekday
// lookups use it; the other lookups rely on the case they are given.
std::string lower(std::string_view word) {
    std::string out(word);
    // The cast matters: std::tolower is undefined for negative values other than EOF, and a byte
    // of a UTF-8 sequence is negative where char is signed.
    for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Exact, case-sensitive membership by linear scan. The predicates below differ in the case their
// lists are written in, so each one fixes whether its caller must lower the word first.
bool in_list(std::string_view word, std::initializer_list<const char *> list) {
    for (const char *entry : list)
        if (word == entry) return true;
    return false;
}

// The last two names are null in rows such as JPY, where no smaller unit is given, so code that
// reads an amount after the decimal point has to test them before use.
struct CurrencyEntry {
    const char *code;
    CurrencyNames names;
};

// Keys are codes, not signs, so a sign has to be turned into a code before the lookup. CNT is the
// row whose main unit is itself the cent, which lets an amount in cents go through the same path
// as other money. CNY and RMB are two keys for the same names.
const CurrencyEntry kCurrencies[] = {
    {"USD", {"dollar", "dollars", "cent", "cents"}},
    {"CNT", {"cent", "cents", nullptr, nullptr}},
    {"EUR", {"euro", "euros", "cent", "cents"}},
    {"GBP", {"pound", "pounds", "penny", "pence"}},
    {"JPY", {"yen", "yen", nullptr, nullptr}},
    {"CNY", {"yuan", "yuan", nullptr, nullptr}},
    {"RMB", {"yuan", "yuan", nullptr, nullptr}},
    {"INR", {"rupee", "rupees", "paisa", "paise"}},
    {"PKR", {"rupee", "rupees", "paisa", "paise"}},
    {"KRW", {"won", "won", nullptr, nullptr}},
    {"RUB", {"ruble", "rubles", "kopek", "kopeks"}},
    {"TRY", {"lira", "lira", "kurus", "kurus"}},
    {"ILS", {"shekel", "shekels", "agora", "agorot"}},
    {"PHP", {"peso", "pesos", "centavo", "centavos"}},
    {"MXN", {"peso", "pesos", "centavo", "centavos"}},
    {"VND", {"dong", "dong", nullptr, nullptr}},
    {"NGN", {"naira", "naira", "kobo", "kobo"}},
    {"UAH", {"hryvnia", "hryvnias", "kopiyka", "kopiyky"}},
    {"BTC", {"bitcoin", "bitcoins", nullptr, nullptr}},
    {"THB", {"baht", "baht", "satang", "satang"}},
    {"CRC", {"colon", "colones", nullptr, nullptr}},
    {"PYG", {"guarani", "guaranis", nullptr, nullptr}},
    {"GHS", {"cedi", "cedis", "pesewa", "pesewas"}},
    {"KZT", {"tenge", "tenge", nullptr, nullptr}},
    {"AZN", {"manat", "manats", nullptr, nullptr}},
    {"GEL", {"lari", "lari", nullptr, nullptr}},
    {"LAK", {"kip", "kip", nullptr, nullptr}},
    {"MNT", {"tugrik", "tugriks", nullptr, nullptr}},
    {"FRF", {"franc", "francs", "centime", "centimes"}},
    {"ITL", {"lira", "lire", nullptr, nullptr}},
    {"ESP", {"peseta", "pesetas", nullptr, nullptr}},
    {"ANG", {"guilder", "guilders", "cent", "cents"}},
    {"CHF", {"Swiss franc", "Swiss francs", "centime", "centimes"}},
    {"CAD", {"Canadian dollar", "Canadian dollars", "cent", "cents"}},
    {"AUD", {"Australian dollar", "Australian dollars", "cent", "cents"}},
    {"NZD", {"New Zealand dollar", "New Zealand dollars", "cent", "cents"}},
    {"HKD", {"Hong Kong dollar", "Hong Kong dollars", "cent", "cents"}},
    {"SGD", {"Singapore dollar", "Singapore dollars", "cent", "cents"}},
    {"TWD", {"Taiwan dollar", "Taiwan dollars", "cent", "cents"}},
    {"BRL", {"real", "reais", "centavo", "centavos"}},
    {"ZAR", {"rand", "rand", "cent", "cents"}},
    {"SEK", {"krona", "kronor", "ore", "ore"}},
    {"NOK", {"krone", "kroner", "ore", "ore"}},
    {"DKK", {"krone", "kroner", "ore", "ore"}},
    {"ISK", {"krona", "kronur", nullptr, nullptr}},
    {"PLN", {"zloty", "zlotys", "grosz", "groszy"}},
    {"CZK", {"koruna", "korunas", nullptr, nullptr}},
    {"HUF", {"forint", "forints", nullptr, nullptr}},
    {"RON", {"leu", "lei", nullptr, nullptr}},
    {"ARS", {"peso", "pesos", "centavo", "centavos"}},
    {"CLP", {"peso", "pesos", nullptr, nullptr}},
    {"COP", {"peso", "pesos", nullptr, nullptr}},
    {"EGP", {"pound", "pounds", "piastre", "piastres"}},
    {"SAR", {"riyal", "riyals", "halala", "halalas"}},
    {"AED", {"dirham", "dirhams", "fils", "fils"}},
    {"IDR", {"rupiah", "rupiah", nullptr, nullptr}},
    {"MYR", {"ringgit", "ringgit", "sen", "sen"}},
    {"KES", {"shilling", "shillings", "cent", "cents"}},
    {"ETH", {"ether", "ether", nullptr, nullptr}},
};

// The symbol is matched against the end of the input, and what remains in front must be empty or
// one of kPrefixes. The two flags govern only the bare symbol: "GB" is read although "B" has both
// flags false. The words are spelled so that a prefix can be put straight in front of them, which
// is why the unit that takes the prefix has to come first, as in "bit per second".
struct BaseUnit {
    const char *symbol;
    const char *singular;
    const char *plural;
    bool alone;          // valid without a prefix as a separate word
    bool alone_attached; // valid without a prefix straight after digits
};

// Units that take the metric prefixes below.
const BaseUnit kPrefixedUnits[] = {
    {"Hz", "hertz", "hertz", true, true},   {"B", "byte", "bytes", false, false},
    {"b", "bit", "bits", false, false},     {"bps", "bit per second", "bits per second", true, true},
    {"m", "meter", "meters", true, true},   {"g", "gram", "grams", true, true},
    {"s", "second", "seconds", true, true}, {"l", "liter", "liters", false, true},
    {"L", "liter", "liters", true, true},   {"W", "watt", "watts", true, true},
    {"Wh", "watt hour", "watt hours", true, true}, {"V", "volt", "volts", true, true},
    {"A", "amp", "amps", false, false},     {"Ah", "amp hour", "amp hours", false, false},
    {"J", "joule", "joules", true, true},   {"Pa", "pascal", "pascals", true, true},
    {"cal", "calorie", "calories", true, true}, {"F", "farad", "farads", false, false},
    {"N", "newton", "newtons", false, false},
    {"mol", "mole", "moles", true, true},   {"eV", "electron volt", "electron volts", true, true},
    {"Da", "dalton", "daltons", false, false}, {"Gy", "gray", "grays", false, false},
    {"Sv", "sievert", "sieverts", false, false}, {"Bq", "becquerel", "becquerels", false, false},
    {"lm", "lumen", "lumens", true, true},   {"M", "molar", "molar", false, false},
};

// The word is joined to the front of both the singular and the plural, so it must read correctly
// before either.
struct Prefix {
    const char *symbol;
    const char *word;
};
// Case carries meaning: "m" is milli and "M" mega, "p" pico and "P" peta. Each symbol is a single
// byte, and micro is either "u" or the control byte 0x02, so a micro sign in UTF-8 matches nothing
// unless it has been replaced by one of these first.
const Prefix kPrefixes[] = {{"k", "kilo"},  {"K", "kilo"},  {"M", "mega"}, {"G", "giga"},
                            {"T", "tera"},  {"P", "peta"},  {"m", "milli"}, {"\x02", "micro"},
                            {"u", "micro"}, {"n", "nano"},  {"c", "centi"}, {"p", "pico"},
                            {"d", "deci"},  {"h", "hecto"}};

// A unit matched as a whole symbol, without prefix analysis; a form with a full stop, such as
// "ft.", needs a row of its own.
struct PlainUnit {
    const char *symbol;
    const char *singular;
    const char *plural;
    // Set for symbols that are ordinary words or signs when they stand apart: "5in" is inches, but
    // in "5 in" the "in" may be the preposition. "in." has its own row without this flag and is
    // accepted either way.
    bool attached_only;
};
// Searched before any symbol is taken apart, so a row here overrides what the prefix table would
// build. Without its row "dB" would split into "d" and "B" and come out as "decibyte", and "mA"
// would become "milli amp" instead of "milliamp". Forms with a power, such as "m/s^2", need rows
// too, because the slash rule accepts only a unit or a lower-case word below the slash.
const PlainUnit kPlainUnits[] = {
    {"mph", "mile per hour", "miles per hour", false},
    {"kph", "kilometer per hour", "kilometers per hour", false},
    {"kmh", "kilometer per hour", "kilometers per hour", false},
    {"km/h", "kilometer per hour", "kilometers per hour", false},
    {"m/s", "meter per second", "meters per second", false},
    {"mpg", "mile per gallon", "miles per gallon", false},
    {"ft", "foot", "feet", false},
    {"ft.", "foot", "feet", false},
    {"in.", "inch", "inches", false},
    {"in", "inch", "inches", true},
    {"yd", "yard", "yards", false},
    {"yds", "yard", "yards", false},
    {"mi", "mile", "miles", false},
    {"lb", "pound", "pounds", false},
    {"lbs", "pound", "pounds", false},
    {"lb.", "pound", "pounds", false},
    {"lbs.", "pound", "pounds", false},
    {"oz", "ounce", "ounces", false},
    {"oz.", "ounce", "ounces", false},
    {"fl oz", "fluid ounce", "fluid ounces", false},
    {"gal", "gallon", "gallons", false},
    {"qt", "quart", "quarts", false},
    {"tsp", "teaspoon", "teaspoons", false},
    {"tbsp", "tablespoon", "tablespoons", false},
    {"min", "minute", "minutes", false},
    {"mins", "minute", "minutes", false},
    {"h", "hour", "hours", false},
    {"hr", "hour", "hours", false},
    {"hrs", "hour", "hours", false},
    {"sec", "second", "seconds", false},
    {"secs", "second", "seconds", false},
    {"mo", "month", "months", false},
    {"mos", "month", "months", false},
    {"wk", "week", "weeks", false},
    {"wks", "week", "weeks", false},
    {"yr", "year", "years", false},
    {"yrs", "year", "years", false},
    {"mAh", "milliamp hour", "milliamp hours", false},
    {"mA", "milliamp", "milliamps", false},
    {"kA", "kiloamp", "kiloamps", false},
    {"dB", "decibel", "decibels", false},
    {"px", "pixel", "pixels", false},
    {"fps", "frame per second", "frames per second", false},
    {"bpm", "beat per minute", "beats per minute", false},
    {"rpm", "revolution per minute", "revolutions per minute", false},
    {"psi", "pound per square inch", "pounds per square inch", false},
    {"ppm", "part per million", "parts per million", false},
    {"ppb", "part per billion", "parts per billion", false},
    {"mcg", "microgram", "micrograms", false},
    {"cc", "cubic centimeter", "cubic centimeters", false},
    {"mmHg", "millimeter of mercury", "millimeters of mercury", false},
    {"sqft", "square foot", "square feet", false},
    {"sq ft", "square foot", "square feet", false},
    {"cu ft", "cubic foot", "cubic feet", false},
    {"hp", "horsepower", "horsepower", false},
    {"pts", "point", "points", false},
    {"Tbsp", "tablespoon", "tablespoons", false},
    {"tbs", "tablespoon", "tablespoons", false},
    {"c.", "cup", "cups", false},
    {"m/s^2", "meter per second squared", "meters per second squared", false},
    {"m/s2", "meter per second squared", "meters per second squared", false},
    {"m2", "square meter", "square meters", false},
    {"m^2", "square meter", "square meters", false},
    {"km2", "square kilometer", "square kilometers", false},
    {"km^2", "square kilometer", "square kilometers", false},
    {"m3", "cubic meter", "cubic meters", false},
    {"m^3", "cubic meter", "cubic meters", false},
    {"cm^3", "cubic centimeter", "cubic centimeters", false},
    {"ha", "hectare", "hectares", false},
    {"ohm", "ohm", "ohms", false},
    {"ohms", "ohm", "ohms", false},
    {"KiB", "kibibyte", "kibibytes", false},
    {"MiB", "mebibyte", "mebibytes", false},
    {"GiB", "gibibyte", "gibibytes", false},
    {"TiB", "tebibyte", "tebibytes", false},
    {"kt", "knot", "knots", false},
    {"x", "times", "times", true},
};

// The core is the abbreviation without its final full stop; stops inside it stay, as in "e.g" and
// "Ph.D".
struct AbbreviationEntry {
    const char *core;
    Abbreviation value;
};
// Title marks more than forms of address: "vs", "e.g", "approx" and "Fig" have it too, since
// something is expected to follow them. Case is part of the key, so "Vol" and "vol" are separate
// rows with differently cased words. "St" and "Dr" have no row because their reading depends on
// the neighbours, and neither do "Jan" and "Mar", although month_number knows both.
const AbbreviationEntry kAbbreviations[] = {
    {"Mr", {"Mister", AbbreviationKind::Title}},
    {"Mrs", {"Missus", AbbreviationKind::Title}},
    {"Ms", {"Miss", AbbreviationKind::Title}},
    {"Mx", {"Mix", AbbreviationKind::Title}},
    {"Prof", {"Professor", AbbreviationKind::Title}},
    {"Gen", {"General", AbbreviationKind::Title}},
    {"Sen", {"Senator", AbbreviationKind::Title}},
    {"Rep", {"Representative", AbbreviationKind::Title}},
    {"Gov", {"Governor", AbbreviationKind::Title}},
    {"Pres", {"President", AbbreviationKind::Title}},
    {"Lt", {"Lieutenant", AbbreviationKind::Title}},
    {"Col", {"Colonel", AbbreviationKind::Title}},
    {"Sgt", {"Sergeant", AbbreviationKind::Title}},
    {"Capt", {"Captain", AbbreviationKind::Title}},
    {"Cpl", {"Corporal", AbbreviationKind::Title}},
    {"Adm", {"Admiral", AbbreviationKind::Title}},
    {"Rev", {"Reverend", AbbreviationKind::Title}},
    {"Hon", {"Honorable", AbbreviationKind::Title}},
    {"Fr", {"Father", AbbreviationKind::Title}},
    {"Sr", {"Senior", AbbreviationKind::Word}},
    {"Jr", {"Junior", AbbreviationKind::Word}},
    {"Ave", {"Avenue", AbbreviationKind::Word}},
    {"Blvd", {"Boulevard", AbbreviationKind::Word}},
    {"Rd", {"Road", AbbreviationKind::Word}},
    {"Ln", {"Lane", AbbreviationKind::Word}},
    {"Ct", {"Court", AbbreviationKind::Word}},
    {"Pl", {"Place", AbbreviationKind::Word}},
    {"Hwy", {"Highway", AbbreviationKind::Word}},
    {"Pkwy", {"Parkway", AbbreviationKind::Word}},
    {"Sq", {"Square", AbbreviationKind::Word}},
    {"Mt", {"Mount", AbbreviationKind::Title}},
    {"Ft", {"Fort", AbbreviationKind::Title}},
    {"Apt", {"Apartment", AbbreviationKind::Word}},
    {"Ste", {"Suite", AbbreviationKind::Word}},
    {"Dept", {"Department", AbbreviationKind::Word}},
    {"Univ", {"University", AbbreviationKind::Word}},
    {"Inc", {"Incorporated", AbbreviationKind::Word}},
    {"Corp", {"Corporation", AbbreviationKind::Word}},
    {"Ltd", {"Limited", AbbreviationKind::Word}},
    {"Co", {"Company", AbbreviationKind::Word}},
    {"Bros", {"Brothers", AbbreviationKind::Word}},
    {"vs", {"versus", AbbreviationKind::Title}},
    {"v", {"versus", AbbreviationKind::Title}},
    {"etc", {"et cetera", AbbreviationKind::Word}},
    {"al", {"al", AbbreviationKind::Word}}, // "et al."
    {"e.g", {"for example", AbbreviationKind::Title}},
    {"i.e", {"that is", AbbreviationKind::Title}},
    {"a.k.a", {"also known as", AbbreviationKind::Title}},
    {"approx", {"approximately", AbbreviationKind::Title}},
    {"est", {"established", AbbreviationKind::Word}},
    {"Ph.D", {"P H D", AbbreviationKind::Word}},
    {"P.O", {"P O", AbbreviationKind::Title}},
    {"incl", {"including", AbbreviationKind::Title}},
    {"Rte", {"Route", AbbreviationKind::Title}},
    {"Acct", {"Account", AbbreviationKind::Title}},
    {"Plat", {"Platform", AbbreviationKind::Title}},
    {"Dep", {"Departs", AbbreviationKind::Title}},
    {"Arr", {"Arrives", AbbreviationKind::Title}},
    {"ea", {"each", AbbreviationKind::Word}},
    {"Eq", {"Equation", AbbreviationKind::Title}},
    {"Eqs", {"Equations", AbbreviationKind::Title}},
    {"Ref", {"Reference", AbbreviationKind::Title}},
    {"Refs", {"References", AbbreviationKind::Title}},
    {"excl", {"excluding", AbbreviationKind::Title}},
    {"ext", {"extension", AbbreviationKind::Title}},
    {"Ext", {"extension", AbbreviationKind::Title}},
    {"Vol", {"Volume", AbbreviationKind::Title}},
    {"vol", {"volume", AbbreviationKind::Title}},
    {"Fig", {"Figure", AbbreviationKind::Title}},
    {"fig", {"figure", AbbreviationKind::Title}},
    {"Ch", {"Chapter", AbbreviationKind::Title}},
    {"ch", {"chapter", AbbreviationKind::Title}},

    {"Feb", {"February", AbbreviationKind::Word}},
    {"Apr", {"April", AbbreviationKind::Word}},
    {"Jun", {"June", AbbreviationKind::Word}},
    {"Jul", {"July", AbbreviationKind::Word}},
    {"Aug", {"August", AbbreviationKind::Word}},
    {"Sep", {"September", AbbreviationKind::Word}},
    {"Sept", {"September", AbbreviationKind::Word}},
    {"Oct", {"October", AbbreviationKind::Word}},
    {"Nov", {"November", AbbreviationKind::Word}},
    {"Dec", {"December", AbbreviationKind::Word}},
};

// The index is the month number less one. Both month_number and month_name depend on this order,
// and month_number also takes the three-letter forms from the first letters of these names.
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

} // namespace

// The pointer refers to the constant table, so the caller neither frees it nor loses it; null
// means the code is unknown. "usd" is unknown, since codes match in capitals only.
const CurrencyNames *currency_by_code(std::string_view code) {
    for (const auto &entry : kCurrencies)
        if (code == entry.code) return &entry.names;
    return nullptr;
}

// Tries three readings in turn: a whole symbol from kPlainUnits, a quotient split at a slash, then
// a metric prefix and base unit. `attached` says that the symbol stood straight after the digits,
// which admits forms that would be too ambiguous as separate words. `out` is written only when the
// result is true, so a caller's earlier value survives a failed lookup.
bool unit_by_symbol(std::string_view symbol, bool attached, UnitNames &out) {
    for (const auto &unit : kPlainUnits) {
        // A row that needs attachment is passed over rather than ending the search, so the later
        // readings still get their chance.
        if (symbol != unit.symbol || (unit.attached_only && !attached)) continue;
        out = {unit.singular, unit.plural};
        return true;
    }
    // "mg/dL", "kWh/day": a unit per another unit or per a word.
    const size_t slash = symbol.find('/');
    // Exactly one slash with something before it. This also bounds the recursion to one level,
    // since neither half can contain another slash.
    if (slash != std::string_view::npos && slash > 0 && symbol.find('/', slash + 1) == std::string_view::npos) {
        UnitNames top;
        UnitNames bottom;
        const std::string_view below = symbol.substr(slash + 1);
        // Both halves are looked up as attached, because they touch the slash rather than stand as
        // words: "mg/l" works although a separate "l" is refused. The upper half must be a real
        // unit, so a pair of ordinary words such as "and/or" is rejected here.
        if (!unit_by_symbol(symbol.substr(0, slash), true, top)) return false;
        // The empty branch is deliberate: success has already filled `bottom`. Otherwise a
        // non-empty run of lower-case letters is taken as a word, so "kWh/day" gives "kilowatt
        // hours per day", while "km/" and "km/2" fail.
        if (unit_by_symbol(below, true, bottom)) {
        } else if (!below.empty() && std::all_of(below.begin(), below.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
            // The word fills both forms only to complete the pair; the quotient uses just the
            // singular.
            bottom = {std::string(below), std::string(below)};
        } else {
            return false;
        }
        // Only the upper unit takes the plural: "mg/dL" becomes "milligram per deciliter" and
        // "milligrams per deciliter".
        out = {top.singular + " per " + bottom.singular, top.plural + " per " + bottom.singular};
        return true;
    }
    // A matching ending is not yet a match. For "mol" the row "l" comes first and leaves "mo",
    // which is no prefix, so the loop goes on until the row "mol" leaves nothing in front.
    for (const auto &unit : kPrefixedUnits) {
        const size_t n = std::strlen(unit.symbol);
        if (symbol.size() < n || symbol.substr(symbol.size() - n) != unit.symbol) continue;
        const std::string_view prefix = symbol.substr(0, symbol.size() - n);
        if (prefix.empty()) {
            // The two flags can differ: "5l" is liters, but a separate "l" is refused, whereas "L"
            // is accepted both ways. A bare "B" or "A" is refused in both positions.
            if (attached ? unit.alone_attached : unit.alone) {
                out = {unit.singular, unit.plural};
                return true;
            }
            continue;
        }
        // The whole remainder must equal one prefix, so stacked prefixes never match. The test for
        // "K" looks at the first letter of the unit symbol, which lets "Kbps" through as well as
        // "KB" and "Kb".
        for (const auto &p : kPrefixes) {
            if (prefix != p.symbol) continue;
            // "K" is kilo only for bytes and bits ("KB"); "Kg" is not a unit.
            if (prefix == "K" && unit.symbol[0] != 'B' && unit.symbol[0] != 'b') continue;
            // "teraelectron volt" would not be read as two words.
            const std::string joint = std::strchr("aeiou", unit.singular[0]) ? " " : "";
            // The space goes in only before a vowel: "TeV" becomes "tera electron volt", while
            // "kWh" becomes "kilowatt hour" and "kilowatt hours".
            out = {std::string(p.word) + joint + unit.singular, std::string(p.word) + joint + unit.plural};
            return true;
        }
    }
    return false;
}

// Expects the word without its final full stop and in the table's own case: "Inc" is found, "Inc."
// and "inc" are not. Null means no row, and the pointer otherwise refers to the constant table.
const Abbreviation *abbreviation(std::string_view core) {
    for (const auto &entry : kAbbreviations)
        if (core == entry.core) return &entry.value;
    return nullptr;
}

// Returns 1 to 12, or 0 when the word is no month. It accepts full names, their first three
// letters and "sept", in any case, but not other shortenings such as "janu". Being a month here
// proves little, since "may" and "march" also match, so the caller has to judge from the context.
int month_number(std::string_view word) {
    if (word.size() < 3) return 0;
    std::string w = lower(word);
    if (w == "sept") return 9;
    for (int m = 0; m < 12; ++m) {
        const std::string full = lower(kMonths[m]);
        // The length test keeps the comparison to exact three-letter forms; "mar" gives 3 at m =
        // 2. "May" is both the full name and its own short form.
        if (w == full || (w.size() == 3 && full.compare(0, 3, w) == 0)) return m + 1;
    }
    return 0;
}

// The inverse of month_number, so "sept" gives 9 and then "September". The range check guards the
// array index, and the result is never null, even for the 0 that month_number returns on failure.
const char *month_name(int month) { return (month >= 1 && month <= 12) ? kMonths[month - 1] : ""; }

// Recognises short forms only, in any case and without a full stop; a full name such as "Monday"
// gives null, as does any other word. "sun" and "sat" match as well, so the caller must make sure
// that a day is meant.
const char *weekday_name(std::string_view word) {
    static const char *const kDays[][3] = {
        {"mon", "", "Monday"},   {"tue", "tues", "Tuesday"}, {"wed", "", "Wednesday"}, {"thu", "thurs", "Thursday"},
        {"fri", "", "Friday"},   {"sat", "", "Saturday"},    {"sun", "", "Sunday"}};
    const std::string w = lower(word);
    // "thur" is a third spelling that does not fit the two columns. It satisfies the condition on
    // the very first row, where day[2] is Monday, so the return has to choose "Thursday" itself.
    for (const auto &day : kDays)
        if (w == day[0] || (day[1][0] && w == day[1]) || w == "thur") return w == "thur" ? "Thursday" : day[2];
    return nullptr;
}

// Full words map to themselves, so a non-null result doubles as the test for a street ending. Only
// capitalised forms without a full stop match: "Ave" gives "Avenue", "Ave." and "ave" give null.
// "St" and "Dr" always come out as "Street" and "Drive" here; whether "Saint" or "Doctor" is meant
// must be decided before this result is used.
const char *street_suffix(std::string_view word) {
    static const char *const kStreets[][2] = {
        {"Street", "Street"},   {"St", "Street"},         {"Avenue", "Avenue"}, {"Ave", "Avenue"},
        {"Road", "Road"},       {"Rd", "Road"},           {"Boulevard", "Boulevard"}, {"Blvd", "Boulevard"},
        {"Drive", "Drive"},     {"Dr", "Drive"},          {"Lane", "Lane"},     {"Ln", "Lane"},
        {"Way", "Way"},         {"Court", "Court"},       {"Ct", "Court"},      {"Place", "Place"},
        {"Pl", "Place"},        {"Terrace", "Terrace"},   {"Parkway", "Parkway"}, {"Pkwy", "Parkway"},
        {"Highway", "Highway"}, {"Hwy", "Highway"},       {"Circle", "Circle"}, {"Trail", "Trail"},
        {"Square", "Square"},   {"Plaza", "Plaza"},       {"Alley", "Alley"},   {"Row", "Row"}};
    for (const auto &s : kStreets)
        if (word == s[0]) return s[1];
    return nullptr;
}

// Expects the preceding word in lower case and without a full stop: "in" and "est" match, "In" and
// "est." do not.
bool is_year_cue_before(std::string_view w) {
    return in_list(w, {"in", "since", "during", "circa", "c", "ca", "year", "years", "fiscal", "fy", "early", "late",
                       "mid", "born", "founded", "established", "est", "until", "till", "before", "after", "by",
                       "from", "of", "spring", "summer", "fall", "autumn", "winter", "through", "between",
                       "copyright", "class", "around"});
}

// True for a following word that cannot be what the number counts, so "2024 election" keeps its
// year while "2026 people" does not get one from here. Words must be in lower case, even "i" and
// "olympics". False means only that the word is not listed: "hosted" is absent, so this list alone
// does not recognise every verb in the past tense.
bool is_non_counted_after(std::string_view w) {
    return in_list(w, {"and", "or", "but", "was", "were", "is", "are", "will", "would", "had", "has", "have", "to",
                       "when", "as", "the", "a", "an", "in", "on", "at", "for", "with", "by", "from", "of", "that",
                       "which", "saw", "he", "she", "it", "we", "they", "i", "you", "there", "where", "while", "so",
                       "then", "after", "before", "until", "since", "through", "been", "also", "onwards", "onward",
                       "ad", "bc", "bce", "ce", "election", "elections", "season", "census", "olympics", "edition",
                       "model", "version", "world", "cup", "campaign", "summer", "winter", "spring", "fall",
                       "presidential", "general", "midterm", "budget", "report", "film", "movie", "album",
                       "song", "novel", "book", "war", "championship", "series", "tour", "race", "survey",
                       "study", "olympic", "games", "event", "festival", "marked", "brought", "became", "began",
                       "ended", "changed", "came", "could", "should", "may", "might", "did", "does", "do",
                       "not", "only", "alone", "already", "again"});
}

// Takes the single word before the numeral in its original case, so "War" stands for "World War
// II". Lowering the word first would lose entries: "Title", "Unit", "Class", "Grade" and "Mark"
// are listed only with a capital, which keeps their everyday lower-case uses out.
bool is_numeral_keyword(std::string_view w) {
    return in_list(w, {"Chapter", "chapter", "Part", "part", "Volume", "volume", "Vol", "Book", "book", "Act",
                       "act", "Scene", "scene", "Section", "section", "Article", "article", "Title", "Phase",
                       "phase", "Round", "round", "Level", "level", "War", "Bowl", "Episode", "episode",
                       "Appendix", "appendix", "Unit", "Stage", "stage", "Class", "Type", "type", "Grade",
                       "Mark", "Apollo", "Gemini", "Vatican", "Star", "Final", "Fantasy", "Rocky"});
}

// Separates an ordinal reading from a cardinal one: "Henry VIII" takes "the eighth", while a
// numeral after a keyword is a plain number. Names match with their capital only. No word is in
// both this list and the keyword list; adding one to both would make its reading depend on which
// test the caller runs first.
bool is_regnal_name(std::string_view w) {
    return in_list(w, {"Henry", "Elizabeth", "George", "Edward", "Louis", "Charles", "James", "William",
                       "Richard", "John", "Mary", "Peter", "Catherine", "Napoleon", "Pius", "Leo", "Benedict",
                       "Gregory", "Paul", "Frederick", "Philip", "Alexander", "Nicholas", "Ivan", "Innocent",
                       "Clement", "Urban", "Boniface", "Victor", "Felipe", "Juan", "Carlos", "Ferdinand",
                       "Wilhelm", "Friedrich", "Ludwig", "Otto", "Constantine", "Ramesses", "Rameses", "Amenhotep",
                       "Thutmose", "Ptolemy", "Cyrus", "Darius", "Xerxes", "Harald", "Olaf", "Magnus", "Gustav",
                       "Christian", "Haakon", "Umberto", "Vittorio", "Pedro", "Afonso", "Manuel", "Sancho",
                       "Alfonso", "Stephen", "David", "Robert", "Malcolm", "Kenneth", "Anne", "Victoria",
                       "Francis", "Sixtus", "Julius", "Alexios", "Michael", "Basil", "Leopold", "Rudolf",
                       "Sigismund", "Matthias", "Casimir", "Sobieski", "Mehmed", "Suleiman", "Selim", "Murad",
                       "Abdul", "Rama", "Hussein", "Abdullah", "Mohammed", "Hassan", "Jr", "Sr", "Martin",
                       "Adolphus", "Philippe", "Albert", "Baudouin", "Willem", "Beatrix", "Juliana", "Margrethe"});
}

// Nouns that turn the amount before them into an adjective, as in "a five dollar bill". Matching
// is exact and in lower case, and a plural counts only where it is listed: "bills" does, "fees"
// does not.
bool is_money_noun(std::string_view w) {
    return in_list(w, {"bill", "bills", "note", "notes", "coin", "coins", "fee", "fine", "tip", "gift", "check",
                       "cheque", "ticket", "voucher", "donation", "deposit", "bet", "charge", "surcharge",
                       "discount", "coupon", "card", "budget", "item", "meal", "increase", "raise", "bonus",
                       "value", "purchase", "minimum", "limit", "bottle", "entry", "admission"});
}

// Several of these letters are also unit symbols: "m" is a million here and a meter in
// unit_by_symbol, "mm" a million or a millimeter. The caller must know which is meant, for
// instance from a currency sign, before it picks the lookup. Null means that the word is no scale.
const char *scale_word(std::string_view word) {
    if (word == "thousand" || word == "k" || word == "K") return "thousand";
    if (word == "million" || word == "m" || word == "M" || word == "mn" || word == "mm" || word == "mil" ||
        word == "MM")
        return "million";
    // Case is not treated alike across the scales: "b" and "B" are both a billion, but only the
    // capital "T" is a trillion.
    if (word == "billion" || word == "bn" || word == "b" || word == "B" || word == "BN") return "billion";
    if (word == "trillion" || word == "tn" || word == "T" || word == "trn") return "trillion";
    return nullptr;
}

} // namespace sable
