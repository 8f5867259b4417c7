#include "server/ClientSessions.h"

#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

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
    connect(&listener, &QTcpServer::newConnection, this, &ClientSessions::acceptPending);
}

QString ClientSessions::listen(quint16 port) {
    if (listener.isListening()) return {};
    if (listener.listen(QHostAddress::Any, port)) return {};
    return listener.errorString();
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

void ClientSessions::acceptPending() {
    while (QTcpSocket* socket = listener.nextPendingConnection()) {
        socket->setParent(this);
        socket->setProperty(addressProperty, plainAddress(socket->peerAddress()));
        connections.push_back(socket);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (contains(socket)) emit clientData(socket, socket->readAll());
        });
        connect(socket, &QTcpSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError error) {
                    // A peer that closes its end is an ordinary disconnect, not an error.
                    if (error == QAbstractSocket::RemoteHostClosedError || !contains(socket))
                        return;
                    emit clientError(socket, socket->errorString());
                });
        emit clientConnected(socket);
        emit clientsChanged();
    }
}

void ClientSessions::drop(QTcpSocket* socket) {
    if (!contains(socket)) return;
    emit clientLeaving(socket);
    connections.erase(connections.begin() + indexOf(socket));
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
