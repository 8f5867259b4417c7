/*
 * Builds the log purge's question from a message, the file list and a countdown. The Countdown's
 * ticks rewrite the label, and its expiry rejects the dialog just as Cancel does. However the
 * dialog ends, the finished signal stops the countdown.
 */
#include "gui/LogCleanupDialog.h"

#include "gui/Countdown.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

LogCleanupDialog::LogCleanupDialog(const QString& text, const QStringList& files,
                                   int countdownSeconds, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("formLogCleanup"));
    setWindowTitle(QStringLiteral("Log Cleanup"));
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(text, this);
    message->setWordWrap(true);
    layout->addWidget(message);

    // One file per line in a read-only, unwrapped, fixed-width box, so long paths scroll sideways
    // instead of breaking.
    auto* list = new QPlainTextEdit(files.join(QLatin1Char('\n')), this);
    list->setObjectName(QStringLiteral("mFiles"));
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    list->setMinimumSize(520, 180);
    layout->addWidget(list, 1);

    // Clamped at zero: a countdown of 1 or less starts both the label and the Countdown at 0.
    const int seconds = std::max(0, countdownSeconds - 1);
    countdownLabel = new QLabel(countdownLine(seconds), this);
    countdownLabel->setObjectName(QStringLiteral("lCountdown"));
    layout->addWidget(countdownLabel);
    countdown = new Countdown(seconds, this);
    connect(countdown, &Countdown::secondsLeftChanged, this,
            [this](int left) { countdownLabel->setText(countdownLine(left)); });
    connect(countdown, &Countdown::expired, this, &QDialog::reject);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Ties the countdown's end to the dialog's end, whichever of OK, Cancel or expiry caused it.
    connect(this, &QDialog::finished, countdown, &Countdown::stop);
    layout->addWidget(buttons);
}

LogCleanupDialog::~LogCleanupDialog() = default;

QString LogCleanupDialog::countdownLine(int seconds) {
    return QStringLiteral("Aborting in %1 seconds").arg(seconds);
}

QString LogCleanupDialog::countdownText() const {
    return countdownLabel->text();
}
