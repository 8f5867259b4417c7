#include "server/ClientSessions.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <sys/socket.h>

namespace {
constexpr int graceMs = 2000;
const char* const addressProperty = "tarnPeerAddress";

QString plainAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}
} // namespace

ClientSessions::ClientSessions(QObject* parent)
    : QObject(parent) {
    connect(&listener, &ClientListener::newConnection, this, &ClientSessions::acceptPending);
}

QString ClientSessions::listen(quint16 port) {
    if (listener.isListening()) return {};
    return listener.listen(port);
}

void ClientSessions::close() {
    listener.close();
    const std::vector<QTcpSocket*> dropped = connections;
    for (QTcpSocket* socket : dropped)
        drop(socket);
}

bool ClientSessions::contains(const QTcpSocket* socket) const {
    return indexOf(socket) >= 0;
}

int ClientSessions::indexOf(const QTcpSocket* socket) const {
    const auto found = std::find(connections.begin(), connections.end(), socket);
    return found == connections.end() ? -1 : int(found - connections.begin());
}

QTcpSocket* ClientSessions::socketOf(const QObject* client) {
    return qobject_cast<QTcpSocket*>(const_cast<QObject*>(client));
}

QString ClientSessions::address(const QTcpSocket* socket) {
    return socket ? socket->property(addressProperty).toString() : QString();
}

bool ClientSessions::outputBacklogged(const QTcpSocket* socket) const {
    return socket && socket->bytesToWrite() > maxUnsentOutput;
}

// A client that closed its end, with nothing of it left to serve, before a newer one is accepted
// leaves first: a script that connects, asks, closes and connects again is primary at once.
void ClientSessions::dropClosedConnections() {
    const std::vector<QTcpSocket*> open = connections;
    for (QTcpSocket* socket : open) {
        const Reader* reader = readerOf(socket);
        if (socket->bytesAvailable() > 0 || (reader && reader->input.hasUnread())) continue;
        const qintptr fd = socket->socketDescriptor();
        char byte = 0;
        const bool closed = fd < 0 ? socket->state() == QAbstractSocket::UnconnectedState
                                   : ::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        if (closed) drop(socket);
    }
}

void ClientSessions::acceptPending() {
    if (listener.hasPendingConnections()) dropClosedConnections();
    while (QTcpSocket* socket = listener.nextPendingConnection()) {
        socket->setParent(this);
        socket->setProperty(addressProperty, plainAddress(socket->peerAddress()));
        // Qt would otherwise read all the kernel holds, and a flood would pile up in memory.
        socket->setReadBufferSize(readBufferSize);
        connections.push_back(socket);
        readers[socket];
        watch(socket);
        emit clientConnected(socket);
        emit clientsChanged();
    }
}

void ClientSessions::watch(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
        if (outputBacklogged(socket)) return;
        emit outputDrained(socket);
        resumeReading();
    });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
                // A peer that closes its end is an ordinary disconnect, not an error.
                if (error == QAbstractSocket::RemoteHostClosedError || !contains(socket)) return;
                emit clientError(socket, socket->errorString());
            });
}

ClientSessions::Reader* ClientSessions::readerOf(const QTcpSocket* socket) {
    const auto found = readers.find(socket);
    return found == readers.end() ? nullptr : &found->second;
}

// Qt signals readyRead once for the bytes of a burst, also when more come while a handler waits
// in a nested event loop; so a pass reads on until the socket is empty. A readyRead inside that
// wait finds the pass running and leaves the rest to it, which keeps the messages in order.
void ClientSessions::serve(QTcpSocket* socket) {
    Reader* reader = readerOf(socket);
    if (!reader || reader->serving) return;
    reader->serving = true;
    reader->paused = false;
    const QPointer<QTcpSocket> alive(socket);
    for (int budget = messagesPerPass;;) {
        if (intakeOpen && !intakeOpen(socket)) {
            reader->paused = true;
            break;
        }
        if (budget == 0) {
            postPass(socket);
            break;
        }
        std::optional<ClientInput::Message> message = nextMessage(socket, *reader);
        if (!message) {
            if (socket->bytesAvailable() == 0) break;
            reader->input.append(socket->read(readBufferSize));
            continue;
        }
        --budget;
        emit clientMessage(socket, *message);
        // Handling may have dropped the connection or waited with events running.
        if (!alive || !(reader = readerOf(socket))) return;
    }
    reader->serving = false;
}

std::optional<ClientInput::Message> ClientSessions::nextMessage(QTcpSocket* socket,
                                                                Reader& reader) {
    if (clientType == ClientInput::Unknown && reader.input.hasUnread())
        clientType = reader.input.announcesFramed() ? ClientInput::Framed : ClientInput::Plain;
    // Only the primary client of a framed session sends frames; everyone else sends lines.
    return reader.input.next(clientType == ClientInput::Framed && primary() == socket);
}

// The rest of a long burst waits behind the events that came meanwhile.
void ClientSessions::postPass(QTcpSocket* socket) {
    Reader* reader = readerOf(socket);
    if (!reader || reader->passPosted) return;
    reader->passPosted = true;
    QMetaObject::invokeMethod(
        socket,
        [this, socket] {
            if (Reader* posted = readerOf(socket)) posted->passPosted = false;
            serve(socket);
        },
        Qt::QueuedConnection);
}

void ClientSessions::resumeReading() {
    if (resumePosted) return;
    if (std::none_of(readers.begin(), readers.end(),
                     [](const auto& entry) { return entry.second.paused; }))
        return;
    resumePosted = true;
    // From the event loop, not from inside the command that made room.
    QMetaObject::invokeMethod(
        this,
        [this] {
            resumePosted = false;
            const std::vector<QPointer<QTcpSocket>> open(connections.begin(), connections.end());
            for (const QPointer<QTcpSocket>& socket : open) {
                const Reader* reader = socket ? readerOf(socket) : nullptr;
                if (reader && reader->paused) serve(socket);
            }
        },
        Qt::QueuedConnection);
}

void ClientSessions::drop(QTcpSocket* socket) {
    if (!contains(socket)) return;
    emit clientLeaving(socket);
    connections.erase(connections.begin() + indexOf(socket));
    readers.erase(socket);
    socket->disconnect(this);
    // Whatever was written last (a notice, a reply) still goes out before the connection closes;
    // a peer that does not read is cut off after a short grace.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(graceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
    emit clientsChanged();
}
