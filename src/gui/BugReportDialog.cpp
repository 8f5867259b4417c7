/*
 * Shows a bug report's text read-only and collects the user's choices about sending it, writing
 * them back into the BugReportReview it was given. A countdown started in the constructor ends the
 * dialog as Continue with the current choices, unless mouse movement over the dialog stops it
 * first. Continue, Shutdown Program and the countdown's expiry all end through finish, which
 * copies the checkboxes and comment into the review and accepts. Save to File leaves the dialog
 * open.
 */
#include "gui/BugReportDialog.h"

#include "base/Operator.h"
#include "gui/Countdown.h"

#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const char* const explanation =
    "Program has encountered a problem. With your permission, it will send us information about "
    "the problem and the screenshot, to help us fix it. Your choice will be remembered and used "
    "automatically next time the problem occurs, if no user activity occurs within 20 seconds. "
    "You can also enter your own comment about the problem, for example what you think may have "
    "caused it. If the program becomes unstable after this problem, please restart it.";

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}
} // namespace

BugReportDialog::BugReportDialog(BugReportReview& review, QWidget* parent)
    : QDialog(parent)
    , review(review) {
    setObjectName(QStringLiteral("formBugReport"));
    setWindowTitle(QStringLiteral("Bug Report"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(QLatin1String(explanation), this));
    layout->addWidget(new QLabel(QStringLiteral("Contents"), this));
    auto* contents = new QPlainTextEdit(review.text, this);
    contents->setReadOnly(true);
    contents->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    contents->setMinimumSize(560, 200);
    layout->addWidget(contents, 1);
    layout->addWidget(new QLabel(QStringLiteral("User comment"), this));
    comment = new QPlainTextEdit(this);
    comment->setObjectName(QStringLiteral("mComment"));
    comment->setMaximumHeight(70);
    layout->addWidget(comment);

    allowReport = new QCheckBox(QStringLiteral("Allow sending bug report and user comment"), this);
    // The checkboxes start from the choices already in the review, and finish overwrites those
    // choices later.
    allowReport->setChecked(review.allowReport);
    allowScreenshot = new QCheckBox(QStringLiteral("Allow sending screenshot"), this);
    allowScreenshot->setChecked(review.allowScreenshot);
    // clicked fires only on user clicks, so the rule is also applied once below for the starting
    // state.
    connect(allowReport, &QCheckBox::clicked, this, &BugReportDialog::applyScreenshotRule);
    layout->addWidget(allowReport);
    layout->addWidget(allowScreenshot);
    applyScreenshotRule();

    // The label starts at the full count, and secondsLeftChanged updates it afterwards.
    countdownLabel = new QLabel(countdownLine(Operator::bugReportCountdownSeconds), this);
    countdownLabel->setObjectName(QStringLiteral("lCountdown"));
    layout->addWidget(countdownLabel);
    countdown = new Countdown(Operator::bugReportCountdownSeconds, this);
    connect(countdown, &Countdown::secondsLeftChanged, this,
            [this](int left) { countdownLabel->setText(countdownLine(left)); });
    // Expiry finishes as Continue, not as Shutdown.
    connect(countdown, &Countdown::expired, this, [this] { finish(false); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto button = [&](const QString& caption, auto action) {
        auto* b = new QPushButton(caption, this);
        connect(b, &QPushButton::clicked, this, action);
        buttons->addWidget(b);
    };
    button(QStringLiteral("Continue"), [this] { finish(false); });
    button(QStringLiteral("Shutdown Program"), [this] { finish(true); });
    button(QStringLiteral("Save to File"), [this] { saveToFile(); });
    layout->addLayout(buttons);
    statusLine = new QLabel(this);
    statusLine->setObjectName(QStringLiteral("lStatus"));
    statusLine->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(statusLine);

    // Mouse movement anywhere over the dialog counts as someone being there.
    setMouseTracking(true);
    // Only the widgets that exist at this point are filtered, so any widget meant to stop the
    // countdown must be created above this loop.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->setMouseTracking(true);
        child->installEventFilter(this);
    }
    installEventFilter(this);
}

BugReportDialog::~BugReportDialog() = default;

QString BugReportDialog::countdownLine(int seconds) {
    return QStringLiteral("Resuming in %1 seconds").arg(seconds);
}

QString BugReportDialog::countdownText() const {
    // isVisible also needs the dialog itself shown, so this is empty before show while
    // isCountingDown is already true. isHidden looks only at the label's own hide.
    return countdownLabel->isVisible() ? countdownLabel->text() : QString();
}

bool BugReportDialog::isCountingDown() const {
    return !countdownLabel->isHidden();
}

bool BugReportDialog::eventFilter(QObject* watched, QEvent* event) {
    // Any mouse move stops the countdown, and the event is then handed to the base filter.
    if (event->type() == QEvent::MouseMove) stopCountdown();
    return QDialog::eventFilter(watched, event);
}

void BugReportDialog::stopCountdown() {
    countdown->stop();
    countdownLabel->hide();
}

// The screenshot may go only with the report, and only when there is one.
void BugReportDialog::applyScreenshotRule() {
    // Unchecking the report also unchecks the screenshot. The screenshot box is enabled only while
    // the report is allowed and the review has a screenshot.
    if (!allowReport->isChecked()) allowScreenshot->setChecked(false);
    allowScreenshot->setEnabled(allowReport->isChecked() && review.hasScreenshot);
}

void BugReportDialog::finish(bool shutdown) {
    // The countdown stops first so that its expiry cannot call finish again after the choices are
    // taken.
    stopCountdown();
    review.allowReport = allowReport->isChecked();
    review.allowScreenshot = allowScreenshot->isChecked();
    review.comment = comment->toPlainText();
    review.shutdown = shutdown;
    // The status is set only when continuing with a report allowed. Shutting down shows nothing.
    if (!shutdown && review.allowReport) statusLine->setText(QStringLiteral("Sending bug report"));
    accept();
}

void BugReportDialog::saveToFile() {
    const QString path = Operator::current().chooseFile(QStringLiteral("Save to File"),
                                                        QStringLiteral("Text files (*.txt)"), true);
    // An empty path, as from cancelling, writes nothing.
    if (path.isEmpty()) return;
    QFile file(path);
    // If the file fails to open or write, the status line shows its error text. The dialog stays
    // open either way.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(review.text.toUtf8()) < 0)
        statusLine->setText(file.errorString());
}
