/*
 * Turns an error that escaped every handler into a saved, reviewed and possibly posted bug report.
 * report() builds the report with instrument fields and an optional screenshot, saves it, hands
 * its text to the operator's review dialog and copies the operator's choices back into the shared
 * TBugReportChoices. It then either calls shutdownNow or passes the request document to post().
 * post() checks the host and the number of posts in flight before sending, and postFinished()
 * releases the reply, lowers that count and reports the outcome through logLine, a message to the
 * operator and posted().
 */
#include "shell/BugReporter.h"

#include "base/Clock.h"
#include "base/Operator.h"
#include "formats/ControlEscape.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

namespace {
// What of a failed reply's status a message shows.
constexpr qsizetype shownResponse = 200;
// The receiver's answer is not used; this much of it is buffered at most.
constexpr qint64 replyBuffer = 64 * 1024;

// With an HTTP status the text is its code and reason phrase, such as "503 Service Unavailable".
// Without one (no connection, a timeout, an abort) it is the reply's error string. Either way it
// is cut to 200 characters and passed through escapeControls before it is shown.
QString responseText(QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    QString text =
        status.isValid()
            ? QStringLiteral("%1 %2")
                  .arg(status.toInt())
                  .arg(QString::fromLatin1(
                      reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()))
            : reply.errorString();
    return escapeControls(text.left(shownResponse));
}
} // namespace

BugReporter::BugReporter(TServerForms& servers, TBugReportChoices& choices, QObject* parent)
    : QObject(parent)
    , servers(servers)
    , choices(choices) {}

void BugReporter::report(const QString& error, const QString& where) {
    // An error inside the report's own handling (the dialog runs a loop of its own) only logs.
    if (reporting) {
        emit logLine(QStringLiteral("Unexpected error while reporting another: ") + error);
        return;
    }
    // The scope guard below clears this flag on every way out of report(): the shutdown return,
    // the normal end, and an exception thrown by a call in between.
    reporting = true;
    auto done = qScopeGuard([this] { reporting = false; });
    BugReport report = BugReport::make(error, where);
    report.addInstrumentFields(servers, Clock::current().now());
    if (screenshot) report.screenshotPng = screenshot();
    // Saving comes before the dialog, so the file exists even when the operator chooses shutdown.
    // A failed save adds its error to the report's header, so the text shown and posted carries
    // it.
    save(report);
    emit logLine(
        QStringLiteral("Unexpected error: %1; the report is in %2").arg(error, reportFile));

    BugReportReview review;
    review.text = report.text();
    review.hasScreenshot = !report.screenshotPng.isEmpty();
    review.allowReport = choices.AllowReport;
    review.allowScreenshot = choices.AllowScreenshot;
    // The dialog may change both choices. Writing them back into the shared record makes the next
    // report's dialog start from what the operator chose here.
    Operator::current().reviewBugReport(review);
    choices.AllowReport = review.allowReport;
    choices.AllowScreenshot = review.allowScreenshot;
    // Shutdown takes precedence over posting. Nothing is posted, and without a shutdownNow
    // callback the report simply ends.
    if (review.shutdown) {
        if (shutdownNow) shutdownNow();
        return;
    }
    if (choices.AllowReport) post(bugReportRequest(report, choices, review.comment));
}

void BugReporter::save(BugReport& report) {
    // Without a report file nothing is written and no field is added.
    if (reportFile.isEmpty()) return;
    QSaveFile file(reportFile);
    const QByteArray text = report.text().toUtf8();
    // QSaveFile writes to a temporary file and replaces the target only on commit. A short write
    // or a failed commit therefore leaves any earlier report file in place, and the error string
    // explains why.
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit()) return;
    report.addField(QStringLiteral("AUTOSAVE_CRASH: "), file.errorString());
}

void BugReporter::post(const QByteArray& request) {
    // Every refusal below goes the same way as a failed reply in postFinished: a log line, a
    // message to the operator and posted(false).
    const auto fail = [this](const QString& why) {
        emit logLine(QStringLiteral("Bug report delivery failed: ") + why);
        Operator::current().showMessage(QStringLiteral("Bug report delivery failed\r\n\r\n") + why);
        emit posted(false);
    };
    if (bugReportHost.isEmpty()) return fail(QStringLiteral("no bug report host is set"));
    // "host:port" becomes the URL's authority. StrictMode refuses host text with characters a URL
    // cannot hold, such as a space.
    const QUrl url(QStringLiteral("http://") + bugReportHost + QStringLiteral("/bugreport"),
                   QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return fail(QStringLiteral("the bug report host \"%1\" is not a host").arg(bugReportHost));
    // At most maxPosts (4) posts run at once. A fifth report while four are still pending is
    // refused here and exists only in the saved file.
    if (postsInFlight >= maxPosts)
        return fail(QStringLiteral("%1 reports are still on their way").arg(postsInFlight));
    emit logLine(QStringLiteral("Sending bug report"));
    QNetworkRequest httpRequest(url);
    httpRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("text/xml; charset=utf-8"));
    // The transfer timeout fires only after that long with no data moving. The single-shot timer
    // below bounds the whole post.
    httpRequest.setTransferTimeout(postTimeoutMs);
    QNetworkReply* reply = network.post(httpRequest, request);
    reply->setReadBufferSize(replyBuffer);
    // Raised here and lowered only in postFinished, which runs for every reply because finished is
    // emitted after success, error and abort alike.
    ++postsInFlight;
    // The answer is not used: it is read away as it comes, and a receiver that keeps sending is
    // cut off when the whole post has taken its time.
    connect(reply, &QNetworkReply::readyRead, reply,
            [reply] { reply->skip(reply->bytesAvailable()); });
    // The timer's context is the reply, so it is dropped once the reply is deleted. An abort makes
    // the reply finish with an error, which postFinished reports as a failed delivery.
    QTimer::singleShot(postTimeoutMs, reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { postFinished(reply); });
}

void BugReporter::postFinished(QNetworkReply* reply) {
    // deleteLater defers the deletion to the event loop, so the reply can still be read for the
    // rest of this call.
    reply->deleteLater();
    --postsInFlight;
    if (reply->error() == QNetworkReply::NoError) {
        emit logLine(QStringLiteral("Bug report sent"));
        emit posted(true);
        return;
    }
    const QString why = responseText(*reply);
    emit logLine(QStringLiteral("Bug report delivery failed: ") + why);
    Operator::current().showMessage(QStringLiteral("Bug report delivery failed\r\n\r\n") + why);
    emit posted(false);
}
