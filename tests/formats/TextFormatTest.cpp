/*
 * Checks formatText, a printf-like formatter over FormatArg values, and formatNumber against
 * tables. formatRow expands a row's argument vector into the initializer list formatText takes.
 * The table covers flags, widths, precisions, arguments converted across kinds, and faulty formats
 * or arguments, which yield text instead of failing.
 */
#include "formats/TextFormat.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

struct TextCase {
    const char* format;
    std::vector<FormatArg> args;
    const char* expected;
};

// formatText takes an initializer list, so a table row is expanded by its argument count.
QString formatRow(const TextCase& c) {
    const QString format = QString::fromLatin1(c.format);
    const auto& a = c.args;
    // Rows hold at most three arguments, so the default case passes three.
    switch (a.size()) {
    case 0:
        return formatText(format, {});
    case 1:
        return formatText(format, {a[0]});
    case 2:
        return formatText(format, {a[0], a[1]});
    default:
        return formatText(format, {a[0], a[1], a[2]});
    }
}

// i, d and s build integer, real and text arguments so table rows stay short; text is read as
// Latin-1.
FormatArg i(qint64 value) {
    return value;
}
FormatArg d(double value) {
    return value;
}
FormatArg s(const char* value) {
    return QString::fromLatin1(value);
}

// Worked rows: %d rounds reals half to even, 2.5 to 2 and 3.5 to 4, and %X of -1 shows all 64
// bits. A bare %e gives 15 significant digits and a bare %f two decimals, while %.Ne counts
// significant digits, so %0.8e of 5 has eight. The zero flag pads neither INF nor text. An
// argument of the wrong kind prints as empty text that still takes its width, and unknown
// conversions are copied as they stand.
const std::vector<TextCase> kTextCases = {
    // Plain text and escapes.
    {"no conversions", {}, "no conversions"},
    {"100%%", {}, "100%"},
    {"%0.0f%%", {d(99.5)}, "100%"},
    // Integers.
    {"%d", {i(42)}, "42"},
    {"%d", {i(std::numeric_limits<qint64>::min())}, "-9223372036854775808"},
    {"%5d|", {i(42)}, "   42|"},
    {"%-5d|", {i(42)}, "42   |"},
    {"%03d", {i(7)}, "007"},
    {"%05d", {i(-42)}, "-0042"},
    {"%-05d|", {i(7)}, "7    |"},
    {"%.3d", {i(7)}, "007"},
    {"%d", {d(2.5)}, "2"},
    {"%d", {d(3.5)}, "4"},
    {"%d", {d(-2.5)}, "-2"},
    {"%x", {i(255)}, "ff"},
    {"%X", {i(255)}, "FF"},
    {"%04X", {i(10)}, "000A"},
    {"%X", {i(-1)}, "FFFFFFFFFFFFFFFF"},
    // Real numbers by the number rules.
    {"%0.16e", {d(1.2345678901234567e-10)}, "1.234567890123457E-010"},
    {"%e", {d(1.2345678901234567e-10)}, "1.23456789012346E-010"},
    {"%0.8e", {i(5)}, "5.0000000E+000"},
    {"%0.4f", {d(3.14159)}, "3.1416"},
    {"%f", {d(3.14159)}, "3.14"},
    {"%0.2f", {i(3)}, "3.00"},
    {"%8.2f|", {d(-1.5)}, "   -1.50|"},
    {"%08.2f", {d(-1.5)}, "-0001.50"},
    {"%08.2f", {d(std::numeric_limits<double>::infinity())}, "     INF"},
    {"%g", {d(0.000001)}, "1E-6"},
    {"%g", {d(1.36533333333333)}, "1.36533333333333"},
    {"%.3g", {d(1234.5)}, "1.23E3"},
    {"%.3g", {d(0.0012345)}, "0.00123"},
    // Text.
    {"%s", {s("abc")}, "abc"},
    {"%-6s|", {s("abc")}, "abc   |"},
    {"%6s|", {s("abc")}, "   abc|"},
    {"%06s|", {s("abc")}, "   abc|"},
    {"%.2s", {s("abc")}, "ab"},
    {"%s", {d(5.0)}, "5"},
    {"%s", {d(0.000001)}, "1E-6"},
    {"%s", {i(-12)}, "-12"},
    {"%s;%d;%s", {s("name"), i(12), s("date")}, "name;12;date"},
    // Faulty formats and arguments never fail.
    {"%d and %s", {i(1)}, "1 and "},
    {"[%d]", {s("text")}, "[]"},
    {"[%0.2f]", {s("1.5")}, "[]"},
    {"[%5d]", {s("text")}, "[     ]"},
    {"%z %d", {i(3)}, "%z 3"},
    {"%5.2q", {}, "%5.2q"},
    {"trailing %", {}, "trailing %"},
    {"trailing %0.", {d(1.0)}, "trailing %0."},
};

TEST(TextFormatTest, FormatsMatchTheTable) {
    for (const auto& c : kTextCases)
        EXPECT_EQ(formatRow(c).toStdString(), c.expected) << "format " << c.format;
}

TEST(TextFormatTest, HugeWidthIsBounded) {
    // The width overflows every integer type; the output still ends with the value and stays
    // within 2048 characters.
    const QString text = formatText(QStringLiteral("%99999999999999999999d|"), {qint64(1)});
    EXPECT_TRUE(text.endsWith(QStringLiteral("1|")));
    EXPECT_LE(text.size(), 2048);
}

// formatNumber applies one format to one real. A null expected text marks a row where only the
// length is checked, here a precision far beyond a double's digits.
TEST(TextFormatTest, FormatNumberUsesOneClientFormat) {
    const struct {
        const char* format;
        double value;
        const char* expected;
    } cases[] = {
        {"%0.16e", 1.2345678901234567e-10, "1.234567890123457E-010"},
        {"%0.16e", 0.0, "0.000000000000000E+000"},
        {"%0.4f", -2.00007, "-2.0001"},
        {"%e", 1e300, "1.00000000000000E+300"},
        {"%g", 5.0, "5"},
        {"%d", 1.5, "2"},
        {"%0.0e", 7.5, "8E+000"},
        {"%0.999999e", 1.0, nullptr},
        {"value %0.2f V", 1.234, "value 1.23 V"},
    };
    for (const auto& c : cases) {
        const QString text = formatNumber(QString::fromLatin1(c.format), c.value);
        if (c.expected)
            EXPECT_EQ(text.toStdString(), c.expected) << c.format;
        else
            EXPECT_LT(text.size(), 200) << c.format;
    }
}

} // namespace
