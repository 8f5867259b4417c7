/*
 * Implements the default side of Operator. current() returns the installed operator or a
 * file-local HeadlessOperator. That operator answers each question at once and writes the question
 * and answer to standard error and to the optional log sink. A rule set by answerYesWhen can turn
 * chosen Yes/No questions into Yes.
 */
#include "base/Operator.h"

#include <cstdio>

namespace {
HeadlessOperator headlessOperator;
Operator* installed = nullptr;
HeadlessOperator::SafeYes safeYes;

QString answerText(Operator::Answer answer) {
    switch (answer) {
    case Operator::Answer::Ok:
        return QStringLiteral("OK");
    case Operator::Answer::Cancel:
        return QStringLiteral("Cancel");
    case Operator::Answer::Yes:
        return QStringLiteral("Yes");
    case Operator::Answer::No:
        return QStringLiteral("No");
    }
    // Reached only for a value outside the enumeration, which gives empty text.
    return {};
}

void tell(const QString& line, const Operator::LogSink& log) {
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    if (log) log(line);
}
} // namespace

void Operator::reviewBugReport(BugReportReview& review) {
    // A screenshot stays allowed only when the report is allowed; the other choices, shutdown
    // included, are left as they came in.
    review.allowScreenshot = review.allowScreenshot && review.allowReport;
    tell(QStringLiteral("Bug report: %1")
             .arg(review.allowReport ? QStringLiteral("sending") : QStringLiteral("not sent")),
         {});
}

Operator& Operator::current() {
    return installed ? *installed : headlessOperator;
}

void Operator::install(Operator* op) {
    installed = op;
}

QString Operator::describe(const QString& question, Answer answer) {
    QString text = question;
    // Line breaks become spaces so the description fits on one log line.
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("Question: %1 Answer: %2").arg(text, answerText(answer));
}

Operator::Answer Operator::confirmLogCleanup(const QString& text, const QStringList& files,
                                             int countdownSeconds) {
    return ask(text + QStringLiteral("\r\n") + files.join(QStringLiteral("\r\n")),
               Buttons::OkCancel, countdownSeconds);
}

Operator::Answer HeadlessOperator::unattendedAnswer(const QString& text, Buttons buttons) {
    if (buttons == Buttons::Ok) return Answer::Ok;
    // OkCancel gets Cancel, as its countdown would; YesNo gets No unless a safe-yes rule is set
    // and accepts the text.
    if (buttons == Buttons::OkCancel) return Answer::Cancel;
    return safeYes && safeYes(text) ? Answer::Yes : Answer::No;
}

void HeadlessOperator::answerYesWhen(SafeYes rule) {
    safeYes = std::move(rule);
}

// The countdown is ignored because the answer is given at once.
Operator::Answer HeadlessOperator::ask(const QString& text, Buttons buttons, int,
                                       const LogSink& log) {
    const Answer answer = unattendedAnswer(text, buttons);
    tell(describe(text, answer), log);
    return answer;
}

void HeadlessOperator::showMessage(const QString& text, const LogSink& log) {
    QString message = text;
    message.replace(QLatin1Char('\r'), QLatin1Char(' '))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
    tell(QStringLiteral("Message: %1").arg(message), log);
}

QString HeadlessOperator::chooseFile(const QString&, const QString&, bool) {
    return {};
}
