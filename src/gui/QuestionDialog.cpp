/*
 * Builds a modal question box with a warning icon, the message, an optional countdown line and the
 * buttons of the chosen set. Each button is wired to its answer. Button clicks and countdown
 * expiry both end in answerWith, which stores the answer, stops the countdown and closes the box.
 * The stored answer starts as the closing answer, so a box shut by Escape or its title bar reports
 * Cancel or No without any button.
 */
#include "gui/QuestionDialog.h"

#include "gui/Countdown.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {
// What closing the box without a button means: Cancel, which counts as No.
Operator::Answer closingAnswer(Operator::Buttons buttons) {
    switch (buttons) {
    case Operator::Buttons::Ok:
        return Operator::Answer::Ok;
    case Operator::Buttons::OkCancel:
        return Operator::Answer::Cancel;
    case Operator::Buttons::YesNo:
        return Operator::Answer::No;
    }
    // Reached only for a value outside the three button sets, and buttonsOf gives such a value no
    // buttons either.
    return Operator::Answer::Cancel;
}

struct ButtonAnswer {
    QDialogButtonBox::StandardButton button;
    Operator::Answer answer;
};

QList<ButtonAnswer> buttonsOf(Operator::Buttons buttons) {
    switch (buttons) {
    case Operator::Buttons::Ok:
        return {{QDialogButtonBox::Ok, Operator::Answer::Ok}};
    case Operator::Buttons::OkCancel:
        return {{QDialogButtonBox::Ok, Operator::Answer::Ok},
                {QDialogButtonBox::Cancel, Operator::Answer::Cancel}};
    case Operator::Buttons::YesNo:
        return {{QDialogButtonBox::Yes, Operator::Answer::Yes},
                {QDialogButtonBox::No, Operator::Answer::No}};
    }
    return {};
}

} // namespace

QuestionDialog::QuestionDialog(const QString& text, Operator::Buttons buttons, int countdownSeconds,
                               QWidget* parent)
    : QDialog(parent)
    , buttons(buttons)
    , given(closingAnswer(buttons)) {
    setWindowTitle(QApplication::applicationName());
    setObjectName(QStringLiteral("formQuestion"));

    auto* icon = new QLabel(this);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);
    auto* message = new QLabel(displayText(text), this);
    message->setObjectName(QStringLiteral("lMessage"));
    message->setWordWrap(true);
    message->setMinimumWidth(360);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(message, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);

    // A count of zero or less builds no countdown line and no timer, and countdownText then stays
    // empty.
    if (countdownSeconds > 0) {
        countdownLabel = new QLabel(countdownLine(countdownSeconds), this);
        countdownLabel->setObjectName(QStringLiteral("lCountdown"));
        countdownLabel->setAlignment(Qt::AlignRight);
        layout->addWidget(countdownLabel);
        countdown = new Countdown(countdownSeconds, this);
        connect(countdown, &Countdown::secondsLeftChanged, this,
                [this](int seconds) { countdownLabel->setText(countdownLine(seconds)); });
        connect(countdown, &Countdown::expired, this,
                [this] { answerWith(closingAnswer(this->buttons)); });
    }

    auto* box = new QDialogButtonBox(this);
    for (const ButtonAnswer& choice : buttonsOf(buttons)) {
        QPushButton* button = box->addButton(choice.button);
        // Copied into a local so that each button's lambda captures its own answer by value.
        const Operator::Answer answer = choice.answer;
        connect(button, &QPushButton::clicked, this, [this, answer] { answerWith(answer); });
    }
    layout->addWidget(box);
}

QuestionDialog::~QuestionDialog() = default;

QString QuestionDialog::displayText(QString text) {
    // CR LF is replaced first; doing the lone CR first would turn "a\r\nb" into "a\n\nb".
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

QString QuestionDialog::countdownLine(int seconds) {
    return QStringLiteral("Closing in %1 seconds").arg(seconds);
}

QString QuestionDialog::countdownText() const {
    return countdownLabel ? countdownLabel->text() : QString();
}

void QuestionDialog::answerWith(Operator::Answer answer) {
    given = answer;
    if (countdown) countdown->stop();
    // The box is Rejected exactly when the answer equals the closing answer. Cancel and No are
    // Rejected, and Ok and Yes are Accepted, except in an Ok-only box, where Ok is the closing
    // answer and so is Rejected.
    done(answer == closingAnswer(buttons) ? Rejected : Accepted);
}
