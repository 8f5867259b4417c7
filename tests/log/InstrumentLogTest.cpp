/*
 * Checks the instrument log through what it produces: the base file name it derives from an
 * instrument name, the Latin-1 text it writes to the day's file in the log folder, and the rows it
 * keeps for display in the general and problem lists. The fixture points the folders at a
 * temporary data directory and installs a manual clock two seconds before midnight. It resets the
 * last logged day before opening the file. Every test therefore writes to the same file, and that
 * file's first line is dated 12/12/2026.
 */
#include "log/InstrumentLog.h"
#include "base/Clock.h"
#include "base/Folders.h"
#include "formats/DateTimeFormat.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {
// The expected bases show the rules under test. Text up to a colon or backslash is dropped, and so
// are the last dot and what follows it. A slash or question mark becomes an underscore, an empty
// name becomes Unknown, and every base ends with a dash.
TEST(InstrumentLogName, BaseNames) {
    const struct {
        const char* name;
        const char* base;
    } cases[] = {
        {"Lab:QMS/1.2", "QMS_1-"},  {"", "Unknown-"},    {"Bench one", "Bench one-"},
        {"C:\\x\\rga.cfg", "rga-"}, {"what?", "what_-"}, {"a.b.c", "a.b-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstrumentLog::baseName(c.name), QString(c.base)) << c.name;
}

class InstrumentLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(data.path(), data.path());
        QDir().mkpath(Folders::logFolder());
        Clock::install(&clock);
        // The last logged day is reset through the class rather than the log object, so it is
        // shared state. Without this reset, a day left over from an earlier test could add or
        // suppress the day separator on the first line.
        InstrumentLog::resetLastLoggedDay();
        log.openLogFile(QStringLiteral("Lab:QMS/1.2"));
    }
    void TearDown() override { Clock::install(nullptr); }
    QString fileText() const {
        return QString::fromLatin1(data.read("Logs/QMS_1-2026-12-12.tslog"));
    }

    // Starting at 23:59:58 lets a five-second advance cross midnight in the separator test while
    // the file name stays 2026-12-12.
    ManualClock clock{toDays(QDateTime(QDate(2026, 12, 12), QTime(23, 59, 58)))};
    TempDataDir data;
    bool detailed = false;
    bool raw = false;
    // Both callbacks read the fixture's flags on each log call, so setting detailed or raw in a
    // test changes the filtering from the next line on.
    InstrumentLog log{[this] { return detailed; }, [this] { return raw; }};
};

TEST_F(InstrumentLogTest, LinesCarryDateTimeAndKindMarks) {
    // The STX and ETX characters around the reply are written as angle brackets, both in the file
    // and in the display row.
    log.log(QStringLiteral("\x02"
                           "1:OK\x03"),
            LogReply);
    // Only the first line of the error text reaches the file, and the error mark sits between the
    // date and the time.
    log.logError(QStringLiteral("Unable to start server\r\nsecond line"));
    EXPECT_EQ(fileText(),
              QStringLiteral("12/12/2026 23:59:58 <1:OK>\r\n"
                             "12/12/2026 ###ERRROR### 23:59:58 Unable to start server\r\n"));
    // Only the error becomes a problem row, and its text starts with the time but not the date.
    ASSERT_EQ(log.problemRows().size(), 1u);
    EXPECT_EQ(log.problemRows().front().text, QStringLiteral("23:59:58 Unable to start server"));
    EXPECT_EQ(log.generalRows().front().text, QStringLiteral("<1:OK>"));
}

TEST_F(InstrumentLogTest, FiltersByKindAndSwitches) {
    log.log(QStringLiteral("raw out"), LogRawOut);
    log.log(QStringLiteral("detail"), LogDetail);
    // While both switches are off, the raw and detail kinds are dropped, and so is an empty client
    // command.
    log.log(QString(), LogClientCommand);
    EXPECT_TRUE(log.generalRows().empty());
    raw = true;
    detailed = true;
    log.log(QStringLiteral("raw in"), LogRawIn);
    log.logDetail(QStringLiteral("detail"));
    // With both switches on, the raw input, the detail line and the line of kind 12 each give a
    // row, three in all.
    log.log(QStringLiteral("script line"), 12);
    EXPECT_EQ(log.generalRows().size(), 3u);
}

// Crossing midnight writes one separator line dated the new day. The later lines keep going to the
// file named for the first day, and no second separator follows.
TEST_F(InstrumentLogTest, DaySeparatorOnceAcrossMidnightWithTheFileNameKept) {
    log.log(QStringLiteral("before"));
    clock.advanceSeconds(5);
    log.log(QStringLiteral("after"));
    log.log(QStringLiteral("later"));
    EXPECT_EQ(fileText(), QStringLiteral("12/12/2026 23:59:58 before\r\n"
                                         "12/13/2026 00:00:03 --------------\r\n"
                                         "12/13/2026 00:00:03 after\r\n"
                                         "12/13/2026 00:00:03 later\r\n"));
}

TEST_F(InstrumentLogTest, RowsAreCutForDisplayAndTrimmedInBlocks) {
    const QString longText(100, QLatin1Char('x'));
    log.log(longText);
    // A display row is cut to 80 characters, 77 of the text plus three dots, while the file keeps
    // the full line.
    EXPECT_EQ(log.generalRows().back().text, QString(77, QLatin1Char('x')) + "...");
    EXPECT_TRUE(fileText().contains(longText));
    for (int i = 1; i <= 1500; ++i)
        log.log(QString::number(i));
    // 1501 rows trim to 1001: the first row stays, the next 500 go.
    ASSERT_EQ(log.generalRows().size(), 1001u);
    // The row kept at the front is the cut 100-character line from before the loop, still 80
    // characters long.
    EXPECT_EQ(log.generalRows().front().text.size(), 80);
    EXPECT_EQ(log.generalRows().at(1).text, QStringLiteral("501"));
}

// The fixture's log already holds the day's file, so a second log for the same instrument cannot
// create it. It stays closed and records one problem row, stamped with the clock's time.
TEST_F(InstrumentLogTest, ASecondWriterIsRefused) {
    InstrumentLog second{[] { return false; }, [] { return false; }};
    second.openLogFile(QStringLiteral("Lab:QMS/1.2"));
    EXPECT_FALSE(second.isFileOpen());
    ASSERT_EQ(second.problemRows().size(), 1u);
    EXPECT_EQ(second.problemRows().front().text,
              QStringLiteral("23:59:58 Unable to create log file"));
}
} // namespace
