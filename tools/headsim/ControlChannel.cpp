/*
 * Emits each newline-ended line of standard input, trimmed, as lineReceived without blocking the
 * event loop; an unfinished line waits in pending.
 */
#include "ControlChannel.h"

#include <QSocketNotifier>
#include <cerrno>
#include <unistd.h>

namespace {
constexpr qsizetype MaxLine = 4096;
}

ControlChannel::ControlChannel(QObject* parent)
    : QObject(parent)
    , notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this)) {
    connect(notifier, &QSocketNotifier::activated, this, &ControlChannel::readAvailable);
}

void ControlChannel::readAvailable() {
    char buffer[1024];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // An interrupted read waits for the next notification. End of input or any other error turns
    // the notifier off for good.
    if (count < 0 && errno == EINTR) return;
    if (count <= 0) {
        notifier->setEnabled(false);
        return;
    }
    pending.append(buffer, count);
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromLocal8Bit(pending.left(end)).trimmed();
        pending.remove(0, end + 1);
        emit lineReceived(line);
    }
    if (pending.size() > MaxLine) pending.clear();
}
