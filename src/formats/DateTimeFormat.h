#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// Date-times counted in days since 30 December 1899 (local time), and the fixed en-US
// date and time texts that replies, logs and file names use.

constexpr double kMinuteInDays = 1.0 / 1440.0;
constexpr double kSecondInDays = 1.0 / 86400.0;

double toDays(const QDateTime& dateTime);
QDateTime fromDays(double days);

// "M/d/yyyy": US English short date, no leading zeros (12/5/2026).
QString shortDate(const QDate& date);
// "h:mm:ss AP": US English long time (3:04:05 PM).
QString longTime(const QTime& time);
// "hh:mm:ss", 24-hour, as the log writes it.
QString timeOfDay(const QTime& time);
// "yyyy-mm-dd".
QString isoDate(const QDate& date);
// "yyyy-mm-dd-hhmmss", for names of files kept aside.
QString fileStamp(const QDateTime& dateTime);
