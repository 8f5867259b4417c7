#include "LoopbackRelayService.h"

#include <QByteArrayList>

// Each Latin-1 character becomes two bytes, low byte first; the high byte is always zero, because
// fromLatin1 only yields code units up to 0xFF. For example, the reply "0" becomes the bytes 0x30
// 0x00, which encode to "MAA=".
QByteArray httpReplyBody(const QByteArray& reply) {
    const QString text = QString::fromLatin1(reply);
    QByteArray utf16;
    for (const QChar c : text) {
        utf16 += char(c.unicode() & 0xFF);
        utf16 += char(c.unicode() >> 8);
    }
    return utf16.toBase64();
}

LoopbackRelayService::LoopbackRelayService(Mode mode)
    : mode(mode) {
    // Started here, so every recorded time is in milliseconds since the service was built.
    clock.start();
    connect(&server, &QTcpServer::newConnection, this, &LoopbackRelayService::onConnection);
}

// The connections go before the bookkeeping their last events would reach.
LoopbackRelayService::~LoopbackRelayService() {
    for (const auto& entry : buffers)
        entry.first->disconnect(this);
}

bool LoopbackRelayService::listen(quint16 port) {
    if (!server.listen(QHostAddress::LocalHost, port)) return false;
    // With port 0 the system picks a free port, and serverPort() gives the port actually bound.
    listenedPort = server.serverPort();
    return true;
}

void LoopbackRelayService::vanish() {
    server.close();
    // abort can run the disconnected handler, which erases from buffers, so the loop walks a copy
    // of the sockets rather than the map itself.
    std::vector<QTcpSocket*> open;
    for (const auto& entry : buffers)
        open.push_back(entry.first);
    for (QTcpSocket* socket : open)
        socket->abort();
}

void LoopbackRelayService::release() {
    holding = false;
    // The held list is emptied before the answers go out. Each held socket gets the reply to a "?"
    // poll, which uses up any pending text, and the QPointer skips sockets that were deleted while
    // they waited.
    const std::vector<QPointer<QTcpSocket>> waiting = std::move(held);
    held.clear();
    for (const QPointer<QTcpSocket>& socket : waiting)
        if (socket) answer(socket, replyFor(QByteArrayLiteral("?")));
}

int LoopbackRelayService::count(const QByteArray& message) const {
    return int(std::count(messages.begin(), messages.end(), message));
}

void LoopbackRelayService::onConnection() {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        // Creates an empty buffer entry. The connection number is the socket's index in
        // openedTimes, so the first connection is 0.
        buffers[socket];
        connectionNumbers[socket] = int(openedTimes.size());
        openedTimes.push_back(elapsed());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            closedTimes.push_back(elapsed());
            buffers.erase(socket);
            // deleteLater, because this runs inside the socket's own signal.
            socket->deleteLater();
        });
    }
}

void LoopbackRelayService::onData(QTcpSocket* socket) {
    if (mode == Mode::Raw) {
        const QByteArray bytes = socket->readAll();
        // A read that continues the previous message is joined to it and gets no reply. For
        // example, reads "Dhel" and then "lo" give the message "Dhello" and add "hello" to
        // fromInstrument. An empty read still goes to takeMessage as an empty message.
        if (!bytes.isEmpty() && !QByteArray("D?!").contains(bytes.front()) && !messages.empty()) {
            messages.back() += bytes;
            fromInstrument += bytes;
            return;
        }
        takeMessage(socket, bytes);
        return;
    }
    buffers[socket] += socket->readAll();
    // Takes every complete request now in the buffer, since several can arrive in a single read.
    while (takeHttpRequest(socket)) {
    }
}

bool LoopbackRelayService::takeHttpRequest(QTcpSocket* socket) {
    QByteArray& buffer = buffers[socket];
    // Content-Length is matched without regard to case, and mid(15) skips the 15 characters of
    // "content-length:". With no such header the length stays 0. The function returns false until
    // the head and the whole body have arrived.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return false;
    const QByteArray head = buffer.left(headEnd);
    qsizetype length = 0;
    for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    if (buffer.size() < headEnd + 4 + length) return false;
    const QByteArray body = buffer.mid(headEnd + 4, length);
    // Only the request just taken is removed; any bytes of the next request stay buffered.
    buffer.remove(0, headEnd + 4 + length);
    lastHttpHead = head;
    takeMessage(socket, QByteArray::fromBase64(body));
    return true;
}

void LoopbackRelayService::takeMessage(QTcpSocket* socket, const QByteArray& message) {
    messages.push_back(message);
    messageTimes.push_back(elapsed());
    messageConnection.push_back(connectionNumbers[socket]);
    if (message.startsWith('D')) fromInstrument += message.mid(1);
    // The announcement gets no reply at all, in either mode.
    if (message == "!CUSTOM\r\n") return;
    // A queued raw answer goes out before the holding check, so it is sent even while replies are
    // held.
    if (!rawAnswers.empty()) {
        const QByteArray bytes = rawAnswers.front();
        rawAnswers.erase(rawAnswers.begin());
        socket->write(bytes);
        return;
    }
    if (holding) {
        held.emplace_back(socket);
        return;
    }
    answer(socket, replyFor(message));
}

QByteArray LoopbackRelayService::replyFor(const QByteArray&) {
    // All pending text goes out in one reply; with nothing pending the answer is "0".
    if (pending.isEmpty()) return QByteArrayLiteral("0");
    QByteArray reply = 'D' + pending;
    pending.clear();
    return reply;
}

void LoopbackRelayService::answer(QTcpSocket* socket, const QByteArray& reply) {
    if (mode == Mode::Raw) {
        socket->write(reply);
        return;
    }
    const QByteArray body = httpReplyBody(reply);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
}
