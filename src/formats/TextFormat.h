#pragma once

#include <QString>
#include <initializer_list>
#include <variant>

// printf-like formatting of the system's format texts ("%s", "%d", "%0.4f", "%0.16e", "%e",
// "%g", "%x", "%%") with the number rules of NumberFormat.h. Width, "-" and "0" flags and
// precision are honoured as in "%5d", "%-10s", "%03d", "%0.0f%%". A missing argument or one of
// the wrong kind formats as empty text rather than failing, so a faulty message text never
// crashes a reply.
using FormatArg = std::variant<qint64, double, QString>;

QString formatText(const QString& format, std::initializer_list<FormatArg> args);

// Formats one number by a client-chosen result format such as "%0.16e" or "%0.4f".
QString formatNumber(const QString& format, double value);
