/*
 * Keeps one running program per instance folder through an exclusive flock on a lock file that
 * stays open for the object's life. The holder listens on a local channel. A later start that
 * fails to get the lock connects there, sends its argument as one line and gives up. The operator
 * is told only when no running instance answers.
 */
#include "app/SingleInstance.h"

#include "base/Operator.h"

#include <QLocalSocket>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString instanceFolder() {
    const QString folder = qEnvironmentVariable("TARN_INSTANCE_DIR");
    return folder.isEmpty() ? QStringLiteral("/tmp") : folder;
}
} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent) {}

SingleInstance::~SingleInstance() {
    wakeServer.close();
    if (lockFd >= 0) ::close(lockFd);
}

QString SingleInstance::lockPath() {
    return instanceFolder() + QStringLiteral("/TarnServer.lock");
}

QString SingleInstance::wakeChannel() {
    return instanceFolder() + QStringLiteral("/TarnServerInstanceWindow");
}

bool SingleInstance::acquire(const QString& wakeArgument) {
    const QByteArray path = lockPath().toLocal8Bit();
    lockFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Whoever creates the lock lets every user's instance share it, whatever the umask says.
    if (lockFd >= 0) ::fchmod(lockFd, 0666);
    // If the lock file cannot be opened at all, the start goes ahead rather than being blocked.
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
        listenForWakes();
        return true;
    }
    ::close(lockFd);
    lockFd = -1;
    if (!tellRunningInstance(wakeArgument))
        Operator::current().showMessage(
            QStringLiteral("Another instance of Tarn Server is already running on this computer."));
    return false;
}

bool SingleInstance::tellRunningInstance(const QString& argument) {
    QLocalSocket socket;
    socket.connectToServer(wakeChannel());
    // Connecting and writing each wait at most two seconds, so a hung instance cannot hold this
    // start for long.
    if (!socket.waitForConnected(2000)) return false;
    socket.write(argument.toUtf8() + '\n');
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::listenForWakes() {
    // We hold the lock, so a channel left behind is a dead instance's.
    QLocalServer::removeServer(wakeChannel());
    // World access lets another user's start wake this instance, as the shared lock file lets it
    // test the lock.
    wakeServer.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!wakeServer.listen(wakeChannel())) return;
    connect(&wakeServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = wakeServer.nextPendingConnection()) {
            // Parented to this object so sockets still open are freed with it; each one is deleted
            // once its peer disconnects.
            socket->setParent(this);
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Only the fact of the wake matters; the argument is capped like any input.
                const QByteArray line = socket->read(4096).trimmed();
                emit wakeReceived(QString::fromUtf8(line));
            });
        }
    });
}
