/*
 * Implements the operator interface with modal Qt dialogs, parented to whichever application
 * window is active when the call is made. The constructor registers the object through
 * Operator::install and the destructor registers null, so the registration lasts exactly as long
 * as the object does.
 */
#include "gui/DesktopOperator.h"

#include "gui/BugReportDialog.h"
#include "gui/LogCleanupDialog.h"
#include "gui/QuestionDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace {
QWidget* dialogParent() {
    // This is null when no window of the application is active, and the dialog is then a top-level
    // window.
    return QApplication::activeWindow();
}
} // namespace

DesktopOperator::DesktopOperator() {
    Operator::install(this);
}

DesktopOperator::~DesktopOperator() {
    Operator::install(nullptr);
}

Operator::Answer DesktopOperator::ask(const QString& text, Buttons buttons, int countdownSeconds,
                                      const LogSink& log) {
    QApplication::beep();
    QuestionDialog dialog(text, buttons, countdownSeconds, dialogParent());
    // The answer is read only after exec returns, so the log line is written when the dialog
    // closes, not when it opens.
    dialog.exec();
    const Answer answer = dialog.answer();
    if (log) log(describe(text, answer));
    return answer;
}

void DesktopOperator::showMessage(const QString& text, const LogSink& log) {
    const QString shown = QuestionDialog::displayText(text);
    // The log gets the message on a single line: newlines become spaces in a copy, and the box
    // still shows the original line breaks.
    if (log)
        log(QStringLiteral("Message: %1")
                .arg(QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    QMessageBox box(QMessageBox::Information, QApplication::applicationName(), shown,
                    QMessageBox::Ok, dialogParent());
    box.exec();
}

QString DesktopOperator::chooseFile(const QString& caption, const QString& filter, bool forSaving) {
    return forSaving ? QFileDialog::getSaveFileName(dialogParent(), caption, QString(), filter)
                     : QFileDialog::getOpenFileName(dialogParent(), caption, QString(), filter);
}

Operator::Answer DesktopOperator::confirmLogCleanup(const QString& text, const QStringList& files,
                                                    int countdownSeconds) {
    LogCleanupDialog dialog(text, files, countdownSeconds, dialogParent());
    // Anything but acceptance, including closing the window, counts as Cancel.
    return dialog.exec() == QDialog::Accepted ? Answer::Ok : Answer::Cancel;
}

void DesktopOperator::reviewBugReport(BugReportReview& review) {
    BugReportDialog dialog(review, dialogParent());
    dialog.exec();
}
