/*
 * Opens a pseudo-terminal pair and gives the server the slave's path as its serial device. The
 * master end is made raw and non-blocking, and a socket notifier on it calls readMaster whenever
 * bytes arrive. readMaster drains the master, hands the bytes to takeRequests, records each whole
 * payload and writes back whatever respond returns. Frame bytes not yet complete stay in pending
 * until the next read.
 */
#include "support/PtyHead.h"

#include "support/HeadRequests.h"

#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyHead::PtyHead() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slavePath = QString::fromLocal8Bit(name);
    termios raw = {};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    notifier = std::make_unique<QSocketNotifier>(master, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &PtyHead::readMaster);
}

PtyHead::~PtyHead() {
    // The notifier goes first, so it never watches a descriptor after close.
    notifier.reset();
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
}

void PtyHead::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.constData() + done, size_t(bytes.size() - done));
        // The loop stops at the first write that makes no progress.
        if (n <= 0) break;
        done += n;
    }
}

QList<int> PtyHead::opcodes() const {
    QList<int> codes;
    for (const QByteArray& payload : requests)
        codes << (payload.size() > 2 ? quint8(payload.at(2)) : -1);
    return codes;
}

void PtyHead::readMaster() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0)
        pending.append(buffer, n);
    for (const QByteArray& payload : takeRequests(pending)) {
        requests << payload;
        if (respond) write(respond(payload));
    }
}
