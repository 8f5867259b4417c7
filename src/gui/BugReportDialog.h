#pragma once

#include <QDialog>

struct BugReportReview;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class Countdown;

// "Bug Report": the report, a comment and the two remembered choices. Its countdown presses
// Continue after 20 seconds unless the mouse moves over the dialog, which stops it for good.
class BugReportDialog : public QDialog {
    Q_OBJECT
public:
    explicit BugReportDialog(BugReportReview& review, QWidget* parent = nullptr);
    ~BugReportDialog() override;

    QString countdownText() const;
    bool isCountingDown() const;
    static QString countdownLine(int seconds);
    QCheckBox& reportBox() { return *allowReport; }
    QCheckBox& screenshotBox() { return *allowScreenshot; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyScreenshotRule();
    void finish(bool shutdown);
    void saveToFile();
    void stopCountdown();

    BugReportReview& review;
    QPlainTextEdit* comment;
    QCheckBox* allowReport;
    QCheckBox* allowScreenshot;
    QLabel* countdownLabel;
    QLabel* statusLine;
    Countdown* countdown;
};
