// Text normalisation: one table of written forms and their spoken words per
// class, the ambiguous forms with the reading chosen for them, malformed
// input, plain text left as it is, and the C function's contract.
#include "frontend/normalize.h"
#include "frontend/number_words.h"
#include "sable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One row of a table. The whole result is compared with the spoken side, so spacing, capitals and
// the closing full stop matter as much as the words do.
struct Case {
    const char *written;
    const char *spoken;
};

// Runs every row even after one fails, because EXPECT_EQ does not leave the function. A failure is
// reported at this helper's line and not at the row's, so the streamed input is what tells the
// rows apart.
void expect_all(const std::vector<Case> &cases) {
    for (const auto &c : cases) EXPECT_EQ(sable::normalize_text(c.written), c.spoken) << "input: " << c.written;
}

} // namespace

// Calls the word builders directly, without the surrounding text that normalize_text uses to
// choose between them. They take digits as strings, so a leading zero or a value wider than an
// integer type can reach them intact.
TEST(NumberWords, CardinalsOrdinalsAndYears) {
    EXPECT_EQ(sable::cardinal_words("0"), "zero");
    // Groups of three zeros are silent: 1000000 stops after "one million", and 1000001 goes
    // straight from the millions to "one" with no word for the thousands.
    EXPECT_EQ(sable::cardinal_words("1000000"), "one million");
    EXPECT_EQ(sable::cardinal_words("1000000000000000"), "one quadrillion");
    EXPECT_EQ(sable::cardinal_words("1000001"), "one million one");
    EXPECT_EQ(sable::cardinal_words("115"), "one hundred fifteen");
    // Only the last word of an ordinal changes, so 101 keeps "one hundred" and ends in "first". 12
    // and 40 cover endings that adding "th" to the cardinal would get wrong.
    EXPECT_EQ(sable::ordinal_words("12"), "twelfth");
    EXPECT_EQ(sable::ordinal_words("40"), "fortieth");
    EXPECT_EQ(sable::ordinal_words("101"), "one hundred first");
    // Years are read as two pairs: 1900 is 19 and 00, giving "nineteen hundred", and 2010 is 20
    // and 10. 1000 is the exception, since its pairs would give "ten hundred".
    EXPECT_EQ(sable::year_words("1900"), "nineteen hundred");
    EXPECT_EQ(sable::year_words("2010"), "twenty ten");
    EXPECT_EQ(sable::year_words("1000"), "one thousand");
    // With three digits the first stands alone and the other two form the pair, so 305 splits into
    // 3 and 05. The zero in the tens place is spoken "oh", where a cardinal would say "three
    // hundred five".
    EXPECT_EQ(sable::paired_words("305"), "three oh five");
}

// Leading zeros turn a number into a digit string, so 007 keeps both zeros. Room 101 is read as a
// cardinal, while Highway 101 in the address table becomes "one oh one": the word in front
// decides, and a change to one reading has to leave the other alone.
TEST(Normalize, Cardinals) {
    expect_all({
        {"I have 3 cats", "I have three cats"},
        {"0", "zero"},
        {"1,234,567 votes", "one million two hundred thirty four thousand five hundred sixty seven votes"},
        {"-5 points", "minus five points"},
        {"1000000000000000", "one quadrillion"},
        {"Room 101.", "Room one hundred one."},
        {"007", "zero zero seven"},
    });
}

// The same mark has several readings here. A slash gives a fraction in 3/4 but "over" in the blood
// pressure row. A hyphen gives "to" in ranges and scores but nothing in 50-50. Digits after a
// decimal point are read singly, so 3.14 ends in "one four" and not "fourteen".
TEST(Normalize, DecimalsOrdinalsFractionsRanges) {
    // A trailing s also depends on its neighbours: "100s of people" is "hundreds", while "waited
    // 100s" in the same sentence is one hundred seconds. In ranges, a percent sign written on both
    // ends is spoken twice, but the degree unit written once after 10–20 is spoken once.
    expect_all({
        {"3.14", "three point one four"},
        {"0.5", "zero point five"},
        {"A dose of 1.2e-3 g and 6.02E23 atoms.", "A dose of one point two times ten to the power of minus three grams and six point zero two times ten to the power of twenty three atoms."},
        {"Pages 5..10", "Pages five to ten"},
        {"1st, 22nd and 103rd", "first, twenty second and one hundred third"},
        {"1/2 cup", "one half cup"},
        {"3/4", "three quarters"},
        {"2/3 of them", "two thirds of them"},
        {"2 1/2 cups", "two and one half cups"},
        {"1990-1995", "nineteen ninety to nineteen ninety five"},
        {"5\u201310 people", "five to ten people"},
        {"the 1990s", "the nineteen nineties"},
        {"the '80s", "the eighties"},
        {"The Fed raised rates to 5.25%-5.5%.", "The Fed raised rates to five point two five percent to five point five percent."},
        {"The Lakers beat the Celtics 112-104 on Friday.", "The Lakers beat the Celtics one hundred twelve to one hundred four on Friday."},
        {"The Knicks won 101-99.", "The Knicks won one hundred one to ninety nine."},
        {"The score was 6 - 4.", "The score was six to four."},
        {"The range is 10\u201420.", "The range is ten to twenty."},
        {"Blood pressure was 120/80.", "Blood pressure was one hundred twenty over eighty."},
        {"Use 1/8 tsp cayenne.", "Use one eighth teaspoon cayenne."},
        {"Use 1 1/2 tbsp of olive oil.", "Use one and one half tablespoons of olive oil."},
        {"The 49ers beat the 76ers.", "The forty niners beat the seventy sixers."},
        {"1,000s of fans and 100s of people waited 100s.", "thousands of fans and hundreds of people waited one hundred seconds."},
        {"It will be 10\u201320\u00b0C with a 50-50 chance of rain.", "It will be ten to twenty degrees Celsius with a fifty fifty chance of rain."},
    });
}

// Four digits are a year or a count according to the words around them. "2026 people" is a count,
// yet "In 2026 people voted." is a year although the same noun follows. A comma settles it, so
// 2,026 is a count. Years from 2000 to 2009 are read as cardinals, "two thousand five", whereas
// 1905 is paired as "nineteen oh five".
TEST(Normalize, YearsAgainstCounts) {
    // The Smith row holds both readings in one sentence, each number inside brackets, so a bracket
    // alone cannot mark a year. In 2008/09 the second part keeps its zero as "oh nine", which a
    // plain cardinal reading would drop.
    expect_all({
        {"in 1999", "in nineteen ninety nine"},
        {"in 1905", "in nineteen oh five"},
        {"by 2000", "by two thousand"},
        {"since 2005", "since two thousand five"},
        {"in 2026", "in twenty twenty six"},
        {"2026 people", "two thousand twenty six people"},
        {"In 2026 people voted.", "In twenty twenty six people voted."},
        {"1999 was good.", "nineteen ninety nine was good."},
        {"2,026 people", "two thousand twenty six people"},
        {"From 2010 to 2020 prices doubled.", "From twenty ten to twenty twenty prices doubled."},
        {"Paris 2024 hosted the Olympics.", "Paris twenty twenty four hosted the Olympics."},
        {"The year 2100 is far away.", "The year twenty one hundred is far away."},
        {"Published in 2008/09.", "Published in two thousand eight to oh nine."},
        {"We need 2026 chairs.", "We need two thousand twenty six chairs."},
        {"Smith et al. (2020) counted (2026 people).", "Smith et al (twenty twenty) counted (two thousand twenty six people)."},
        {"Prices fell in the mid-1990s.", "Prices fell in the mid nineteen nineties."},
        {"Born c. 1450, Lincoln (b. 1809).", "Born circa fourteen fifty, Lincoln (born eighteen oh nine)."},
        {"At 0630 hours and 1400 hours.", "At oh six thirty hours and fourteen hundred hours."},
    });
}

// The currency name moves behind the amount, and two decimals split into major and minor units:
// $3.50 is three dollars and fifty cents, and $0.99 drops the zero dollars. Before a magnitude the
// decimal stays whole, so $1.2 million is "one point two million dollars" with no cents.
TEST(Normalize, Money) {
    // An amount that describes a noun takes the singular, as in "a five dollar bill". In a range
    // with one symbol the currency is spoken once, at the end, and a magnitude after the second
    // number covers both: $1.5-2 million is "one point five to two million dollars".
    expect_all({
        {"$3.50", "three dollars and fifty cents"},
        {"$1", "one dollar"},
        {"$0.99", "ninety nine cents"},
        {"a $5 bill", "a five dollar bill"},
        {"99\u00a2", "ninety nine cents"},
        {"\u00a320", "twenty pounds"},
        {"\u20ac15", "fifteen euros"},
        {"15\u20ac", "fifteen euros"},
        {"$1.2 million", "one point two million dollars"},
        {"$5k", "five thousand dollars"},
        {"USD 30", "thirty dollars"},
        {"30 EUR", "thirty euros"},
        {"\u00a53,000", "three thousand yen"},
        {"\u20b9500", "five hundred rupees"},
        {"\u20a91000", "one thousand won"},
        {"C$20", "twenty Canadian dollars"},
        {"-$5", "minus five dollars"},
        {"$19.99/month", "nineteen dollars and ninety nine cents per month"},
        {"It costs $9.99/mo or $99/yr.", "It costs nine dollars and ninety nine cents per month or ninety nine dollars per year."},
        {"Q3 2025 revenue", "Q three twenty twenty five revenue"},
        {"He paid EUR 30m for the club.", "He paid thirty million euros for the club."},
        {"A $3.5M home.", "A three point five million dollar home."},
        {"Tickets cost $20-30, the $ sign aside.", "Tickets cost twenty to thirty dollars, the dollar sign aside."},
        {"Raised $1.5-2 million, or $100K+ a month.", "Raised one point five to two million dollars, or one hundred thousand dollars plus a month."},
    });
}

// A unit agrees with its number, "one kilometer" but "two kilometers", and goes back to the
// singular before a noun ("a five kilometer run") or after "per". The letter x has three readings
// here: "times" in 10x and before a power of ten, and "by" between the two sides of a sheet.
TEST(Normalize, PercentDegreesAndUnits) {
    // Letter case is part of a unit, so folding it before the lookup would lose meaning: nM is
    // nanomolar and mM millimolar. The dot of a shortened unit disappears inside a sentence, as
    // after "tbsp.", while the comma following "min." is kept.
    expect_all({
        {"50%", "fifty percent"},
        {"72\u00b0F", "seventy two degrees Fahrenheit"},
        {"20 \u00b0C", "twenty degrees Celsius"},
        {"1 km", "one kilometer"},
        {"2 km", "two kilometers"},
        {"a 5-km run", "a five kilometer run"},
        {"48 kHz", "forty eight kilohertz"},
        {"48kHz", "forty eight kilohertz"},
        {"10 kg", "ten kilograms"},
        {"5 ms", "five milliseconds"},
        {"60 mph", "sixty miles per hour"},
        {"100 GB", "one hundred gigabytes"},
        {"3.5GHz", "three point five gigahertz"},
        {"5 mg/kg", "five milligrams per kilogram"},
        {"3 kWh/day", "three kilowatt hours per day"},
        {"500 sq ft", "five hundred square feet"},
        {"5 \u00b5s", "five microseconds"},
        {"10x faster", "ten times faster"},
        {"The gain was +3 dB.", "The gain was plus three decibels."},
        {"The engine makes 300 hp and uses 60 W.", "The engine makes three hundred horsepower and uses sixty watts."},
        {"The fridge is 18 cu ft.", "The fridge is eighteen cubic feet."},
        {"It's 30 m/s\u00b2.", "It's thirty meters per second squared."},
        {"The particle weighs 1.67 x 10^-27 kg.", "The particle weighs one point six seven times ten to the power of minus twenty seven kilograms."},
        {"Earth is 150 million km from the Sun.", "Earth is one hundred fifty million kilometers from the Sun."},
        {"A 9V battery and a 500 GB drive.", "A nine volt battery and a five hundred gigabyte drive."},
        {"It's 8.5 x 11 inches.", "It's eight point five by eleven inches."},
        {"The density is 25 people/km2.", "The density is twenty five people per square kilometer."},
        {"Add 2 Tbsp butter and 1 c. milk.", "Add two tablespoons butter and one cup milk."},
        {"A 13.6 TeV collision, 5 mmol/L and 50 ppb.", "A thirteen point six tera electron volt collision, five millimoles per liter and fifty parts per billion."},
        {"An IC50 of 5 nM in 2 mM salt.", "An IC fifty of five nanomolar in two millimolar salt."},
        {"Toss with 2 tbsp. olive oil and roast 35\u201340 min., flipping once.", "Toss with two tablespoons olive oil and roast thirty five to forty minutes, flipping once."},
    });
}

// In a numeric date a part above 12 can only be the day, so 12/24/2026 and 24/12/2026 give the
// same words. When both parts fit, the month comes first: 01/02/03 is January second. A time on
// the hour has its own forms: 9:00 is "nine o'clock", 17:00 "seventeen hundred" and 00:00
// "midnight".
TEST(Normalize, TimesAndDates) {
    // Three colon-separated parts may be a duration or a clock time. 2:00:35 after "record is"
    // becomes hours and seconds with the zero minutes left out, while 10:00:30 after "rang at" is
    // "ten o'clock and thirty seconds". The last dot of "p.m." survives only where it also ends
    // the sentence.
    expect_all({
        {"10:30", "ten thirty"},
        {"10:05", "ten oh five"},
        {"at 7 p.m. today", "at seven p m today"},
        {"at 7 p.m.", "at seven p m."},
        {"12:00", "twelve o'clock"},
        {"9:45am", "nine forty five a m"},
        {"12/24/2026", "December twenty fourth, twenty twenty six"},
        {"24/12/2026", "December twenty fourth, twenty twenty six"},
        {"2026-12-24", "December twenty fourth, twenty twenty six"},
        {"Dec. 24, 2026", "December twenty fourth, twenty twenty six"},
        {"24 December 2026", "the twenty fourth of December twenty twenty six"},
        {"Monday, Jan 5th", "Monday, January fifth"},
        {"Mon., Jan. 5", "Monday, January fifth"},
        {"in March 2020", "in March twenty twenty"},
        {"open 9am-5pm", "open nine a m to five p m"},
        {"10:30-11:45", "ten thirty to eleven forty five"},
        {"9-5 pm", "nine to five p m"},
        {"Polls close at 8 p.m. ET.", "Polls close at eight p m E T."},
        {"The meeting is at 3:00 PM EST.", "The meeting is at three p m E S T."},
        {"The marathon record is 2:00:35.", "The marathon record is two hours and thirty five seconds."},
        {"It took 1:23:45 to finish.", "It took one hour twenty three minutes and forty five seconds to finish."},
        {"Dep. 08:15, Plat. 4; journey time 2h 35m, or 1h30m by car.", "Departs eight fifteen, Platform four; journey time two hours thirty five minutes, or one hour thirty minutes by car."},
        {"Between 9:00 and 17:00.", "Between nine o'clock and seventeen hundred."},
        {"At 00:00 the year changes.", "At midnight the year changes."},
        {"Sent Thu, 24 Dec 2026 10:00:00 GMT.", "Sent Thursday, the twenty fourth of December twenty twenty six ten o'clock G M T."},
        {"The alarm rang at 10:00:30 sharp.", "The alarm rang at ten o'clock and thirty seconds sharp."},
        {"Born 24-Dec-2026, due on 24/12.", "Born the twenty fourth of December twenty twenty six, due on December twenty fourth."},
        {"The event is Aug. 15-17.", "The event is August fifteenth to seventeenth."},
        {"He arrived in Jan. and left in Feb.", "He arrived in January and left in February."},
        {"Meet me on Mon. at 10.", "Meet me on Monday at ten."},
        {"Open Mon\u2013Fri, 9\u20135.", "Open Monday to Friday, nine to five."},
        {"Sun. Mar. 1.", "Sunday, March first."},
        {"Temps: Mon 72\u00b0F, Tue 68\u00b0F.", "Temps: Monday seventy two degrees Fahrenheit, Tuesday sixty eight degrees Fahrenheit."},
        {"It's due 01/02/03.", "It's due January second, oh three."},
        {"The date is 2026-01-05T10:30:00Z.", "The date is January fifth, twenty twenty six, ten thirty U T C."},
    });
}

// House and model numbers are read in pairs, so 1600 is "sixteen hundred" and 747 "seven forty
// seven", but the postal code 20500 is read digit by digit. The 65" row needs both forms of one
// mark: "inch" before the noun TV and "inches" before "wide".
TEST(Normalize, AddressesSerialsAndMath) {
    // The equations rely on context too. In "5 x 3" the x is "times", but in "3x" beside x^2 it
    // stays a letter. A spaced slash in an equation is "divided by", unlike the fractions and
    // "over" readings in the decimals table.
    expect_all({
        {"1600 Pennsylvania Ave.", "sixteen hundred Pennsylvania Avenue."},
        {"221B Baker St.", "two twenty one B Baker Street."},
        {"B-52", "B fifty two"},
        {"A4", "A four"},
        {"COVID-19", "COVID nineteen"},
        {"COVID-19's impact on U.S.-China trade", "COVID nineteen's impact on U S China trade"},
        {"Two A380s, the 747s and the B-52s flew over the 4x400m relay.", "Two A three eighties, the seven forty sevens and the B fifty twos flew over the four by four hundred meters relay."},
        {"They are 12-4-1 this season.", "They are twelve, four, one this season."},
        {"MP3", "MP three"},
        {"2+2=4", "two plus two equals four"},
        {"3\u00d74", "three times four"},
        {"x^2", "x squared"},
        {"5 x 3 = 15", "five times three equals fifteen"},
        {"40.5\u00b0 N, 74\u00b0 W.", "forty point five degrees North, seventy four degrees West."},
        {"Washington, DC 20500", "Washington, DC two zero five zero zero"},
        {"55 W 42nd St", "fifty five West forty second Street"},
        {"4059 Mt Lee Dr, Hollywood", "forty fifty nine Mount Lee Drive, Hollywood"},
        {"P.O. Box 12", "P O Box twelve"},
        {"the 787-9", "the seven eighty seven nine"},
        {"1-800-FLOWERS", "one eight hundred FLOWERS"},
        {"She is 5'6\" tall", "She is five feet six inches tall"},
        {"a 3/8\" bit", "a three eighths inch bit"},
        {"a 3/16\" bit", "a three sixteenths inch bit"},
        {"A 65\" TV is 65\" wide.", "A sixty five inch TV is sixty five inches wide."},
        {"Send it to 1600 Pennsylvania Ave. NW, Washington.", "Send it to sixteen hundred Pennsylvania Avenue Northwest, Washington."},
        {"Take I-80 W. to Park Ave. South.", "Take I eighty West to Park Avenue South."},
        {"She owns a Boeing 747 and an Xbox 360.", "She owns a Boeing seven forty seven and an Xbox three sixty."},
        {"Highway 101 runs north.", "Highway one oh one runs north."},
        {"An RTX 4090 meets ISO 9001 and RFC 2616.", "An RTX forty ninety meets ISO ninety oh one and RFC twenty six sixteen."},
        {"The API returns a 404 error, then HTTP 503.", "The API returns a four oh four error, then HTTP five oh three."},
        {"Solve x^2 + 3x = 10.", "Solve x squared plus three x equals ten."},
        {"5 > 3 and 2 <= 4.", "five is greater than three and two is less than or equal to four."},
        {"Math: 6 * 7 = 42 and 10 / 2 = 5.", "Math: six times seven equals forty two and ten divided by two equals five."},
        {"The value is \u2248 3.14.", "The value is approximately three point one four."},
        {"Math: 8 \u00f7 2 = 4.", "Math: eight divided by two equals four."},
    });
}

// In phone numbers each digit is read alone and the written groups become commas, which keep the
// pauses. The (0) in +44 (0)20 is left out because it is not dialled after a country code. Four
// dotted parts are read as an address with "dot", while the three parts of 2.0.1 use "point".
TEST(Normalize, DigitStringsVersionsAndSymbols) {
    // A nearby word can turn a number into a digit string: 4821 after PIN is "four eight two one",
    // not a cardinal or a year. The # sign has three readings: "number" before 1 or an order code,
    // "hashtag" before tbt or by itself, and "sharp" after C or F.
    expect_all({
        {"555-0123", "five five five, zero one two three"},
        {"(555) 123-4567", "five five five, one two three, four five six seven"},
        {"1-800-555-1234", "one, eight zero zero, five five five, one two three four"},
        {"+44 20 7946 0958 is ours.", "plus four four, two zero, seven nine four six, zero nine five eight is ours."},
        {"+1 (555) 123-4567", "plus one five five five, one two three, four five six seven"},
        {"2.0.1", "two point zero point one"},
        {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
        {"#1", "number one"},
        {"No. 5", "Number five"},
        {"R&D", "R and D"},
        {"a & b, + = @ % #", "a and b, plus equals at percent hashtag"},
        {"Dial 911.", "Dial nine one one."},
        {"$5-$10", "five dollars to ten dollars"},
        {"a 4x4 at 1920x1080", "a four by four at nineteen twenty by ten eighty"},
        {"3rd-party", "third party"},
        {"you & me", "you and me"},
        {"a + b", "a plus b"},
        {"jo@example.com", "jo at example dot com"},
        {"www.example.org", "w w w dot example dot org"},
        {"Call 020 7946 0958.", "Call zero two zero, seven nine four six, zero nine five eight."},
        {"Reach me at 415 555 2671 today.", "Reach me at four one five, five five five, two six seven one today."},
        {"Call 555 0123 or (555)555-0100.", "Call five five five, zero one two three or five five five, five five five, zero one zero zero."},
        {"Call +44 (0)20 7946 0958 or +1.555.555.0100.", "Call plus four four, two zero, seven nine four six, zero nine five eight or plus one, five five five, five five five, zero one zero zero."},
        {"Call 0049 30 1234567.", "Call zero zero four nine, three zero, one two three four five six seven."},
        {"The PIN is 4821.", "The PIN is four eight two one."},
        {"Your verification code is 739201.", "Your verification code is seven three nine two zero one."},
        {"The ZIP code is 90210.", "The ZIP code is nine zero two one zero."},
        {"Card ending in 4242.", "Card ending in four two four two."},
        {"PO #4500012345, Acct. #12-3456, 2 @ $4.50 ea. ($2.99/ea), total \u00a512,800 (tax incl.)", "PO number four five zero zero zero one two three four five, Account number one two, three four five six, two at four dollars and fifty cents each (two dollars and ninety nine cents each), total twelve thousand eight hundred yen (tax included)"},
        {"IBAN: GB29 NWBK 6016 1331 9268 19.", "I B A N: G B two nine, N W B K, six zero one six, one three three one, nine two six eight, one nine."},
        {"Ticket 0045-7781.", "Ticket zero zero four five, seven seven eight one."},
        {"Order #A12345 and #tbt.", "Order number A one two three four five and hashtag tbt."},
        {"Released v2.3.0-beta.1.", "Released version two point three point zero beta dot one."},
        {"It uses H.264.", "It uses H dot two sixty four."},
        {"Open README.md and config.yaml first.", "Open README dot md and config dot yaml first."},
        {"See docs/README.md.", "See docs README dot md."},
        {"Visit HTTPS://EXAMPLE.COM.", "Visit h t t p s colon slash slash EXAMPLE dot COM."},
        {"Use 0.0.0.0:8080.", "Use zero dot zero dot zero dot zero colon eight zero eight zero."},
        {"Error 0x1F.", "Error zero x one F."},
        {"Go to t.co/abc on 192.168.1.0/24.", "Go to t dot co slash abc on one nine two dot one six eight dot one dot zero slash twenty four."},
        {"Write C# for .NET in F# minor.", "Write C sharp for dot NET in F sharp minor."},
    });
}

// Letters that spell a valid numeral are not enough: MIX would be 1009, DC 600 and CD 400, and all
// stay as written. Names of rulers take an ordinal with "the", while chapters, wars and film
// titles take a cardinal.
TEST(Normalize, RomanNumeralsOnlyWhereTheyAreNumerals) {
    expect_all({
        {"Chapter IV", "Chapter four"},
        {"Henry VIII", "Henry the eighth"},
        {"World War II", "World War two"},
        {"Elizabeth II said", "Elizabeth the second said"},
        {"I said I would.", "I said I would."},
        {"MIX it", "MIX it"},
        {"In DC today", "In DC today"},
        {"Charles I was executed.", "Charles the first was executed."},
        {"When I met Henry I said hi.", "When I met Henry I said hi."},
        {"Star Trek II is the best.", "Star Trek two is the best."},
        {"Vivaldi wrote in the XVIII century.", "Vivaldi wrote in the eighteenth century."},
        {"The LCD and the CD", "The LCD and the CD"},
        {"Henry VIII's wives outlived World War II's end.", "Henry the eighth's wives outlived World War two's end."},
    });
}

// The dot of an abbreviation may also end the sentence, and then it has to stay: "Elm St. is near"
// loses it, but "Elm St. The shop" keeps it. St. and Dr. also change meaning with position, Saint
// or Doctor before a name and Street or Drive after one.
TEST(Normalize, AbbreviationsKeepSentenceEnds) {
    // A capital letter after the dot does not prove a new sentence. "U.S. The economy" keeps its
    // stop, but "George W. Bush" must not gain one. Brackets are just as ambiguous: the stop stays
    // before "(It was late.)" and goes before "(AAPL)".
    expect_all({
        {"Dr. Smith", "Doctor Smith"},
        {"Mulholland Dr. is long", "Mulholland Drive is long"},
        {"Mr. and Mrs. Jones", "Mister and Missus Jones"},
        {"St. Louis", "Saint Louis"},
        {"Elm St. is near", "Elm Street is near"},
        {"I live on Elm St.", "I live on Elm Street."},
        {"Elm St. The shop", "Elm Street. The shop"},
        {"Lives at 10 Main St. Apt. 2.", "Lives at ten Main Street Apartment two."},
        {"1 St. Marks Place.", "one Saint Marks Place."},
        {"Visit Washington, D.C. Next, Baltimore.", "Visit Washington, D C. Next, Baltimore."},
        {"cats vs. dogs", "cats versus dogs"},
        {"Roe v. Wade", "Roe versus Wade"},
        {"apples, pears, etc. We ate.", "apples, pears, et cetera. We ate."},
        {"e.g. this, i.e. that", "for example this, that is that"},
        {"the U.S. economy", "the U S economy"},
        {"J.R.R. Tolkien wrote it.", "J R R Tolkien wrote it."},
        {"George W. Bush was president.", "George W Bush was president."},
        {"She moved to the U.S. The economy grew.", "She moved to the U S. The economy grew."},
        {"Total: $5 (incl. tax).", "Total: five dollars (including tax)."},
        {"Apple Inc. (AAPL) rose at 5 p.m. (It was late.)", "Apple Incorporated (AAPL) rose at five p m. (It was late.)"},
        {"See Eq. 2 and Refs. 3-5.", "See Equation two and References three to five."},
    });
}

// Folding has to work together with the number readings: full-width digits come out as "twelve",
// and a superscript minus three acts as an exponent. A dash between words becomes a comma, but
// between page numbers it is "to", and one row holds both. A dropped emoji takes one of its two
// spaces with it.
TEST(Normalize, UnicodeFoldsToAscii) {
    // The half sign is a number by itself, and straight after a digit it joins it as a mixed
    // number, so 2½ is "two and one half" and not two separate values.
    expect_all({
        {"caf\u00e9", "cafe"},
        {"na\u00efve fa\u00e7ade", "naive facade"},
        {"Stra\u00dfe", "Strasse"},
        {"\uff21\uff22\uff23 \uff11\uff12", "ABC twelve"},
        {"\u201cquoted\u201d and \u2018single\u2019", "\"quoted\" and 'single'"},
        {"wait\u2026 now", "wait... now"},
        {"yes\u2014no", "yes, no"},
        {"Episode VI \u2013 Return of the Jedi, pages 10 \u2013 20", "Episode six, Return of the Jedi, pages ten to twenty"},
        {"party \U0001F389 time", "party time"},
        {"\u00bd", "one half"},
        {"2\u00bd", "two and one half"},
        {"m\u00b2", "m squared"},
        {"He is 5\u20326\u2033 tall.", "He is five feet six inches tall."},
        {"\u2116 5 and \u21167", "number five and number seven"},
        {"\u00a7 5 applies.", "section five applies."},
        {"5 \u00d7 10\u207b\u00b3 kg", "five times ten to the power of minus three kilograms"},
    });
}

// Guards against over-eager rules: the result must equal the input byte for byte, including double
// spaces, tabs and the final CR LF.
TEST(Normalize, PlainTextIsLeftAsItIs) {
    // Several of these words look like short forms or dates. Jan is a person here, "No." is an
    // answer, and Sun, May and March are ordinary words. The dates table expands some of the same
    // spellings, so a looser match there shows up as a failure here.
    const char *texts[] = {
        "Hello, world!",
        "It's a well-known fact; isn't it? Yes: \"quoted\" (bracketed) 'single'.",
        "  Two  spaces,\ttabs\nand lines\r\n",
        "I think, therefore I am. A B C.",
        "I met Jan. We saw the Sun. No. Do it and/or not.",
        "It was a bright cold day in April, and the clocks were striking thirteen. The face of a man of about "
        "forty-five, with a heavy black moustache: more than a metre wide!",
        "May I? March on, Doctor; we may win in May.",
        "",
    };
    for (const char *t : texts) EXPECT_EQ(sable::normalize_text(t), t);
}

// Broken or odd input still gets a fixed reading. 25:99 is no valid time, so it becomes two
// numbers joined by "to", and the commas in 1,2,3 do not group thousands, so they stay as a list.
TEST(Normalize, MalformedInputIsReadWithoutLosingDigits) {
    // The twenty nines exceed the largest unsigned 64-bit value, about 1.8 times 10 to the 19th,
    // yet they are still named in full up to the quintillions. The bytes ff and fe never occur in
    // valid UTF-8; they vanish along with the space after them.
    expect_all({
        {"$", "dollars"},
        {"1,2,3", "one, two, three"},
        {"99999999999999999999",
         "ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety nine trillion nine "
         "hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine thousand nine "
         "hundred ninety nine"},
        {"1/0", "one over zero"},
        {":30", ": thirty"},
        {"25:99", "twenty five to ninety nine"},
        {"1.2.3.4.5", "one point two point three point four point five"},
        {"$$5", "dollars five dollars"},
        {"\xff\xfe 5", "five"},
    });
    // Whatever the input, no digit survives unread and the output is ASCII.
    const char *odd[] = {"12ab34cd", "3..4", "5/", "/5", "--7--", "1e10", "0x1F", "#", "@5", "5@", "\xe2\x82", "+-5"};
    // These inputs have no fixed wording, only the two properties below. One of them, e2 82, is a
    // three-byte UTF-8 character cut off before its last byte, so a decoder that trusts the lead
    // byte would read past the text.
    for (const char *t : odd) {
        const std::string out = sable::normalize_text(t);
        // The unsigned type matters twice: isdigit is undefined for negative values other than
        // EOF, and where char is signed a byte of 0x80 or more would be negative and pass the
        // ASCII check.
        for (unsigned char c : out) {
            EXPECT_FALSE(std::isdigit(c)) << t << " -> " << out;
            EXPECT_LT(c, 0x80) << t << " -> " << out;
        }
    }
}

// A run this long is spelled out digit by digit, unlike the twenty-digit number in the malformed
// table, which still gets its group names.
TEST(Normalize, MegabyteOfDigitsIsReadDigitByDigit) {
    const std::string digits(1 << 20, '7');
    const std::string out = sable::normalize_text(digits);
    // For 1,048,576 digits this is 6,291,455 characters. Both a lost digit and a doubled space
    // would change the length.
    EXPECT_EQ(out.size(), (1u << 20) * 6 - 1); // "seven" and a space per digit, no trailing space
    // Twelve characters cover two full repeats of the word and its space. Together with the length
    // this pins the shape without comparing the whole text, which would print megabytes on a
    // failure.
    EXPECT_EQ(out.compare(0, 12, "seven seven "), 0);
}

// A megabyte of one pattern, for the shapes that could make a reader loop,
// recurse or swallow digits: every "1" comes out as the word "one", and the
// rest is ASCII with no digit left.
TEST(Normalize, MegabyteLinesOfOnePatternKeepEveryDigit) {
    // Each unit is repeated to fill the megabyte, so whatever follows one copy is the start of the
    // next, and a rule that looks ahead or joins neighbours meets its own pattern again and again.
    const struct {
        const char *unit;
        // False for the units that contain no '1', where the word count has nothing to match. The
        // digit and ASCII checks still run for them.
        bool every_one_read; // each '1' of the input is the word "one" in the output
    } patterns[] = {
        {"1,", true},     {"1.", true},     {"1-", true},          {"+1 ", true},   {"$1", true},
        {"1 ", true},     {".", false},     {"!?;:,", false},      {"I ", false},   {"http://a.b/", false},
        {"-", false},     {"$", false},     {"\u00e9", false},    {"Jan. ", false}, {"<", false},
        {"x - 3 = 0 ", false}, {"Henry I ", false}, {"St. ", false},
    };
    for (const auto &p : patterns) {
        // Grows by whole units until it reaches the limit, so no unit is cut in half and the
        // length may pass 1,048,576 slightly. The ten-byte equation, for example, needs 104,858
        // copies and ends at 1,048,580 bytes.
        std::string text;
        while (text.size() < (1u << 20)) text += p.unit;
        const std::string out = sable::normalize_text(text);
        // Without this an empty result would pass the loop below, which would have no characters
        // to look at.
        ASSERT_FALSE(out.empty()) << p.unit;
        for (unsigned char c : out) {
            // ASSERT, where the short inputs use EXPECT: bad output here could fail on a million
            // characters and flood the log. It also ends the test, so later patterns are not tried
            // until this one passes.
            ASSERT_FALSE(std::isdigit(c)) << p.unit;
            ASSERT_LT(c, 0x80) << p.unit;
        }
        if (!p.every_one_read) continue;
        size_t ones_in = 0;
        // The comparison yields 0 or 1, so adding it counts the matching characters.
        for (char c : text) ones_in += c == '1';
        size_t ones_out = 0;
        // Continuing three characters on skips nothing, since "one" cannot overlap another copy of
        // itself.
        for (size_t at = out.find("one"); at != std::string::npos; at = out.find("one", at + 3)) {
            // Only whole words count, so the letters inside a longer word such as "phone" are not
            // taken for a digit. The test for position 0 must come first, because at - 1 would
            // wrap round to a huge index there.
            const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(out[at - 1]));
            const bool ends = at + 3 == out.size() || !std::isalpha(static_cast<unsigned char>(out[at + 3]));
            ones_out += starts && ends;
        }
        // Equality catches both a swallowed digit and one read twice. Neighbours merged into a
        // larger number fail as well: 11 read as "eleven" holds no "one". For the unit "1," both
        // sides are 524,288.
        EXPECT_EQ(ones_out, ones_in) << p.unit;
    }
}

// The C wrapper hands back a separate string that the caller owns, and reports a refused argument
// through a null result and a line on stderr, not through an exception.
TEST(Normalize, CFunctionContract) {
    char *words = sable_normalize_text("Call 555-0123 at 10:30.");
    ASSERT_NE(words, nullptr);
    EXPECT_STREQ(words, "Call five five five, zero one two three at ten thirty.");
    // The caller releases the result with free, so the buffer has to come from the malloc family.
    // Allocating it with new would make this call undefined, and C callers could not release it
    // properly.
    std::free(words);

    // Empty text is valid input: it gives an owned string that must still be freed, and not the
    // null that signals an error.
    char *empty = sable_normalize_text("");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);

    // Capture starts right before the failing call, so the text checked below is what that call
    // wrote. It has to be paired with GetCapturedStderr, which also restores the stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sable_normalize_text(nullptr), nullptr);
    const std::string message = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test that does not scan the rest of the message.
    EXPECT_EQ(message.rfind("[sable] ERROR: ", 0), 0u) << message;
    // The first newline must also be the last character, so the error is exactly one finished
    // line. For an empty message both sides would be npos and agree; the prefix check above rules
    // that case out.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
}
