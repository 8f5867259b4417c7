/*
 * Converts between QDateTime and a day count whose whole part counts days from 30 December 1899
 * and whose fraction is the time of day. It also renders dates and times as fixed texts with
 * zero-padded fields from twoDigits. Invalid input gives 0 from toDays and an empty text from the
 * formatters, and fromDays gives an invalid QDateTime for a value that is out of range or not
 * finite.
 */
#include "formats/DateTimeFormat.h"

#include <cmath>

namespace {

constexpr qint64 kMsPerDay = 86400000;
// Delphi's range of date-times: 1 January 0001 to 31 December 9999.
constexpr double kFirstDay = -693593.0;
// kEndDay is exclusive: it is the first day after 31 December 9999.
constexpr double kEndDay = 2958466.0;

QDate epoch() {
    return QDate(1899, 12, 30);
}

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

// Before the epoch the whole days count down while the time of day still counts up, as in
// Delphi: -1.25 is 29 December 1899, 06:00.
double toDays(const QDateTime& dateTime) {
    if (!dateTime.isValid()) return 0;
    const QDateTime local = dateTime.toLocalTime();
    const auto day = static_cast<double>(epoch().daysTo(local.date()));
    const double time = local.time().msecsSinceStartOfDay() / static_cast<double>(kMsPerDay);
    return day < 0 ? day - time : day + time;
}

QDateTime fromDays(double days) {
    if (!std::isfinite(days) || days < kFirstDay || days >= kEndDay) return {};
    double whole = 0;
    // modf keeps the sign on both parts, and the absolute fraction is the time of day on either
    // side of the epoch: -1.25 gives day -1 and 0.25, which is 06:00. A value between -1 and 0
    // therefore falls on the epoch day itself.
    const double fraction = std::abs(std::modf(days, &whole));
    auto day = static_cast<qint64>(whole);
    auto ms = std::llround(fraction * static_cast<double>(kMsPerDay));
    // Rounding to whole milliseconds can reach a full day (0.99999999999 rounds to 86400000). The
    // excess moves one day further from the epoch, so the time stays below 24:00.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        day += days < 0 ? -1 : 1;
    }
    return QDateTime(epoch().addDays(day), QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

QString shortDate(const QDate& date) {
    if (!date.isValid()) return {};
    return QStringLiteral("%1/%2/%3").arg(date.month()).arg(date.day()).arg(date.year());
}

QString longTime(const QTime& time) {
    if (!time.isValid()) return {};
    // Hours 0 and 12 both show as 12, so 00:30 gives "12:30:00 AM" and 13:05 gives "1:05:00 PM".
    const int hour = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    return QStringLiteral("%1:%2:%3 %4")
        .arg(hour)
        .arg(twoDigits(time.minute()), twoDigits(time.second()),
             time.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString timeOfDay(const QTime& time) {
    if (!time.isValid()) return {};
    return twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute()) + QLatin1Char(':') +
           twoDigits(time.second());
}

QString isoDate(const QDate& date) {
    if (!date.isValid()) return {};
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(twoDigits(date.month()), twoDigits(date.day()));
}

QString fileStamp(const QDateTime& dateTime) {
    if (!dateTime.isValid()) return {};
    const QTime time = dateTime.time();
    return isoDate(dateTime.date()) + QLatin1Char('-') + twoDigits(time.hour()) +
           twoDigits(time.minute()) + twoDigits(time.second());
}
