/*
 * Checks toDays and fromDays as a day count from 1899-12-30 midnight, with the time of day as the
 * fraction, in both directions. It also checks a fixed en-US set of text forms for dates and
 * times. Invalid or unreadable input must give an invalid QDateTime, 0.0 or empty text.
 */
#include "formats/DateTimeFormat.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct DayCase {
    QDateTime dateTime;
    double days;
};

// Builds a QDateTime in local time, the same form fromDays must return for the equality checks to
// pass.
QDateTime at(int y, int m, int d, int h = 0, int min = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, m, d), QTime(h, min, s, ms));
}

// The fraction counts forward from the day, even for negative values. For example, -1.25 is day
// 1899-12-29 plus 0.25 of a day, which is 06:00. Likewise 0.75 on day 0 is 18:00.
TEST(DateTimeFormatTest, DaysCountFromTheEndOf1899BothWays) {
    const DayCase cases[] = {
        {at(1899, 12, 30), 0.0},       {at(1899, 12, 30, 18), 0.75},
        {at(1900, 1, 1), 2.0},         {at(2026, 12, 12, 12), 46368.5},
        {at(2000, 1, 1, 6), 36526.25}, {at(1899, 12, 29, 6), -1.25},
        {at(1899, 12, 28), -2.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(toDays(c.dateTime), c.days)
            << c.dateTime.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(fromDays(c.days), c.dateTime) << c.days;
    }
}

TEST(DateTimeFormatTest, RoundTripKeepsMilliseconds) {
    // Each case includes milliseconds, so any rounding to whole seconds would fail the round trip.
    for (const QDateTime& dateTime : {at(2026, 3, 1, 23, 59, 59, 999), at(1970, 1, 1, 0, 0, 0, 1),
                                      at(2099, 6, 15, 13, 14, 15, 500)})
        EXPECT_EQ(fromDays(toDays(dateTime)), dateTime)
            << dateTime.toString(Qt::ISODateWithMs).toStdString();
}

TEST(DateTimeFormatTest, NearlyWholeDaysRoundIntoTheNextDay) {
    // A value 1e-10 of a day below a whole day must round to that midnight, not to 23:59:59.999 of
    // the day before. This holds on both sides of zero.
    EXPECT_EQ(fromDays(46368.0 - 1e-10), at(2026, 12, 12));
    EXPECT_EQ(fromDays(-2.0 + 1e-10), at(1899, 12, 28));
}

TEST(DateTimeFormatTest, UnreadableDaysGiveAnInvalidDateTime) {
    // NaN, infinities, huge magnitudes and 2958466.0 must all be rejected instead of producing a
    // date.
    for (const double days : {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), 1e300, -1e300, 2958466.0})
        EXPECT_FALSE(fromDays(days).isValid()) << days;
    // An invalid QDateTime converts to 0.0.
    EXPECT_EQ(toDays(QDateTime()), 0.0);
}

// Months, days and 12-hour hours have no leading zeros in shortDate and longTime. Midnight reads
// as 12 AM and noon as 12 PM. timeOfDay and fileStamp use zero-padded 24-hour fields.
TEST(DateTimeFormatTest, TextsUseFixedEnUsForms) {
    const struct {
        QDateTime dateTime;
        const char* shortDate;
        const char* longTime;
        const char* timeOfDay;
        const char* fileStamp;
    } cases[] = {
        {at(2026, 12, 5, 15, 4, 5), "12/5/2026", "3:04:05 PM", "15:04:05", "2026-12-05-150405"},
        {at(2026, 1, 9, 0, 0, 0), "1/9/2026", "12:00:00 AM", "00:00:00", "2026-01-09-000000"},
        {at(2026, 7, 31, 12, 30, 0), "7/31/2026", "12:30:00 PM", "12:30:00", "2026-07-31-123000"},
        {at(1999, 10, 10, 11, 59, 59), "10/10/1999", "11:59:59 AM", "11:59:59",
         "1999-10-10-115959"},
        {at(2000, 2, 29, 23, 0, 9), "2/29/2000", "11:00:09 PM", "23:00:09", "2000-02-29-230009"},
    };
    for (const auto& c : cases) {
        const QDate date = c.dateTime.date();
        const QTime time = c.dateTime.time();
        EXPECT_EQ(shortDate(date).toStdString(), c.shortDate);
        EXPECT_EQ(longTime(time).toStdString(), c.longTime);
        EXPECT_EQ(timeOfDay(time).toStdString(), c.timeOfDay);
        EXPECT_EQ(fileStamp(c.dateTime).toStdString(), c.fileStamp);
        // isoDate must equal the first ten characters of fileStamp, for example 2026-12-05.
        EXPECT_EQ(isoDate(date).toStdString(), std::string(c.fileStamp).substr(0, 10));
    }
}

// Each formatter returns an empty string for an invalid value.
TEST(DateTimeFormatTest, InvalidValuesGiveEmptyTexts) {
    EXPECT_TRUE(shortDate(QDate()).isEmpty());
    EXPECT_TRUE(longTime(QTime()).isEmpty());
    EXPECT_TRUE(timeOfDay(QTime()).isEmpty());
    EXPECT_TRUE(isoDate(QDate()).isEmpty());
    EXPECT_TRUE(fileStamp(QDateTime()).isEmpty());
}

} // namespace
