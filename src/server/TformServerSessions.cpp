// Client sessions of an instrument: connections, the two dialects, the primary-client rule and
// the forced control shutdown.
#include "base/Clock.h"
#include "commands/TarnCommands.h"
#include "formats/ControlEscape.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "server/ClientSessions.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <QScopeGuard>
#include <QTcpSocket>

namespace {
const QString forceShutdown = QStringLiteral("SET FORCE_CONTROL_SHUTDOWN");
const QString announcement = QStringLiteral("SET CLIENT_TYPE ZORBEL");

bool announcesFramed(const QString& upperCommand) {
    const qsizetype at = upperCommand.indexOf(announcement);
    return at >= 2 && at <= 4;
}

bool holdsCommandOf(const TTarnCommands& queue, const QTcpSocket* connection) {
    for (int i = 0; i < queue.count(); ++i)
        if (queue.commandAt(i)->Client == connection) return true;
    return false;
}
} // namespace

void TformServer::wireSessions() {
    connect(clients.get(), &ClientSessions::clientConnected, this, &TformServer::onClientConnected);
    connect(clients.get(), &ClientSessions::clientLeaving, this, &TformServer::onClientLeaving);
    connect(clients.get(), &ClientSessions::clientMessage, this, &TformServer::onClientMessage);
    connect(clients.get(), &ClientSessions::clientError, this, &TformServer::onClientError);
    connect(clients.get(), &ClientSessions::clientsChanged, this, &TformServer::clientsChanged);
    connect(clients.get(), &ClientSessions::clientsChanged, this, &TformServer::statusChanged);
    connect(clients.get(), &ClientSessions::outputDrained, this, &TformServer::clientOutputDrained);
    // A client that sends faster than the instrument works, or that does not read its replies,
    // is held back by TCP, not by memory. One whose own command still waits in the queue is read
    // on: a scan held for its output must still hear the STOP behind it.
    clients->setIntakeOpen([this](const QTcpSocket* connection) {
        if (queue->count() >= maxQueuedCommands) return false;
        return !clients->outputBacklogged(connection) || holdsCommandOf(*queue, connection);
    });
    connect(this, &TformServer::queueChanged, this, [this] {
        if (queue->count() < resumeQueuedCommands) clients->resumeReading();
    });
}

ClientInput::Dialect TformServer::clientType() const {
    return clients->dialect();
}

bool TformServer::outputBacklogged(const QTcpSocket* connection) const {
    return clients->outputBacklogged(connection);
}

bool TformServer::isPrimary(const QTcpSocket* connection) const {
    return connection && clients->primary() == connection;
}

void TformServer::onClientConnected(QTcpSocket* connection) {
    if (clients->activeClientCount() == 1) lastClientActivity = Clock::current().now();
    log(formatText(Messages::text("strtc_ClientConnected"), {ClientSessions::address(connection)}));
}

void TformServer::onClientLeaving(QTcpSocket* connection) {
    const bool wasPrimary = isPrimary(connection);
    if (clients->activeClientCount() == 1 || wasPrimary) resetSession();
    log(formatText(Messages::text("strtc_ClientDisonnected"),
                   {ClientSessions::address(connection)}));
    if (clients->activeClientCount() > 1 && wasPrimary && !closingOthers)
        sendReply(clients->clients().at(1), 0, "#" + Messages::text("strtc_ClientNowPrimary"));
}

void TformServer::onClientMessage(QTcpSocket* connection, const ClientInput::Message& message) {
    if (message.overLong) return refuseOverLong(message.text, connection);
    handleClientLine(message.text, connection);
}

// Nothing of an over-long message runs; its sender hears once, in the form it reads.
void TformServer::refuseOverLong(const QString& head, QTcpSocket* connection) {
    const QString limit = QString::number(ClientInput::maxMessage);
    logError(QStringLiteral("Client message longer than %1 bytes was discarded").arg(limit));
    const QString text = '!' + Messages::text("strtc_ErrorFollows") +
                         QStringLiteral("message longer than %1 bytes ").arg(limit) +
                         Messages::text("strtc_Failed");
    if (!isFramed() || !isPrimary(connection)) {
        sendRaw(connection, text + QStringLiteral("\r\n"));
        return;
    }
    // The id as far as it came; one that is not a number counts as 0, as for any message.
    QString id = head;
    while (id.startsWith(QLatin1Char('\r')) || id.startsWith(QLatin1Char('\n')))
        id.remove(0, 1);
    if (const qsizetype colon = id.indexOf(QLatin1Char(':')); colon >= 0) id.truncate(colon);
    const qint32 tag = qint32(parseInteger(id).value_or(0));
    sendRaw(connection, QChar(2) + QString::number(tag) + ':' + text + QChar(3));
}

void TformServer::onClientError(QTcpSocket* connection, const QString& text) {
    logError(text);
    logError(Messages::text("strtc_ClientError"));
    clients->drop(connection);
}

void TformServer::resetSession() {
    clients->resetDialect();
    emit sessionReset();
}

void TformServer::logTcp(const QString& text, bool received) {
    const QString time = timeOfDay(fromDays(Clock::current().now()).time());
    // The frames' STX and ETX and the line ends stay visible; nothing from outside reaches the
    // grid as a control character.
    InstrumentLog::addRow(tcpRows, {time, escapeControls(text), received ? LogRawIn : LogRawOut});
    emit tcpLogged();
}

QString TformServer::notPrimaryText() const {
    const QDateTime at = fromDays(lastClientActivity);
    const QString crlf = QStringLiteral("\r\n");
    return Messages::text("strtc_NotPrimaryClient") + crlf +
           ClientSessions::address(clients->primary()) + crlf +
           formatText(QStringLiteral("Last command: %s at %s"),
                      {lastCommandText, shortDate(at.date()) + ' ' + longTime(at.time())}) +
           crlf;
}

void TformServer::handleClientLine(const QString& message, QTcpSocket* connection) {
    logTcp(message, true);
    auto clearLine = qScopeGuard([this] { clientLine.clear(); });
    QString text = message;
    while (text.startsWith(QLatin1Char('\r')) || text.startsWith(QLatin1Char('\n')))
        text.remove(0, 1);
    QString id;
    QString command = text;
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (isFramed() || (colon >= 0 && colon <= 3)) {
        id = colon < 0 ? text : text.left(colon);
        command = colon < 0 ? QString() : text.mid(colon + 1);
    }
    if (command.isEmpty()) return;
    const bool forced = command.toUpper() == forceShutdown;
    if (!isPrimary(connection) && !forced) return refuseNotPrimary(id, command, connection);

    clientLine = command;
    lastCommandText = command;
    lastClientActivity = Clock::current().now();
    // An id that is not a decimal number counts as 0.
    if (isFramed() && isPrimary(connection)) messageId = qint32(parseInteger(id).value_or(0));
    if (forced) return forceControlShutdown(command, connection);
    log(id.isEmpty() ? command : id + ':' + command, LogClientCommand);
    queueClientCommand(command, connection);
}

void TformServer::refuseNotPrimary(QString id, const QString& command, QTcpSocket* connection) {
    const int position = clients->indexOf(connection);
    const int number = 1 + (position >= 1 ? position : clients->activeClientCount());
    if (announcesFramed(command.toUpper())) {
        const qsizetype colon = command.indexOf(QLatin1Char(':'));
        if (colon >= 0) id = command.left(colon);
    }
    // Only the number is filled in: the address and the last command go out as they are.
    QString refusal = notPrimaryText();
    const qsizetype placeholder = refusal.indexOf(QStringLiteral("%d"));
    if (placeholder >= 0) refusal.replace(placeholder, 2, QString::number(number));
    if (id.isEmpty())
        sendRaw(connection, QStringLiteral("!#") + refusal);
    else
        sendRaw(connection, QChar(2) + id + QStringLiteral(":!#") + refusal + QChar(3));
}
