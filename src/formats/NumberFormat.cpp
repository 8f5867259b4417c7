/*
 * Formats doubles as exponent, fixed and general text, and parses decimal text back, whatever the
 * process locale is. The exponent and general forms share toDecimal, which rounds through
 * std::to_chars to a sign, a string of significant digits and a power of ten. generalForm then
 * lays that out as fixed or scientific text. Parsing checks the text's shape itself before
 * strtod_l or std::from_chars converts it. Non-finite values print as NAN, INF or -INF in every
 * form.
 */
#include "formats/NumberFormat.h"

#include "formats/DecimalDigits.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfenv>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

// Bounds the text a client-chosen format such as "%0.999999e" can ask for.
constexpr int kMaxDigits = 100;
// Enough for the widest fixed text: 309 integer digits, sign, point and kMaxDigits decimals.
constexpr std::size_t kBufferSize = 512;

std::optional<QString> nonFiniteText(double value) {
    if (std::isnan(value)) return QStringLiteral("NAN");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    return std::nullopt;
}

// A finite value rounded to a number of significant digits: value = 0.d1d2d3... x 10^(exponent+1).
struct Decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// Scientific output with digits-1 decimals gives exactly `digits` significant digits: 1234.5 with
// 3 gives "1.23e+03", which is read back as digits "123" and exponent 3.
Decimal toDecimal(double value, int digits) {
    std::array<char, kBufferSize> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific, digits - 1);
    std::string_view text(buffer.data(), result.ptr - buffer.data());
    Decimal decimal;
    if (!text.empty() && text.front() == '-') {
        decimal.negative = true;
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    for (const char c : text.substr(0, e))
        if (c != '.') decimal.digits += c;
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    // The "+" is removed first because from_chars accepts only a leading "-".
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
    return decimal;
}

bool allZero(std::string_view digits) {
    // Points are skipped, so the same check works on a digit string and on fixed text such as
    // "0.00".
    return digits.find_first_not_of("0.") == std::string_view::npos;
}

// Places the point by the exponent: digits "125" give "0.00125" with exponent -3, "12.5" with
// exponent 1 and "12500" with exponent 4.
QString generalFixed(const std::string& digits, int exponent) {
    if (exponent < 0)
        return QStringLiteral("0.") + QString(-exponent - 1, QLatin1Char('0')) +
               QString::fromLatin1(digits);
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits)
        return QString::fromLatin1(digits) +
               QString(static_cast<qsizetype>(integerDigits - digits.size()), QLatin1Char('0'));
    return QString::fromLatin1(digits.substr(0, integerDigits)) + QLatin1Char('.') +
           QString::fromLatin1(digits.substr(integerDigits));
}

// Writes one digit before the point and a bare signed exponent with no padding: digits "15" with
// exponent -6 give "1.5E-6".
QString generalScientific(const std::string& digits, int exponent) {
    QString text(QLatin1Char(digits.front()));
    if (digits.size() > 1) text += QLatin1Char('.') + QString::fromLatin1(digits.substr(1));
    return text + QLatin1Char('E') + QString::number(exponent);
}

// Parsing in the "C" locale whatever the process locale is (QCoreApplication adopts the
// user's locale on Linux).
locale_t cLocale() {
    // The locale is created on first use and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// Sign, digits with an optional point (at least one digit), optional exponent.
bool isDecimalNumber(std::string_view text) {
    // Accepts "1.", ".5" and "-2e+10", and refuses ".", "1e", "0x10", "inf" and anything with
    // trailing text, so only plain decimal text reaches strtod_l.
    std::size_t i = 0;
    const auto digitsFrom = [&](std::size_t start) {
        std::size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        return end - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissaDigits = digitsFrom(i);
    i += mantissaDigits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t fraction = digitsFrom(i);
        i += fraction;
        mantissaDigits += fraction;
    }
    if (mantissaDigits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponentDigits = digitsFrom(i);
        if (exponentDigits == 0) return false;
        i += exponentDigits;
    }
    return i == text.size();
}

} // namespace

namespace formats_detail {

QString generalForm(double value, int digits) {
    if (const auto text = nonFiniteText(value)) return *text;
    if (value == 0) return QStringLiteral("0");
    // Clamping means a precision of 0 (as "%.0g") still shows one significant digit.
    const int precision = std::clamp(digits, 1, kMaxDigits);
    Decimal decimal = toDecimal(value, precision);
    // Trailing zeros of the rounded digits are dropped: 0.1 at 15 digits gives "100000000000000",
    // which is kept as "1".
    const auto last = decimal.digits.find_last_not_of('0');
    decimal.digits.resize(last == std::string::npos ? 1 : last + 1);
    // Delphi's general rule: fixed while the value is at least 1E-5 and its integer digits fit.
    const bool fixed = decimal.exponent >= -5 && decimal.exponent < precision;
    const QString body = fixed ? generalFixed(decimal.digits, decimal.exponent)
                               : generalScientific(decimal.digits, decimal.exponent);
    return decimal.negative ? QLatin1Char('-') + body : body;
}

} // namespace formats_detail

QString formatExponent(double value, int digits) {
    if (const auto text = nonFiniteText(value)) return *text;
    const Decimal decimal = toDecimal(value, std::clamp(digits, 1, kMaxDigits));
    QString text;
    // All-zero digits occur only for zero, so negative zero prints without a sign.
    if (decimal.negative && !allZero(decimal.digits)) text += QLatin1Char('-');
    text += QLatin1Char(decimal.digits.front());
    if (decimal.digits.size() > 1)
        text += QLatin1Char('.') + QString::fromLatin1(decimal.digits.substr(1));
    text += decimal.exponent < 0 ? QStringLiteral("E-") : QStringLiteral("E+");
    // The exponent is padded to at least three digits, and no double's exponent needs more.
    return text + QStringLiteral("%1").arg(std::abs(decimal.exponent), 3, 10, QLatin1Char('0'));
}

QString formatFixed(double value, int decimals) {
    if (const auto text = nonFiniteText(value)) return *text;
    std::array<char, kBufferSize> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                      std::clamp(decimals, 0, kMaxDigits));
    std::string_view text(buffer.data(), result.ptr - buffer.data());
    // A negative value that rounds to zero shows no sign ("0.00", not "-0.00").
    if (!text.empty() && text.front() == '-' && allZero(text.substr(1))) text.remove_prefix(1);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString formatGeneral(double value) {
    return formats_detail::generalForm(value, 15);
}

std::optional<double> parseFloat(const QString& text) {
    // Blanks are trimmed before the shape check, and any other surrounding text fails that check.
    const QByteArray bytes = text.trimmed().toLatin1();
    if (!isDecimalNumber(std::string_view(bytes.constData(), bytes.size()))) return std::nullopt;
    // errno is cleared first because strtod_l only sets it, on a range error.
    errno = 0;
    char* end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale());
    // Underflow reads as zero or a denormal; only overflow is refused.
    if (end != bytes.constData() + bytes.size() || (errno == ERANGE && std::isinf(value)))
        return std::nullopt;
    return value;
}

std::optional<qint64> parseInteger(const QString& text) {
    const QByteArray bytes = text.trimmed().toLatin1();
    std::string_view number(bytes.constData(), bytes.size());
    const bool hasSign = !number.empty() && (number.front() == '+' || number.front() == '-');
    const std::string_view digits = number.substr(hasSign ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars rejects a leading "+", so the sign is dropped once the digits have been checked.
    if (number.front() == '+') number.remove_prefix(1);
    qint64 value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A value outside the qint64 range, such as "9223372036854775808", makes from_chars report an
    // error and is refused.
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

qint64 roundHalfEven(double value) {
    if (std::isnan(value)) return 0;
    const int savedMode = std::fegetround();
    // nearbyint rounds by the current floating-point mode, so round-to-nearest (ties to even) is
    // set for this one call and the caller's mode is restored.
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(savedMode);
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    // 2^63 is exact as a double. Anything at or above it, +infinity included, saturates to the
    // qint64 maximum, and anything below -2^63 saturates to the minimum, so the cast never
    // overflows.
    if (rounded >= kLimit) return std::numeric_limits<qint64>::max();
    if (rounded < -kLimit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(rounded);
}
