#pragma once

#include "base/Operator.h"

#include <QDialog>

class QLabel;
class Countdown;

// A warning box with the question and its buttons. With a countdown, a right-aligned line under
// the question counts the seconds down, and at none left the box answers as Cancel would: No
// for a Yes/No question.
class QuestionDialog : public QDialog {
    Q_OBJECT
public:
    QuestionDialog(const QString& text, Operator::Buttons buttons, int countdownSeconds,
                   QWidget* parent = nullptr);
    ~QuestionDialog() override;

    Operator::Answer answer() const { return given; }
    // What the countdown line says; empty without a countdown.
    QString countdownText() const;
    static QString countdownLine(int seconds);
    // The system's texts end lines with CR, CR LF or LF; a label wants LF.
    static QString displayText(QString text);

private:
    void answerWith(Operator::Answer answer);

    Operator::Buttons buttons;
    Operator::Answer given;
    QLabel* countdownLabel = nullptr;
    Countdown* countdown = nullptr;
};
