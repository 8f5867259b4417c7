/*
 * Listens on a loopback port that the system picks, and starts watching each accepted socket's
 * readyRead. read appends incoming bytes to that socket's own buffer and waits until the blank
 * line and Content-Length bytes of body are present. It then records the head and body, clears the
 * buffer and calls answer, which by default sends 200 OK and closes. A test can replace answer
 * before requests arrive and inspect heads and bodies afterwards.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <map>

// An HTTP receiver of the test's own on 127.0.0.1 (bug reports go there): it takes each request
// whole, by its Content-Length, and answers as the test says.
class HttpReceiver : public QObject {
public:
    using Answer = std::function<void(QTcpSocket&)>;
    HttpReceiver() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(*socket); });
        });
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    Answer answer = [](QTcpSocket& socket) {
        socket.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
        socket.disconnectFromHost();
    };
    QList<QByteArray> heads;
    QList<QByteArray> bodies;

private:
    void read(QTcpSocket& socket) {
        QByteArray& buffer = buffers[&socket];
        buffer += socket.readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = buffer.left(end);
        // The head is lower-cased first, so the header name matches in any case; 15 is the length
        // of "content-length:", and a missing header means an empty body.
        const qsizetype at = head.toLower().indexOf("content-length:");
        const qsizetype length =
            at < 0 ? 0 : head.mid(at + 15).split('\r').first().trimmed().toLongLong();
        // A head ending at offset 100 with Content-Length 5 needs 100 + 4 + 5 = 109 bytes before
        // the request counts as complete.
        if (buffer.size() < end + 4 + length) return;
        heads << head;
        bodies << buffer.mid(end + 4, length);
        // Clearing the buffer lets the next request on the same socket start from empty.
        buffer.clear();
        answer(socket);
    }

    QTcpServer server;
    std::map<QTcpSocket*, QByteArray> buffers;
};
