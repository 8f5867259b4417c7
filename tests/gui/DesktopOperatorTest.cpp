// The operator at the desktop: questions whose countdown answers for them on the process clock,
// and the log purge's own question.
#include "DesktopFixture.h"

#include "base/Clock.h"
#include "gui/BugReportDialog.h"
#include "gui/DesktopOperator.h"
#include "gui/LogCleanupDialog.h"
#include "gui/QuestionDialog.h"
#include "shell/LogPurge.h"

#include <QCheckBox>
#include <QDir>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {
// The fixture installs a ManualClock as the process clock, so countdowns move only when a test
// advances it. The destructor body runs before the clock member dies and removes it again.
class DesktopOperatorTest : public ::testing::Test {
protected:
    DesktopOperatorTest() {
        Clock::install(&clock);
        // Closing a dialog must not end the shared application.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    ~DesktopOperatorTest() override { Clock::install(nullptr); }

    // Runs the clock forward and lets the dialog see it.
    template <class Dialog> bool advanceUntilShown(Dialog* dialog, double seconds, int expected) {
        clock.advanceSeconds(seconds);
        const QString line = Dialog::countdownLine(expected);
        // The dialog notices the new time on its own, so its countdown text is polled for up to
        // two seconds until it reads the expected line.
        return QTest::qWaitFor([&] { return dialog->countdownText() == line; }, 2000);
    }

    // Starting from the real time keeps file dates on disk comparable with the clock.
    ManualClock clock{SystemClock().now()};
    DesktopOperator desktop;
};

QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
    // Mnemonic ampersands are stripped before comparing; no match gives nullptr.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text().remove(QLatin1Char('&')) == text) return button;
    return nullptr;
}
} // namespace

TEST_F(DesktopOperatorTest, CountdownQuestionAnswersAsCancelWhenItsTimeRunsOut) {
    const struct {
        Operator::Buttons buttons;
        Operator::Answer expected;
    } cases[] = {
        {Operator::Buttons::YesNo, Operator::Answer::No},
        {Operator::Buttons::OkCancel, Operator::Answer::Cancel},
    };
    for (const auto& c : cases) {
        QStringList shown;
        // The step is armed before ask(), because ask() blocks in the modal dialog until it is
        // answered.
        onModalDialog([&](QWidget* widget) {
            auto* dialog = qobject_cast<QuestionDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            shown << dialog->countdownText();
            // After 3.5 of 10 seconds, 6.5 remain and show as 7. Then 6.5 more reach the full 10,
            // and the question closes with No or Cancel.
            EXPECT_TRUE(advanceUntilShown(dialog, 3.5, 7));
            shown << dialog->countdownText();
            clock.advanceSeconds(6.5);
        });
        QStringList logged;
        const auto answer =
            Operator::current().ask(QStringLiteral("Wrong instrument?"), c.buttons, 10,
                                    [&](const QString& line) { logged << line; });
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(shown, (QStringList{"Closing in 10 seconds", "Closing in 7 seconds"}));
        // The exchange is logged once through the callback, as the question followed by its
        // answer.
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged.first().startsWith("Question: Wrong instrument? Answer: "));
    }
}

TEST_F(DesktopOperatorTest, AButtonAnswersBeforeTheCountdownAndAQuestionWithoutOneWaits) {
    onModalDialog([](QWidget* dialog) { buttonNamed(dialog, QStringLiteral("Yes"))->click(); });
    EXPECT_EQ(Operator::current().ask(QStringLiteral("Switch?"), Operator::Buttons::YesNo, 10),
              Operator::Answer::Yes);

    // ask() without a countdown argument shows no countdown: an hour on the clock and 300 ms of
    // events leave the dialog open until a button answers.
    onModalDialog([this](QWidget* widget) {
        auto* dialog = qobject_cast<QuestionDialog*>(widget);
        EXPECT_TRUE(dialog->countdownText().isEmpty());
        clock.advanceSeconds(3600);
        QTest::qWait(300);
        EXPECT_TRUE(dialog->isVisible());
        buttonNamed(dialog, QStringLiteral("Yes"))->click();
    });
    EXPECT_EQ(Operator::current().ask(QStringLiteral("Remove?"), Operator::Buttons::YesNo),
              Operator::Answer::Yes);
}

TEST_F(DesktopOperatorTest, LogCleanupListsTheOldLogsAndCancelsItselfAfterFourteenSeconds) {
    TempDataDir logs;
    QStringList paths;
    // Eleven logs are written; the clock then moves 20 days past their modification times.
    for (int i = 0; i < 11; ++i) {
        const QString name = QStringLiteral("Instrument-2026-11-%1.tslog").arg(i + 10);
        logs.write(name, "line\r\n");
        paths << QDir(logs.path()).absoluteFilePath(name);
    }
    clock.advanceSeconds(20 * 86400.0); // the files are 20 days old now

    QString firstLine;
    QString listed;
    onModalDialog([&](QWidget* widget) {
        auto* dialog = qobject_cast<LogCleanupDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Log Cleanup"));
        firstLine = dialog->countdownText();
        listed = dialog->findChild<QPlainTextEdit*>()->toPlainText();
        // The dialog starts at 14 seconds; after 13.5, 0.5 remain and show as 1, and the last 0.5
        // ends the countdown, which cancels the purge.
        EXPECT_TRUE(advanceUntilShown(dialog, 13.5, 1));
        clock.advanceSeconds(0.5);
    });
    // A cancelled purge returns no paths and deletes nothing, so all 11 files remain.
    EXPECT_TRUE(runLogPurge(logs.path(), 10, false).isEmpty());
    EXPECT_EQ(firstLine, QStringLiteral("Aborting in 14 seconds"));
    EXPECT_EQ(listed, paths.join(QLatin1Char('\n')));
    EXPECT_EQ(QDir(logs.path()).entryList({QStringLiteral("*.tslog")}).size(), 11);

    onModalDialog([](QWidget* dialog) { buttonNamed(dialog, QStringLiteral("OK"))->click(); });
    // With OK the purge returns the listed paths and the files are gone.
    EXPECT_EQ(runLogPurge(logs.path(), 10, false), paths);
    EXPECT_TRUE(QDir(logs.path()).entryList({QStringLiteral("*.tslog")}).isEmpty());
}

TEST_F(DesktopOperatorTest, BugReportContinuesByItselfAfterTwentySecondsWithTheRememberedChoices) {
    BugReportReview review;
    review.text = QStringLiteral("Exception: something went wrong");
    review.allowReport = true;
    review.allowScreenshot = true;
    QString first;
    bool screenshotBoxEnabled = true;
    onModalDialog([&](QWidget* widget) {
        auto* dialog = qobject_cast<BugReportDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        first = dialog->countdownText();
        // hasScreenshot is left unset, so the screenshot box starts disabled.
        screenshotBoxEnabled = dialog->screenshotBox().isEnabled();
        // Of 20 seconds, 10.5 leave 9.5, shown as 10; 9.5 more run the countdown out and the
        // dialog continues on its own.
        EXPECT_TRUE(advanceUntilShown(dialog, 10.5, 10));
        clock.advanceSeconds(9.5);
    });
    Operator::current().reviewBugReport(review);
    EXPECT_EQ(first, QStringLiteral("Resuming in 20 seconds"));
    // A report without a screenshot cannot send one.
    EXPECT_FALSE(screenshotBoxEnabled);
    // Running out keeps the choices as given: the report is still allowed, there is no shutdown
    // and there is no comment.
    EXPECT_TRUE(review.allowReport);
    EXPECT_FALSE(review.shutdown);
    EXPECT_TRUE(review.comment.isEmpty());
}

TEST_F(DesktopOperatorTest, MouseOverTheBugReportStopsItsCountdownForGood) {
    BugReportReview review;
    review.allowReport = true;
    review.hasScreenshot = true;
    review.allowScreenshot = true;
    onModalDialog([this](QWidget* widget) {
        auto* dialog = qobject_cast<BugReportDialog*>(widget);
        EXPECT_TRUE(dialog->screenshotBox().isEnabled());
        QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        // A mouse move over the dialog ends the countdown; 60 seconds on the clock then leave it
        // open.
        QApplication::sendEvent(dialog, &move);
        EXPECT_FALSE(dialog->isCountingDown());
        clock.advanceSeconds(60);
        QTest::qWait(300);
        EXPECT_TRUE(dialog->isVisible());
        // Without the report the screenshot goes neither.
        dialog->reportBox().click();
        EXPECT_FALSE(dialog->screenshotBox().isChecked());
        EXPECT_FALSE(dialog->screenshotBox().isEnabled());
        // The comment field is found by its object name, and its text is written back into
        // review.comment.
        dialog->findChild<QPlainTextEdit*>(QStringLiteral("mComment"))
            ->setPlainText(QStringLiteral("after a scan"));
        // Leaving by Shutdown Program sets review.shutdown, and the unchecked report box clears
        // both permissions.
        buttonNamed(dialog, QStringLiteral("Shutdown Program"))->click();
    });
    Operator::current().reviewBugReport(review);
    EXPECT_TRUE(review.shutdown);
    EXPECT_FALSE(review.allowReport);
    EXPECT_FALSE(review.allowScreenshot);
    EXPECT_EQ(review.comment, QStringLiteral("after a scan"));
}
