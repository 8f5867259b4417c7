/*
 * Two load generators for a server on localhost. FramedClient keeps one framed command in flight,
 * as STX id:command ETX, and times and classifies each answer. While sending, it reconnects after
 * any close and counts restarts and cut commands. ConnectionStorm opens a set number of short,
 * malformed or idle connections, with a limited number open at once.
 */
#include "Clients.h"

#include <QTimer>

namespace {
constexpr char stx = '\x02';
constexpr char etx = '\x03';
} // namespace

FramedClient::FramedClient(QString name, quint16 port, QStringList commands, int gapMs)
    : name(std::move(name))
    , port(port)
    , script(std::move(commands))
    , gapMs(gapMs) {
    // Started once; send times and waits are nanoseconds on this clock.
    clock.start();
    connect(&socket, &QTcpSocket::readyRead, this, &FramedClient::readFrames);
    connect(&socket, &QTcpSocket::disconnected, this, &FramedClient::connectionClosed);
    connect(&socket, &QTcpSocket::connected, this, &FramedClient::announce);
    connect(&socket, &QTcpSocket::errorOccurred, this, [this] {
        if (socket.state() == QAbstractSocket::UnconnectedState && sending)
            QTimer::singleShot(250, this, &FramedClient::reconnect);
    });
}

void FramedClient::connectionClosed() {
    if (!sending) {
        // When not sending, a close counts as a loss only if a command was still unanswered.
        lostConnection = lostConnection || !inFlight.isEmpty();
        inFlight.clear();
        return;
    }
    ++restarts;
    cutByRestart += inFlight.size();
    inFlight.clear();
    // Half a frame from the old connection must not join the first bytes of the next one.
    buffer.clear();
    QTimer::singleShot(250, this, &FramedClient::reconnect);
}

void FramedClient::reconnect() {
    if (sending && socket.state() == QAbstractSocket::UnconnectedState)
        socket.connectToHost(QHostAddress::LocalHost, port);
}

bool FramedClient::connectNow(int timeoutMs) {
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(timeoutMs);
}

void FramedClient::startSending() {
    sending = true;
    announce();
}

void FramedClient::announce() {
    if (!sending || socket.state() != QAbstractSocket::ConnectedState) return;
    // The announcement makes the session framed; it is a command with a reply like any other.
    // The server looks for it in the first few bytes, so every session counts its ids from 1.
    nextId = 1;
    answered.clear();
    inFlight.insert(nextId, clock.nsecsElapsed());
    socket.write(QByteArray(1, stx) + QByteArray::number(nextId++) + ":SET CLIENT_TYPE ZORBEL" +
                 etx);
    ++commands;
}

void FramedClient::sendNext() {
    if (!sending || !inFlight.isEmpty() || socket.state() != QAbstractSocket::ConnectedState)
        return;
    // The script repeats across reconnects: with three commands, position 4 sends the second.
    const QByteArray command = script.at(position++ % script.size()).toLatin1();
    inFlight.insert(nextId, clock.nsecsElapsed());
    socket.write(QByteArray(1, stx) + QByteArray::number(nextId++) + ':' + command + etx);
    ++commands;
}

void FramedClient::readFrames() {
    buffer += socket.readAll();
    // Bytes before an STX are thrown away, and an unfinished frame is kept from its STX. Example:
    // x STX 1:OK ETX STX 2: handles 1:OK and keeps STX 2: for the next read.
    for (;;) {
        const qsizetype start = buffer.indexOf(stx);
        if (start < 0) {
            buffer.clear();
            break;
        }
        const qsizetype end = buffer.indexOf(etx, start);
        if (end < 0) {
            buffer.remove(0, start);
            break;
        }
        handleFrame(buffer.mid(start + 1, end - start - 1));
        buffer.remove(0, end + 1);
    }
    // With no gap, the next command goes out after each read; sendNext does nothing while a reply
    // is still awaited.
    if (gapMs == 0) sendNext();
}

void FramedClient::handleFrame(const QByteArray& body) {
    const qsizetype colon = body.indexOf(':');
    bool isNumber = false;
    // An id needs digits before a colon that is not the first byte; anything else counts as a
    // notice.
    const int id = colon > 0 ? body.left(colon).toInt(&isNumber) : 0;
    if (!isNumber) {
        ++notices; // "*text", "[text]", ">percent>text"
        return;
    }
    if (answered.value(id)) {
        ++duplicates;
        return;
    }
    const auto sent = inFlight.constFind(id);
    if (sent == inFlight.constEnd()) {
        ++strangers;
        return;
    }
    const qint64 waited = clock.nsecsElapsed() - *sent;
    inFlight.erase(sent);
    // Answered ids are kept to spot a second reply; a bounded window is enough for that.
    answered.insert(id, true);
    // Since ids rise by one, dropping id minus 1000 keeps about the last thousand: answering 1500
    // forgets 500.
    answered.remove(id - 1000);
    ++replies;
    worstNs = std::max(worstNs, waited);
    totalNs += waited;
    if (gapMs > 0) QTimer::singleShot(gapMs, this, &FramedClient::sendNext);
    const QByteArray reply = body.mid(colon + 1);
    if (reply.startsWith('!')) {
        ++errorReplies;
        // At most eight distinct error texts are counted; once eight are held, only texts already
        // seen go on counting.
        if (errorTexts.size() < 8 || errorTexts.contains(QString::fromLatin1(reply)))
            ++errorTexts[QString::fromLatin1(reply)];
    }
}

ConnectionStorm::ConnectionStorm(QList<quint16> ports, int total, int concurrency)
    : total(total)
    , ports(std::move(ports))
    , concurrency(concurrency) {}

void ConnectionStorm::start() {
    // Each finish later asks for one more launch, so about concurrency sockets stay open until
    // total is reached.
    for (int i = 0; i < concurrency && launched < total; ++i)
        launch();
}

void ConnectionStorm::launch() {
    if (launched >= total) return; // several finishes may have asked for the last one
    const int kind = launched++ % 5;
    auto* socket = new QTcpSocket(this);
    const quint16 port = ports.at(int(random.bounded(qsizetype(ports.size()))));
    // A client that never connects is given up after a while, so the storm always ends.
    QTimer::singleShot(10000, socket, [this, socket] { finish(socket); });
    connect(socket, &QTcpSocket::errorOccurred, socket, [this, socket] { finish(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, [this, socket] { finish(socket); });
    connect(socket, &QTcpSocket::connected, socket, [this, socket, kind] {
        ++connected;
        switch (kind) {
        case 0:
            socket->write("READ I");
            break;
        case 1:
            socket->write(QByteArray("\x02") + "7:SET MAS");
            break;
        case 2:
            break;
        case 3:
            socket->write(QByteArray(4096, 'A'));
            break;
        default:
            socket->write("SET MASS 2");
            break;
        }
        const int linger = int(random.bounded(30));
        QTimer::singleShot(linger, socket, [this, socket, kind] {
            // After a linger of 0 to 29 ms, even kinds reset the connection and odd kinds close it
            // normally.
            if (kind % 2 == 0)
                socket->abort(); // vanishes with a reset
            else
                socket->disconnectFromHost();
            finish(socket);
        });
    });
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (kind == 4 && launched % 10 == 4) {
        socket->abort(); // gone before the connection was made
        finish(socket);
    }
}

void ConnectionStorm::finish(QTcpSocket* socket) {
    // The property is set before abort, so the socket counts once, whichever of the abort's
    // signals, the timeout or the linger path arrives.
    if (socket->property("done").toBool()) return;
    socket->setProperty("done", true);
    socket->abort();
    socket->deleteLater();
    ++done;
    // Launched from a zero timer, so the next socket is made outside this socket's signal
    // handling.
    if (launched < total) QTimer::singleShot(0, this, &ConnectionStorm::launch);
}
