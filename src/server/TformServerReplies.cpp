// Everything the server says to clients: replies in the session's dialect and the notices that
// only a framed primary client receives.
#include "base/Clock.h"
#include "formats/DateTimeFormat.h"
#include "formats/TextFormat.h"
#include "server/ClientSessions.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <QTcpSocket>

namespace {
// STX opens and ETX closes each frame built in this file.
const QChar STX(2);
const QChar ETX(3);
} // namespace

int TformServer::sendRaw(QTcpSocket* connection, const QString& text) {
    // Any attempt counts as client activity, even one that fails or is suppressed.
    lastClientActivity = Clock::current().now();
    // -1 reports a socket that is gone or a failed write; otherwise the count of bytes.
    int sent = -1;
    if (!clients->contains(connection)) {
        logError(QStringLiteral("Socket no longer active"));
    } else {
        logTcp(text, false);
        // In service mode with responses off, the text is logged and counted as sent but never
        // written.
        if (inServiceMode && !debug.SendResponses) {
            sent = int(text.size());
        } else {
            const qint64 written = connection->write(text.toLatin1());
            if (written < 0)
                logError(Messages::text("strtc_SendTextFailed") + QStringLiteral("\r\n\r\n") +
                         connection->errorString());
            else
                sent = int(written);
        }
    }
    qint32 tag = 0;
    QString commandText;
    // The outgoing text is also logged against the current command as tag:text.
    if (currentCommandLabel(tag, commandText))
        log(text + ' ' + formatText(QStringLiteral("%d:%s"), {qint64(tag), commandText}), LogReply);
    return sent;
}

void TformServer::sendReply(QTcpSocket* connection, qint32 tag, const QString& text) {
    if (text.isEmpty()) return;
    lastReplyAt = Clock::current().now();
    sendRaw(connection, frameStreamValue(text, tag));
}

QString TformServer::frameStreamValue(const QString& text, qint32 tag) const {
    // With tag 12, 'OK' becomes STX '12:OK' ETX when framed, or 'OK\r\n' otherwise.
    if (isFramed()) return STX + QString::number(tag) + ':' + text + ETX;
    return text + QStringLiteral("\r\n");
}

void TformServer::sendProgress(const QString& text) {
    int progress = 0;
    if (!currentCommandProgress(progress) || text.isEmpty() || progress == 0) return;
    // Progress goes out only after more than one second without a reply, and only to a framed
    // primary client.
    if (Clock::current().now() - lastReplyAt <= kSecondInDays) return;
    if (clients->activeClientCount() == 0 || !isFramed()) return;
    sendRaw(clients->primary(), STX + '>' + QString::number(progress) + '>' + text + ETX);
}

void TformServer::sendToPrimary(const QString& frame) {
    qint32 tag = 0;
    QString commandText;
    // Notices need a current command; without one nothing is sent.
    if (!currentCommandLabel(tag, commandText)) return;
    if (clients->activeClientCount() == 0 || !isFramed()) return;
    sendRaw(clients->primary(), frame);
}

void TformServer::sendStatusNotice(const QString& text) {
    sendToPrimary(STX + '[' + text + ']' + ETX);
}

void TformServer::sendAsyncNotice(const QString& text) {
    sendToPrimary(STX + '*' + text + ETX);
}

void TformServer::sendEmissionOffNotice() {
    sendAsyncNotice(QStringLiteral("EOFF:Emission has been shut down"));
}
