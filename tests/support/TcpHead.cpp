/*
 * Listens on a loopback port that the system picks and treats the most recently accepted socket as
 * the connection to the head. Every accepted socket feeds one shared pending buffer through
 * takeRequests, the same frame cutter PtyHead uses. Each payload is recorded and answered through
 * respond. write and dropConnection act only on the latest connection, and QPointer turns null
 * once that socket is deleted.
 */
#include "support/TcpHead.h"

#include "support/HeadRequests.h"

TcpHead::TcpHead() {
    listener.listen(QHostAddress::LocalHost, 0);
    connect(&listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            // A new connection replaces the previous one as the target of write and
            // dropConnection.
            connection = socket;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                pending += socket->readAll();
                for (const QByteArray& payload : takeRequests(pending)) {
                    requests << payload;
                    if (respond) write(respond(payload));
                }
            });
        }
    });
}

QList<int> TcpHead::opcodes() const {
    QList<int> codes;
    for (const QByteArray& payload : requests)
        codes << (payload.size() > 2 ? quint8(payload.at(2)) : -1);
    return codes;
}

void TcpHead::write(const QByteArray& bytes) {
    // An empty answer means silence, so nothing is written.
    if (connection && !bytes.isEmpty()) connection->write(bytes);
}

void TcpHead::dropConnection() {
    if (connection) connection->abort();
}
