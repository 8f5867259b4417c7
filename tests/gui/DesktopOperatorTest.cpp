// The operator at the desktop: questions whose countdown answers for them on the process clock,
// and the log purge's own question.
#include "DesktopFixture.h"

#include "base/Clock.h"
#include "gui/DesktopOperator.h"
#include "gui/LogCleanupDialog.h"
#include "gui/QuestionDialog.h"
#include "shell/LogPurge.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {
class DesktopOperatorTest : public ::testing::Test {
protected:
    DesktopOperatorTest() { Clock::install(&clock); }
    ~DesktopOperatorTest() override { Clock::install(nullptr); }

    // Runs the clock forward and lets the dialog see it.
    template <class Dialog> bool advanceUntilShown(Dialog* dialog, double seconds, int expected) {
        clock.advanceSeconds(seconds);
        const QString line = Dialog::countdownLine(expected);
        return QTest::qWaitFor([&] { return dialog->countdownText() == line; }, 2000);
    }

    ManualClock clock{SystemClock().now()};
    DesktopOperator desktop;
};

QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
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
        onModalDialog([&](QWidget* widget) {
            auto* dialog = qobject_cast<QuestionDialog*>(widget);
            ASSERT_NE(dialog, nullptr);
            shown << dialog->countdownText();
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
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged.first().startsWith("Question: Wrong instrument? Answer: "));
    }
}

TEST_F(DesktopOperatorTest, AButtonAnswersBeforeTheCountdownAndAQuestionWithoutOneWaits) {
    onModalDialog([](QWidget* dialog) { buttonNamed(dialog, QStringLiteral("Yes"))->click(); });
    EXPECT_EQ(Operator::current().ask(QStringLiteral("Switch?"), Operator::Buttons::YesNo, 10),
              Operator::Answer::Yes);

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
        EXPECT_TRUE(advanceUntilShown(dialog, 13.5, 1));
        clock.advanceSeconds(0.5);
    });
    EXPECT_TRUE(runLogPurge(logs.path(), 10, false).isEmpty());
    EXPECT_EQ(firstLine, QStringLiteral("Aborting in 14 seconds"));
    EXPECT_EQ(listed, paths.join(QLatin1Char('\n')));
    EXPECT_EQ(QDir(logs.path()).entryList({QStringLiteral("*.tslog")}).size(), 11);

    onModalDialog([](QWidget* dialog) { buttonNamed(dialog, QStringLiteral("OK"))->click(); });
    EXPECT_EQ(runLogPurge(logs.path(), 10, false), paths);
    EXPECT_TRUE(QDir(logs.path()).entryList({QStringLiteral("*.tslog")}).isEmpty());
}
