/*
 * Serves a software head on a pseudo-terminal. The master side is made non-blocking and watched by
 * a socket notifier, whose reads go into the session, and the session's writer writes back to the
 * master. The session exists even when no pty could be opened; in that case the notifier is never
 * made.
 */
#include "headsim/SoftwareHeadPty.h"

#include "headsim/SoftwareHeadSession.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

SoftwareHeadPty::SoftwareHeadPty(SoftwareHead& head, SoftwareHeadFaults& faults, QObject* parent)
    : QObject(parent)
    , headSession(new SoftwareHeadSession(
          head, faults, [this](const QByteArray& bytes) { write(bytes); }, this)) {
    if (!open()) return;
    notifier = new QSocketNotifier(masterFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SoftwareHeadPty::readAvailable);
}

SoftwareHeadPty::~SoftwareHeadPty() {
    delete notifier;
    if (slaveFd >= 0) ::close(slaveFd);
    if (masterFd >= 0) ::close(masterFd);
}

bool SoftwareHeadPty::open() {
    char name[256] = {};
    if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        // Both descriptors are set to -1, so isOpen() reports false and the destructor closes
        // nothing.
        masterFd = slaveFd = -1;
        return false;
    }
    // Raw until the client sets its own mode: no echo, no line editing, no CR/LF mapping.
    termios mode{};
    ::tcgetattr(slaveFd, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slaveFd, TCSANOW, &mode);
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    path = QString::fromLocal8Bit(name);
    return true;
}

void SoftwareHeadPty::readAvailable() {
    char buffer[4096];
    const ssize_t count = ::read(masterFd, buffer, sizeof buffer);
    if (count > 0) {
        headSession->receive(QByteArray(buffer, count));
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // On end of file or a real error, watching stops; otherwise the notifier would keep firing on
    // the same condition.
    notifier->setEnabled(false);
}

// A client that does not read lets the pty fill up; what does not fit is lost, as on a line.
void SoftwareHeadPty::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(masterFd, bytes.constData() + done, bytes.size() - done);
        // An interrupted write is retried; a partial write moves done forward and the loop writes
        // the rest.
        if (count <= 0 && errno == EINTR) continue;
        if (count <= 0) return;
        done += count;
    }
}
