#pragma once

#include "config/ConfigRecords.h"
#include "shell/BugReport.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <functional>

class TServerForms;
class QNetworkReply;

// What happens to an error that escaped every handler: the report is written to
// TSBugReport.txt in the data folder, shown to the operator (headless: the dialog's countdown
// runs out at once) and, when allowed, posted to "http://<host>/bugreport". The program then
// carries on.
class BugReporter : public QObject {
    Q_OBJECT
public:
    BugReporter(TServerForms& servers, TBugReportChoices& choices, QObject* parent = nullptr);

    void report(const QString& error, const QString& where = QString());

    QString bugReportHost; // "host" or "host:port"; empty: nothing is posted
    QString reportFile;    // where the report is saved by itself
    // The GUI takes a screenshot (PNG); headless there is none.
    std::function<QByteArray()> screenshot;
    // Ends the program at once, without saving ("Shutdown Program").
    std::function<void()> shutdownNow;

    // Posts in flight at once; a report beyond them is only saved.
    static constexpr int maxPosts = 4;
    int postTimeoutMs = 30000; // the whole post, however the receiver trickles its answer

signals:
    void logLine(const QString& text);
    void posted(bool delivered);

private:
    void save(BugReport& report);
    void post(const QByteArray& request);
    void postFinished(QNetworkReply* reply);

    TServerForms& servers;
    TBugReportChoices& choices;
    QNetworkAccessManager network;
    int postsInFlight = 0;
    bool reporting = false;
};
