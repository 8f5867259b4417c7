#pragma once

#include "base/Operator.h"

// The person at the desktop: questions and messages as modal dialogs (each runs a nested event
// loop, so instruments and clients are served while it waits), files through the file dialog.
// Installed for as long as it lives.
class DesktopOperator : public Operator {
public:
    DesktopOperator();
    ~DesktopOperator() override;

    Answer ask(const QString& text, Buttons buttons, int countdownSeconds,
               const LogSink& log) override;
    void showMessage(const QString& text, const LogSink& log) override;
    QString chooseFile(const QString& caption, const QString& filter, bool forSaving) override;
    Answer confirmLogCleanup(const QString& text, const QStringList& files,
                             int countdownSeconds) override;
    void reviewBugReport(BugReportReview& review) override;
};
