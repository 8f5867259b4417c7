#pragma once

#include <QDialog>
#include <QStringList>

class QLabel;
class Countdown;

// The log purge's question (TformLogCleanup): the files it would delete, and a countdown that
// presses Cancel when it runs out. The count is lowered once as the dialog is made, so a
// countdown of 15 shows 14 first.
class LogCleanupDialog : public QDialog {
    Q_OBJECT
public:
    LogCleanupDialog(const QString& text, const QStringList& files, int countdownSeconds,
                     QWidget* parent = nullptr);
    ~LogCleanupDialog() override;

    QString countdownText() const;
    static QString countdownLine(int seconds);

private:
    QLabel* countdownLabel;
    Countdown* countdown;
};
