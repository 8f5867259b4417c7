#include "support/PtyHead.h"

#include "link/Framing.h"

#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyHead::PtyHead() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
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
    notifier.reset();
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
}

void PtyHead::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) break;
        done += n;
    }
}

QList<int> PtyHead::opcodes() const {
    QList<int> codes;
    for (const QByteArray& payload : requests) codes << (payload.size() > 2 ? quint8(payload.at(2)) : -1);
    return codes;
}

void PtyHead::readMaster() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) pending.append(buffer, n);
    // Requests come whole and one at a time; the first DLE ETX after DLE STX ends one.
    for (;;) {
        const qsizetype start = pending.indexOf(QByteArray("\x10\x02", 2));
        if (start < 0) return pending.clear();
        qsizetype end = start + 2;
        while ((end = pending.indexOf(QByteArray("\x10\x03", 2), end)) >= 0) {
            // A DLE that is the second of a doubled pair is data, not the start of the end marker.
            qsizetype run = 0;
            for (qsizetype i = end - 1; i >= start + 2 && pending.at(i) == '\x10'; --i) ++run;
            if (run % 2 == 0) break;
            end += 1;
        }
        if (end < 0) return;
        ProcessedPacket packet;
        packet.Raw = pending.mid(start + 2, end - start - 2);
        pending.remove(0, end + 2);
        const auto decoded = Framing::decode(packet);
        if (!decoded) continue;
        const QByteArray payload = Framing::unstuff(packet.Raw).chopped(2);
        requests << payload;
        if (respond) write(respond(payload));
    }
}
