#include "shell/DiscoveryResponder.h"

#include "formats/ControlEscape.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "shell/DiscoveryRequest.h"

#include <QNetworkDatagram>

namespace {
// A datagram is at most this long; what a socket holds beyond it is not a request anyway.
constexpr qint64 maxDatagram = 65536;
// How much of a refused datagram its log line shows.
constexpr int shownBytes = 64;
constexpr int datagramsPerPass = 64;

QString shown(const QByteArray& datagram) {
    QString text = escapeControls(QString::fromLatin1(datagram.left(shownBytes)));
    if (datagram.size() > shownBytes) text += QStringLiteral("...");
    return text;
}
} // namespace

DiscoveryResponder::DiscoveryResponder(TServerForms& servers, QObject* parent)
    : QObject(parent)
    , hostAddress(&Discovery::hostAddress)
    , servers(servers) {
    connect(&socket, &QUdpSocket::readyRead, this, &DiscoveryResponder::readDatagrams);
}

bool DiscoveryResponder::start(const QHostAddress& bindAddress, int firstPort) {
    stop();
    const int lastPort = firstPort == 0 ? 0 : qMin(firstPort + extraPorts, 65535);
    for (int port = firstPort; port <= lastPort; ++port) {
        // Not shared: a second server on this computer must move on to the next port.
        if (socket.bind(bindAddress, quint16(port), QAbstractSocket::DontShareAddress)) {
            emit logLine(QStringLiteral("Discovery responder listening on %1 port %2")
                             .arg(bindAddress.toString())
                             .arg(socket.localPort()));
            return true;
        }
        socket.abort();
    }
    emit logLine(QStringLiteral("Discovery responder could not listen on ports %1 to %2")
                     .arg(firstPort)
                     .arg(lastPort));
    return false;
}

void DiscoveryResponder::stop() {
    socket.abort();
}

// A few datagrams per pass of the event loop: the socket signals again while more wait, so a
// flood cannot keep everything else waiting.
void DiscoveryResponder::readDatagrams() {
    for (int i = 0; i < datagramsPerPass && socket.hasPendingDatagrams(); ++i) {
        const QNetworkDatagram datagram = socket.receiveDatagram(maxDatagram);
        if (!datagram.isValid()) break;
        answer(datagram.data(), datagram.senderAddress());
    }
}

// Any failure ends this datagram's answers only; those already sent stay sent.
void DiscoveryResponder::answer(const QByteArray& datagram, const QHostAddress& sender) {
    const Discovery::Parsed parsed = Discovery::parseRequest(datagram);
    if (!parsed.request) {
        logRefusal(QStringLiteral("Discovery datagram from %1 refused (%2): %3")
                       .arg(sender.toString(), parsed.refusal, shown(datagram)));
        return;
    }
    const Discovery::Request& request = *parsed.request;
    const QString address = hostAddress();
    if (address.isEmpty()) {
        emit logLine(QStringLiteral("Discovery request not answered: no IPv4 address for %1")
                         .arg(Discovery::computerName()));
        return;
    }
    const QString computer = Discovery::computerName();
    for (int i = 0; i < servers.count(); ++i) {
        const TformServer& server = *servers.server(i);
        const QString serial = server.serialText();
        if (!request.filter.isEmpty() && request.filter != serial) continue;
        const QByteArray response = Discovery::responseDatagram(
            {serial, address, server.settings.IP_Port, server.settings.Name, computer});
        if (socket.writeDatagram(response, sender, request.replyPort) < 0) {
            emit logLine(QStringLiteral("Discovery response to %1 port %2 failed: %3")
                             .arg(sender.toString())
                             .arg(request.replyPort)
                             .arg(socket.errorString()));
            return;
        }
    }
}

void DiscoveryResponder::logRefusal(const QString& line) {
    if (!refusalWindow.isValid() || refusalWindow.elapsed() >= 1000) {
        if (refusalsUnlogged > 0)
            emit logLine(
                QStringLiteral("Discovery: %1 more datagrams refused").arg(refusalsUnlogged));
        refusalWindow.start();
        refusalsLogged = 0;
        refusalsUnlogged = 0;
    }
    if (refusalsLogged >= refusalsLoggedPerSecond) {
        ++refusalsUnlogged;
        return;
    }
    ++refusalsLogged;
    emit logLine(line);
}
