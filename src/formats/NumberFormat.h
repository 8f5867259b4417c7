#pragma once

#include <QString>
#include <optional>

// The one set of en-US number rules used by replies, logs and XML: "." as decimal point and
// no thousands separators, whatever the machine's locale says.

// Exponent form with `digits` significant digits in all (one before the point), upper-case E,
// a sign and at least three exponent digits: formatExponent(1.2345678901234567e-10, 16) gives
// "1.234567890123457E-010".
QString formatExponent(double value, int digits);
// Fixed form with `decimals` digits after the point.
QString formatFixed(double value, int decimals);
// General form: the shortest text with up to 15 significant digits (5, 0.1,
// 1E-6, 1.36533333333333).
QString formatGeneral(double value);

// Parses a number in the en-US form; surrounding blanks are allowed, nothing else is.
std::optional<double> parseFloat(const QString& text);
// Parses a whole decimal number (optional sign); "2601.0" and "12abc" are refused.
std::optional<qint64> parseInteger(const QString& text);

// Nearest integer, halves to even (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
qint64 roundHalfEven(double value);
