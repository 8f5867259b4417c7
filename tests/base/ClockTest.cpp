// The system clock counts local time in days; its very first reading must already hold the
// local offset (it is looked up once a minute, and the first lookup once went missing).
#include "base/Clock.h"
#include "formats/DateTimeFormat.h"

#include <QDateTime>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

TEST(SystemClockTest, FirstReadingCountsTheLocalOffset) {
    // Five hours east of UTC all year, so that local time and UTC differ on any machine.
    setenv("TZ", "XYZ-5", 1);
    tzset();
    const SystemClock clock;
    const double reading = clock.now();
    const double local = toDays(QDateTime::currentDateTime());
    EXPECT_NEAR(reading, local, 2 * kSecondInDays);
    EXPECT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 5 * 3600);
}
