#include "server/ClientSessions.h"

#include <QTcpSocket>
#include <algorithm>

ClientSessions::ClientSessions(QObject* parent) : QObject(parent) {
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
    for (QTcpSocket* socket : dropped) socket->abort();
    for (QTcpSocket* socket : dropped) forget(socket);
}

void ClientSessions::acceptPending() {
    while (QTcpSocket* socket = listener.nextPendingConnection()) {
        socket->setParent(this);
        connections.push_back(socket);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        emit clientConnected(socket);
        emit clientsChanged();
    }
}

void ClientSessions::forget(QTcpSocket* socket) {
    const auto found = std::find(connections.begin(), connections.end(), socket);
    if (found == connections.end()) return;
    connections.erase(found);
    socket->disconnect(this);
    socket->deleteLater();
    emit clientDisconnected(socket);
    emit clientsChanged();
}
