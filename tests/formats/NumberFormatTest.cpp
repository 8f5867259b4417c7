/*
 * Checks the number formatting and parsing functions against tables of expected results. One table
 * drives formatExponent, formatFixed and formatGeneral, with formatted() routing each row by its
 * Form. Further tests check that general output reads back exactly and that a comma locale changes
 * nothing. They also check that roundHalfEven rounds exact halves to even, saturates and keeps the
 * caller's rounding mode, and which texts parseFloat and parseInteger accept or refuse with an
 * empty optional.
 */
#include "formats/NumberFormat.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace {

enum class Form { Exponent, Fixed, General };

struct NumberCase {
    Form form;
    double value;
    int digits; // significant digits or decimals; unused by the general form
    const char* expected;
};

// The return after the switch is reached only for a value outside the three enumerators, and gives
// an empty string then.
QString formatted(const NumberCase& c) {
    switch (c.form) {
    case Form::Exponent:
        return formatExponent(c.value, c.digits);
    case Form::Fixed:
        return formatFixed(c.value, c.digits);
    case Form::General:
        return formatGeneral(c.value);
    }
    return {};
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

const NumberCase kNumberCases[] = {
    // Exponent form: digits are significant digits, sign always, at least three exponent digits.
    {Form::Exponent, 1.2345678901234567e-10, 16, "1.234567890123457E-010"},
    {Form::Exponent, 1.2345678901234567e-10, 15, "1.23456789012346E-010"},
    {Form::Exponent, 1234.5, 4, "1.234E+003"},
    {Form::Exponent, 1234.5, 1, "1E+003"},
    {Form::Exponent, 1234.5, 0, "1E+003"},
    {Form::Exponent, -0.5, 3, "-5.00E-001"},
    {Form::Exponent, 9.9999999999999999e9, 3, "1.00E+010"},
    {Form::Exponent, 9.96, 2, "1.0E+001"},
    {Form::Exponent, 0.0, 16, "0.000000000000000E+000"},
    {Form::Exponent, -0.0, 3, "0.00E+000"},
    {Form::Exponent, 1.5e300, 2, "1.5E+300"},
    {Form::Exponent, -2.5e-300, 2, "-2.5E-300"},
    {Form::Exponent, 4.9406564584124654e-324, 3, "4.94E-324"},
    {Form::Exponent, kNan, 16, "NAN"},
    {Form::Exponent, -kInf, 16, "-INF"},
    // Fixed form: digits are decimals.
    {Form::Fixed, 3.14159, 4, "3.1416"},
    {Form::Fixed, 2.5, 0, "2"},
    {Form::Fixed, 0.125, 2, "0.12"},
    {Form::Fixed, 0.375, 2, "0.38"},
    {Form::Fixed, 1.005, 2, "1.00"},
    {Form::Fixed, 99.995, 2, "100.00"},
    {Form::Fixed, -1234.5678, 2, "-1234.57"},
    {Form::Fixed, -0.001, 2, "0.00"},
    {Form::Fixed, -0.0, 1, "0.0"},
    {Form::Fixed, 1e20, 1, "100000000000000000000.0"},
    {Form::Fixed, 1.0, -3, "1"},
    {Form::Fixed, kInf, 2, "INF"},
    // General form: up to 15 significant digits, fixed from 1E-5 up to 15 integer digits.
    {Form::General, 5.0, 0, "5"},
    {Form::General, 0.1, 0, "0.1"},
    {Form::General, 0.00001, 0, "0.00001"},
    {Form::General, 0.000001, 0, "1E-6"},
    {Form::General, 0.0000123, 0, "0.0000123"},
    {Form::General, 1.36533333333333, 0, "1.36533333333333"},
    {Form::General, 2.0 / 3.0, 0, "0.666666666666667"},
    {Form::General, 1e20, 0, "1E20"},
    {Form::General, 1.5e20, 0, "1.5E20"},
    {Form::General, 123456789012345678.0, 0, "1.23456789012346E17"},
    {Form::General, 999999999999999.0, 0, "999999999999999"},
    {Form::General, 1e15, 0, "1E15"},
    {Form::General, 999999999999999.9, 0, "1E15"},
    {Form::General, 100.0, 0, "100"},
    {Form::General, -28.5, 0, "-28.5"},
    {Form::General, -1.5e-7, 0, "-1.5E-7"},
    {Form::General, 1e-300, 0, "1E-300"},
    {Form::General, 0.0, 0, "0"},
    {Form::General, -0.0, 0, "0"},
    {Form::General, kNan, 0, "NAN"},
    {Form::General, kInf, 0, "INF"},
    {Form::General, -kInf, 0, "-INF"},
};

TEST(NumberFormatTest, FormsMatchTheTable) {
    for (const auto& c : kNumberCases)
        EXPECT_EQ(formatted(c).toStdString(), c.expected)
            << "form " << static_cast<int>(c.form) << " value " << c.value << " digits "
            << c.digits;
}

TEST(NumberFormatTest, GeneralFormReadsBackExactlyWithinFifteenDigits) {
    // Fifteen significant digits are enough for these values to parse back to the very same
    // double.
    for (const double value : {0.1, 1.36533333333333, 123.456, 1e-6, 6.02214076e23, 28.0134})
        EXPECT_EQ(parseFloat(formatGeneral(value)), value) << value;
}

TEST(NumberFormatTest, FormsIgnoreACommaLocale) {
    // The name is copied into a std::string because the pointer setlocale returns may be
    // overwritten by the next setlocale call.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // Two spellings of the German locale, whose decimal separator is a comma, are tried; the test
    // is skipped when neither exists.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE"))
        GTEST_SKIP() << "no German locale installed";
    const QString exponent = formatExponent(1.5, 3);
    const QString fixed = formatFixed(1.5, 2);
    const QString general = formatGeneral(1.5);
    const auto parsed = parseFloat(QStringLiteral("1.5"));
    // The locale is restored before any expectation runs, so later tests see the saved one
    // whatever the results.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(exponent, QStringLiteral("1.50E+000"));
    EXPECT_EQ(fixed, QStringLiteral("1.50"));
    EXPECT_EQ(general, QStringLiteral("1.5"));
    EXPECT_EQ(parsed, 1.5);
}

// 2.4999999999999996 and 2.5000000000000004 are the doubles next to 2.5 and show that only exact
// halves go to even. 2^52 + 1 stays exact. Out-of-range values and infinity clamp to the qint64
// limits, and NaN gives 0.
TEST(NumberFormatRoundingTest, RoundsToNearestAndHalvesToEven) {
    const struct {
        double value;
        qint64 expected;
    } cases[] = {
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {3.5, 4},
        {-0.5, 0},
        {-2.5, -2},
        {-3.5, -4},
        {2.4999999999999996, 2},
        {2.5000000000000004, 3},
        {-7.6, -8},
        {4503599627370497.0, 4503599627370497},
        {1e300, std::numeric_limits<qint64>::max()},
        {-1e300, std::numeric_limits<qint64>::min()},
        {kInf, std::numeric_limits<qint64>::max()},
        {kNan, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundHalfEven(c.value), c.expected) << c.value;
}

TEST(NumberFormatRoundingTest, LeavesTheCallersRoundingModeAlone) {
    const int saved = std::fegetround();
    // Under upward rounding a conversion using the current mode would turn 2.5 into 3, so this
    // catches both a dependency on the mode and a mode left changed.
    std::fesetround(FE_UPWARD);
    const qint64 rounded = roundHalfEven(2.5);
    const int after = std::fegetround();
    std::fesetround(saved);
    EXPECT_EQ(rounded, 2);
    EXPECT_EQ(after, FE_UPWARD);
}

// Accepts surrounding blanks, a leading sign, a missing integer or fraction part and an exponent;
// 1e-400 underflows to 0 and is still read, unlike the overflowing 1e400.
TEST(NumberFormatParseFloatTest, ReadsEnUsNumbers) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"1.5", 1.5},
        {"-1.5", -1.5},
        {"+2", 2.0},
        {"  3.25\t", 3.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1.5E-10", 1.5e-10},
        {"-2e+2", -200.0},
        {"0", 0.0},
        {"1e-400", 0.0},
        {"007", 7.0},
        {"1.2345678901234567e-10", 1.2345678901234567e-10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseFloat(QString::fromLatin1(c.text)), c.expected) << c.text;
}

TEST(NumberFormatParseFloatTest, RefusesWhatItCannotRead) {
    // Refused: blank text, comma separators, leading or trailing junk, inner blanks, lone signs or
    // dots, incomplete exponents, hex, the words inf and nan, and overflow.
    for (const char* text :
         {"",   "   ", "1,5", "1,000", "abc",   "1.5x", "x1.5", "1 5", ".",     "-",      "+-1",
          "1e", "1e+", "e5",  "1..5",  "1.5.2", "0x10", "inf",  "nan", "1e400", "-1e400", "1.5d"})
        EXPECT_FALSE(parseFloat(QString::fromLatin1(text)).has_value()) << text;
    EXPECT_FALSE(parseFloat(QStringLiteral("1\u00b75")).has_value());
    // The explicit length 2 keeps the NUL inside the string, so text with an embedded NUL is
    // refused.
    EXPECT_FALSE(parseFloat(QString(QLatin1String("1\0", 2))).has_value());
}

// Blanks around the number and either sign are allowed, and both qint64 limits read exactly.
TEST(NumberFormatParseIntegerTest, ReadsWholeNumbers) {
    const struct {
        const char* text;
        qint64 expected;
    } cases[] = {
        {"2601", 2601},
        {"-42", -42},
        {"+7", 7},
        {" 12 ", 12},
        {"0", 0},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInteger(QString::fromLatin1(c.text)), c.expected) << c.text;
}

TEST(NumberFormatParseIntegerTest, RefusesWhatItCannotRead) {
    // Refused: fractions even with a zero fraction, exponents, hex with 0x or $, signs without
    // digits or doubled, inner blanks, and values one past either qint64 limit or far beyond.
    for (const char* text :
         {"", " ", "2601.0", "12abc", "abc", "1e3", "-", "+", "+-1", "--1", "- 1", "1 2", "0x1F",
          "$1F", "9223372036854775808", "-9223372036854775809", "99999999999999999999999"})
        EXPECT_FALSE(parseInteger(QString::fromLatin1(text)).has_value()) << text;
}

} // namespace
