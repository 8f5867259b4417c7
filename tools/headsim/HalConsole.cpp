#include "HalConsole.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

constexpr qsizetype MaxLine = 64 * 1024;
const QString Prefix = QStringLiteral("HAL>");

// The adapter takes the command with or without its "hal>" prefix: the server strips it before
// sending, a person at a terminal may not.
QString normalised(const QString& line) {
    QString text = line.trimmed().toUpper();
    if (text.startsWith(Prefix)) text = text.mid(Prefix.size()).trimmed();
    return text.simplified();
}

qsizetype lineEnd(const QByteArray& buffer) {
    for (qsizetype i = 0; i < buffer.size(); ++i)
        if (buffer[i] == '\r' || buffer[i] == '\n') return i;
    return -1;
}

} // namespace

HalConsole::HalConsole(QObject* parent)
    : QObject(parent)
    , server(new QTcpServer(this)) {
    connect(server, &QTcpServer::newConnection, this, &HalConsole::accept);
}

bool HalConsole::listen(const QHostAddress& address, quint16 port) {
    return server->listen(address, port);
}

quint16 HalConsole::port() const {
    return server->serverPort();
}

QString HalConsole::errorText() const {
    return server->errorString();
}

QString HalConsole::answer(const QString& line) {
    const QString command = normalised(line);
    if (command.isEmpty()) return {};
    if (command == "READ MASS_SPEC" || command == "GET MASS_SPEC")
        return powered ? "MASS_SPEC:ON" : "MASS_SPEC:OFF";
    for (const char* verb : {"SET", "WRITE"}) {
        if (command == QString("%1 MASS_SPEC ON").arg(verb)) {
            powered = true;
            return "MASS_SPEC:OK";
        }
        if (command == QString("%1 MASS_SPEC OFF").arg(verb)) {
            powered = false;
            return "MASS_SPEC:OK";
        }
    }
    return "!unknown";
}

void HalConsole::accept() {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readLines(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// A line ends at CR; a LF is taken as an end too so that a terminal's CR LF gives one line.
void HalConsole::readLines(QTcpSocket* socket) {
    QByteArray buffer = socket->property("pending").toByteArray() + socket->readAll();
    qsizetype end;
    while ((end = lineEnd(buffer)) >= 0) {
        const QString reply = answer(QString::fromLatin1(buffer.left(end)));
        buffer.remove(0, end + 1);
        if (!reply.isEmpty()) socket->write(reply.toLatin1() + '\r');
    }
    if (buffer.size() > MaxLine) buffer.clear();
    socket->setProperty("pending", buffer);
}
