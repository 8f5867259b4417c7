/*
 * Tests runLogPurge on log files whose modification times are set relative to a ManualClock, which
 * SetUp installs and TearDown removes. The RecordingOperator stands in for the console: it records
 * every question and answers Cancel unless a test sets another answer. Each test fills the
 * temporary Logs folder with batches of files of chosen age and extension, runs the purge with 10
 * as its second argument, and checks the returned list, the files left in the folder and what the
 * operator was asked.
 */
#include "shell/LogPurge.h"
#include "base/Clock.h"
#include "formats/DateTimeFormat.h"
#include "support/RecordingOperator.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {
class LogPurgeTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock); }
    void TearDown() override { Clock::install(nullptr); }

    // Files whose modification time lies `ageDays` before the test clock.
    void makeFiles(int count, double ageDays, const QString& extension = QStringLiteral("tslog")) {
        for (int i = 0; i < count; ++i) {
            // Age and index both go into the name, so batches never overwrite each other; age
            // 10.01 and index 3 give "Logs/f10.01-3.tslog".
            const QString name =
                QStringLiteral("Logs/f%1-%2.%3").arg(ageDays).arg(i).arg(extension);
            folder.write(name, "line\r\n");
            QFile file(folder.file(name));
            file.open(QIODevice::ReadWrite);
            // The clock counts in days, so an age of 10.01 places the modification time just over
            // ten days before the test clock.
            file.setFileTime(fromDays(clock.now() - ageDays), QFileDevice::FileModificationTime);
        }
    }
    int remaining() const { return QDir(folder.file("Logs")).entryList(QDir::Files).size(); }

    // The test clock starts at the real current time, in days, so the file times set from it lie
    // in the recent past.
    ManualClock clock{toDays(QDateTime::currentDateTime())};
    TempDataDir folder;
    RecordingOperator console;
};

TEST_F(LogPurgeTest, MoreThanTenOldLogsAreDeletedWithoutAsking) {
    makeFiles(11, 10.01);
    makeFiles(3, 9.5);
    makeFiles(12, 30, QStringLiteral("txt"));
    // Only the eleven .tslog files 10.01 days old are purged; the three at 9.5 days and the twelve
    // .txt files stay, which leaves 3 + 12 = 15.
    EXPECT_EQ(runLogPurge(folder.file("Logs"), 10, true).size(), 11);
    EXPECT_EQ(remaining(), 15);
    EXPECT_TRUE(console.questions.isEmpty());
}

TEST_F(LogPurgeTest, TenOldLogsOrAnyNumberOfYoungOnesAreLeftAlone) {
    // Ten files 40 days old are not more than ten, and files 9.9 days old are under the age limit,
    // so nothing is deleted.
    makeFiles(10, 40);
    makeFiles(50, 9.9);
    EXPECT_TRUE(runLogPurge(folder.file("Logs"), 10, true).isEmpty());
    EXPECT_EQ(remaining(), 60);
}

TEST_F(LogPurgeTest, WithoutAutoPurgeTheOperatorDecides) {
    makeFiles(11, 12);
    // The operator's default answer is Cancel, so the first run asks once and deletes nothing.
    EXPECT_TRUE(runLogPurge(folder.file("Logs"), 10, false).isEmpty()); // the countdown cancels
    ASSERT_EQ(console.questions.size(), 1);
    EXPECT_TRUE(console.questions.first().startsWith(
        "Maintenance operation: the following temporary files will be deleted, if you accept."));
    EXPECT_EQ(remaining(), 11);

    // With Ok as the answer, the same eleven files are deleted on the second run.
    console.answer = Operator::Answer::Ok;
    EXPECT_EQ(runLogPurge(folder.file("Logs"), 10, false).size(), 11);
    EXPECT_EQ(remaining(), 0);
}

TEST_F(LogPurgeTest, MissingFolderEndsSilently) {
    EXPECT_TRUE(runLogPurge(folder.file("absent"), 10, true).isEmpty());
    EXPECT_TRUE(console.questions.isEmpty());
}
} // namespace
