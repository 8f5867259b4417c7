/*
 * Formats a printf-style text by walking it from one "%" to the next. readSpec parses flags,
 * width, precision and conversion; converted turns the next argument into a Field by text, integer
 * or real rules; padded applies the width and flags. Arguments are used in order, one per known
 * conversion, and "%%" and unknown conversions use none. Extra arguments are ignored, and a
 * missing one becomes empty text. A format that ends inside a specification is copied as it
 * stands.
 */
#include "formats/TextFormat.h"

#include "formats/DecimalDigits.h"
#include "formats/NumberFormat.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Bounds width and precision so that a faulty format cannot ask for unbounded text.
constexpr int kMaxField = 1024;

struct Spec {
    bool left = false;
    bool zero = false;
    int width = 0;
    std::optional<int> precision;
    QChar conversion;
    qsizetype end = 0; // index just after the conversion character
};

int readNumber(const QString& format, qsizetype& pos) {
    int value = 0;
    // Only ASCII digits count, because QChar::isDigit also accepts digits of other scripts. The
    // value stops growing at kMaxField.
    while (pos < format.size() && format[pos].isDigit() && format[pos].unicode() < 128) {
        value = std::min(value * 10 + (format[pos].unicode() - '0'), kMaxField);
        ++pos;
    }
    return value;
}

// Reads "[-0]*[width][.precision]conversion" from just after a "%"; nothing when the format
// ends first.
std::optional<Spec> readSpec(const QString& format, qsizetype pos) {
    Spec spec;
    // Flags come first, so in "%0.4f" the 0 is the zero flag and the width is 0.
    for (; pos < format.size(); ++pos) {
        if (format[pos] == QLatin1Char('-'))
            spec.left = true;
        else if (format[pos] == QLatin1Char('0'))
            spec.zero = true;
        else
            break;
    }
    spec.width = readNumber(format, pos);
    if (pos < format.size() && format[pos] == QLatin1Char('.')) {
        ++pos;
        spec.precision = readNumber(format, pos);
    }
    if (pos >= format.size()) return std::nullopt;
    spec.conversion = format[pos];
    spec.end = pos + 1;
    return spec;
}

bool isKnownConversion(QChar c) {
    return c.unicode() < 128 && QByteArrayView("sdiuxXefgSDIUEFG").contains(c.toLatin1());
}

bool isIntegerConversion(QChar c) {
    return c.unicode() < 128 && QByteArrayView("diuxXDIU").contains(c.toLatin1());
}

// A converted argument; only a finite number may take leading zeros.
struct Field {
    QString text;
    bool zeroPaddable = false;
};

std::optional<double> asReal(const FormatArg* arg) {
    if (!arg) return std::nullopt;
    if (const auto* real = std::get_if<double>(arg)) return *real;
    if (const auto* whole = std::get_if<qint64>(arg)) return static_cast<double>(*whole);
    return std::nullopt;
}

std::optional<qint64> asInteger(const FormatArg* arg) {
    if (!arg) return std::nullopt;
    if (const auto* whole = std::get_if<qint64>(arg)) return *whole;
    if (const auto* real = std::get_if<double>(arg); real && std::isfinite(*real))
        return roundHalfEven(*real);
    return std::nullopt;
}

QString integerText(qint64 value, int base, bool upper, std::optional<int> minDigits) {
    // Hexadecimal shows the two's complement bits, as printf does.
    const bool negative = base == 10 && value < 0;
    // The magnitude is computed in unsigned arithmetic so that the qint64 minimum negates without
    // overflow.
    const quint64 magnitude = negative ? 0 - static_cast<quint64>(value) : quint64(value);
    QString digits = QString::number(magnitude, base);
    if (upper) digits = digits.toUpper();
    // A precision sets a minimum digit count: "%.3d" with 7 gives "007".
    if (minDigits && digits.size() < *minDigits)
        digits.prepend(QString(*minDigits - digits.size(), QLatin1Char('0')));
    return negative ? QLatin1Char('-') + digits : digits;
}

Field integerConversion(const Spec& spec, const FormatArg* arg) {
    const char c = spec.conversion.toLatin1();
    const bool hex = c == 'x' || c == 'X';
    if (const auto value = asInteger(arg))
        return {integerText(*value, hex ? 16 : 10, c == 'X', spec.precision), !spec.precision};
    // A NaN or infinity asked for as an integer shows as itself.
    if (const auto real = asReal(arg)) return {formatGeneral(*real)};
    // A text argument, or no argument, gives empty text.
    return {};
}

Field realConversion(const Spec& spec, const FormatArg* arg) {
    const auto value = asReal(arg);
    // A text argument, or no argument, gives an empty field.
    if (!value) return {};
    const bool finite = std::isfinite(*value);
    // Upper-case E, F and G take the lower-case branches. The defaults are 15 significant digits
    // for e and g, and 2 decimals for f.
    switch (spec.conversion.toLower().toLatin1()) {
    case 'e':
        return {formatExponent(*value, spec.precision.value_or(15)), finite};
    case 'f':
        return {formatFixed(*value, spec.precision.value_or(2)), finite};
    default:
        return {formats_detail::generalForm(*value, spec.precision.value_or(15)), finite};
    }
}

Field stringConversion(const Spec& spec, const FormatArg* arg) {
    if (!arg) return {};
    QString text;
    if (const auto* string = std::get_if<QString>(arg))
        text = *string;
    else if (const auto* whole = std::get_if<qint64>(arg))
        text = QString::number(*whole);
    else
        text = formatGeneral(std::get<double>(*arg));
    // A precision truncates text: "%.3s" with "abcdef" gives "abc".
    return {spec.precision ? text.left(*spec.precision) : text};
}

Field converted(const Spec& spec, const FormatArg* arg) {
    // "s" and "S" take the text branch, and d, i, u, x and their listed capitals take the integer
    // branch. Every other conversion that reaches here is e, f or g in either case.
    if (spec.conversion.toLower() == QLatin1Char('s')) return stringConversion(spec, arg);
    if (isIntegerConversion(spec.conversion)) return integerConversion(spec, arg);
    return realConversion(spec, arg);
}

QString padded(const Field& field, const Spec& spec) {
    const QString& text = field.text;
    const qsizetype fill = spec.width - text.size();
    if (fill <= 0) return text;
    if (spec.left) return text + QString(fill, QLatin1Char(' '));
    // Only fields marked zero-paddable take zeros. Text and NAN/INF pad with spaces even under
    // "0".
    if (!spec.zero || !field.zeroPaddable) return QString(fill, QLatin1Char(' ')) + text;
    const qsizetype signLength = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    // Zeros go after a leading minus: "%05d" with -5 gives "-0005".
    return text.left(signLength) + QString(fill, QLatin1Char('0')) + text.mid(signLength);
}

} // namespace

QString formatText(const QString& format, std::initializer_list<FormatArg> args) {
    QString out;
    auto next = args.begin();
    qsizetype pos = 0;
    while (pos < format.size()) {
        const qsizetype percent = format.indexOf(QLatin1Char('%'), pos);
        if (percent < 0) {
            out += format.mid(pos);
            break;
        }
        out += format.mid(pos, percent - pos);
        const auto spec = readSpec(format, percent + 1);
        if (!spec) {
            out += format.mid(percent);
            break;
        }
        pos = spec->end;
        // Any specification ending in "%" prints a single "%", so "%5%" also gives "%", and no
        // argument is used.
        if (spec->conversion == QLatin1Char('%')) {
            out += QLatin1Char('%');
        } else if (!isKnownConversion(spec->conversion)) {
            // An unknown conversion such as "%q" is copied as written, width and flags included.
            out += format.mid(percent, spec->end - percent);
        } else {
            // next advances only while arguments remain, and after that every conversion gets
            // nullptr.
            const FormatArg* arg = next != args.end() ? &*next++ : nullptr;
            out += padded(converted(*spec, arg), *spec);
        }
    }
    return out;
}

QString formatNumber(const QString& format, double value) {
    // "%0.4f" with 3.14159 gives "3.1416".
    return formatText(format, {value});
}
