/*
 * Accepts TCP connections and gives each its own session, which writes to the socket and is fed
 * from its readyRead. Each accepted socket is a child of the QTcpServer and each session is a
 * child of its socket. The recursive findChildren calls therefore reach every connection, and
 * deleting a disconnected socket takes its session with it.
 */
#include "headsim/SoftwareHeadServer.h"

#include "headsim/SoftwareHeadSession.h"

#include <QTcpServer>
#include <QTcpSocket>

SoftwareHeadServer::SoftwareHeadServer(SoftwareHead& head, SoftwareHeadFaults& faults,
                                       QObject* parent)
    : QObject(parent)
    , head(head)
    , faults(faults)
    , server(new QTcpServer(this)) {
    connect(server, &QTcpServer::newConnection, this, &SoftwareHeadServer::accept);
}

bool SoftwareHeadServer::listen(const QHostAddress& address, quint16 port) {
    return server->listen(address, port);
}

quint16 SoftwareHeadServer::port() const {
    return server->serverPort();
}

QString SoftwareHeadServer::errorText() const {
    return server->errorString();
}

// The session lives as a child of its socket, so it goes when the connection goes.
void SoftwareHeadServer::accept() {
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto* session = new SoftwareHeadSession(
            head, faults, [socket](const QByteArray& bytes) { socket->write(bytes); }, socket);
        // Power and baud are copied here, so later setter calls leave this session as it is.
        session->setPowered(powered);
        session->setBaud(baud);
        // A bridge passes on each piece of a paced answer as it comes off the line.
        if (baud > 0) socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, session,
                [socket, session] { session->receive(socket->readAll()); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        emit sessionStarted(session);
    }
}

void SoftwareHeadServer::forEachSession(const std::function<void(SoftwareHeadSession&)>& action) {
    for (SoftwareHeadSession* session : server->findChildren<SoftwareHeadSession*>())
        action(*session);
}

void SoftwareHeadServer::closeConnections() {
    // disconnectFromHost lets written bytes go out first; the disconnected signal then deletes the
    // socket and its session.
    for (QTcpSocket* socket : server->findChildren<QTcpSocket*>())
        socket->disconnectFromHost();
}
