/*
 * Assembles a bug report: the error, where it happened, a timestamp and ordered name-value fields
 * such as executable, version, computer and user name, plus recent per-instrument traffic. text
 * renders all of it as CRLF lines. bugReportRequest wraps that text, an optional screenshot,
 * several looked-up fields and the user's comment into an XML request of type 'br'. The fields
 * that request looks up are added by make; a name that is missing comes back empty.
 */
#include "shell/BugReport.h"

#include "config/XmlDocument.h"
#include "engine/Pipeline.h"
#include "engine/TransactionEngine.h"
#include "formats/DateTimeFormat.h"
#include "formats/HexForm.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "shell/DiscoveryRequest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <pwd.h>
#include <unistd.h>

namespace {
// Instruments whose last send is five minutes old or older are left out of the report.
constexpr double activeWindowDays = 5 * kMinuteInDays;
constexpr qsizetype longestCommand = 64;

QString userName() {
    // The name comes from the password database for the real user id; if there is no entry, the
    // numeric id is used.
    if (const passwd* entry = ::getpwuid(::getuid())) return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(::getuid());
}
} // namespace

// Keeps at most 64 characters: a 100-character command becomes its first 61 followed by '...'.
QString shortenedCommand(const QString& command) {
    if (command.size() <= longestCommand) return command;
    return command.left(longestCommand - 3) + QStringLiteral("...");
}

BugReport BugReport::make(const QString& error, const QString& where) {
    BugReport report;
    report.error = error;
    report.where = where;
    const QDateTime now = QDateTime::currentDateTime();
    report.time = shortDate(now.date()) + QLatin1Char(' ') + timeOfDay(now.time());
    report.addField(QStringLiteral("executable"), QCoreApplication::applicationFilePath());
    report.addField(QStringLiteral("version"), QStringLiteral(TARN_VERSION));
    report.addField(QStringLiteral("computer name"), Discovery::computerName());
    report.addField(QStringLiteral("user name"), userName());
    report.subject = QStringLiteral("Bug report: Tarn Server " TARN_VERSION);
    return report;
}

QString BugReport::field(const QString& name) const {
    // A linear search: among duplicate names the first one added wins, and an unknown name gives
    // an empty string.
    for (const auto& [fieldName, value] : header)
        if (fieldName == name) return value;
    return {};
}

void BugReport::addField(const QString& name, const QString& value) {
    // Fields keep the order they were added, which is the order fieldsText prints them.
    header.emplace_back(name, value);
}

void BugReport::addInstrumentFields(TServerForms& servers, double now) {
    for (int i = 0; i < servers.count(); ++i) {
        TformServer& server = *servers.server(i);
        const TransactionEngine& engine = server.pipeline().transactions();
        // Skips servers that never sent (lastSendTime <= 0) or sent too long ago. Field names
        // carry the server's index, as in '2 Last tarn command sent'.
        if (engine.lastSendTime <= 0 || now - engine.lastSendTime >= activeWindowDays) continue;
        const QString index = QString::number(i);
        addField(index + QStringLiteral(" Last tarn data received"), hexForm(engine.packet.Raw));
        addField(index + QStringLiteral(" Last tarn stripped data received"),
                 hexForm(engine.packet.Data));
        addField(index + QStringLiteral(" Last tarn command sent"), hexForm(engine.lastFrameSent));
        addField(index + QStringLiteral(" Last client command received"),
                 shortenedCommand(server.lastClientCommand()));
    }
}

QString BugReport::text() const {
    QString text = QStringLiteral("Error: ") + error + QStringLiteral("\r\n");
    // Where appears only when it was given; Time always follows.
    if (!where.isEmpty()) text += QStringLiteral("Where: ") + where + QStringLiteral("\r\n");
    text += QStringLiteral("Time: ") + time + QStringLiteral("\r\n");
    return text + fieldsText();
}

QString BugReport::fieldsText() const {
    QString text;
    for (const auto& [name, value] : header)
        text += name + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    return text;
}

QByteArray bugReportRequest(const BugReport& report, const TBugReportChoices& choices,
                            const QString& comment) {
    TxmlDocument document;
    TxmlNode& root = document.root();
    root.name = QStringLiteral("Request");
    root.setChildValue(QStringLiteral("Type"), QStringLiteral("br"));
    TxmlNode& config = *root.findChild(QStringLiteral("Config"), true);
    config.setChildValue(QStringLiteral("content"), report.text());
    // The screenshot is added as base64 of the PNG bytes, and only when the user allowed it and
    // one was captured.
    if (choices.AllowScreenshot && !report.screenshotPng.isEmpty())
        config.setChildValue(QStringLiteral("screenshot"),
                             QString::fromLatin1(report.screenshotPng.toBase64()));
    config.setChildValue(QStringLiteral("executable"), report.field(QStringLiteral("executable")));
    config.setChildValue(QStringLiteral("version"), report.field(QStringLiteral("version")));
    config.setChildValue(QStringLiteral("computer"), report.field(QStringLiteral("computer name")));
    config.setChildValue(QStringLiteral("username"), report.field(QStringLiteral("user name")));
    config.setChildValue(QStringLiteral("comment"), comment);
    return document.saveToBytes();
}
