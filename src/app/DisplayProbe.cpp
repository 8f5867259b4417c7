/*
 * Checks whether a Wayland or X11 display named by the environment accepts a connection, without
 * speaking its protocol. Wayland is tried first, as a local socket under the runtime folder. An
 * X11 name is parsed and tried as a local socket, abstract then path, or over TCP. Each try is a
 * non-blocking connect that waits at most one second and closes its socket at once.
 */
#include "app/DisplayProbe.h"

#include <QRegularExpression>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr int connectTimeoutMs = 1000;

// Non-blocking, so a host that never answers costs connectTimeoutMs rather than the kernel's
// connect timeout; on EINPROGRESS the outcome is read from SO_ERROR once poll reports the socket
// writable.
bool connects(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool connected = ::connect(fd, address, length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::poll(&waiting, 1, connectTimeoutMs) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

// A local socket by path, or in the abstract namespace when `abstract` is set.
bool localSocketAnswers(const QByteArray& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // The abstract form starts with a NUL byte, so it needs one more byte. The path form needs
    // room for its terminating NUL, so a path that fills sun_path is refused.
    if (path.isEmpty() || std::size_t(path.size()) + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
    // The abstract length counts no terminator because the name is exactly these bytes; the path
    // form counts the trailing NUL that zeroing address left in place.
    const auto length =
        socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

bool tcpAnswers(const QByteArray& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    bool answered = false;
    // Each resolved address, IPv4 or IPv6, is tried in turn until one connects.
    for (addrinfo* entry = found; entry && !answered; entry = entry->ai_next)
        answered = connects(entry->ai_family, entry->ai_addr, entry->ai_addrlen);
    ::freeaddrinfo(found);
    return answered;
}

// "[host]:display[.screen]", as X names its servers; local ones listen on /tmp/.X11-unix/X<n>.
bool x11Answers(const QString& name) {
    static const QRegularExpression form(QStringLiteral("^(.*):(\\d+)(\\.\\d+)?$"));
    const QRegularExpressionMatch match = form.match(name);
    if (!match.hasMatch()) return false;
    const QString host = match.captured(1);
    const int number = match.captured(2).toInt();
    // An empty host or "unix" means local: ":1" tries /tmp/.X11-unix/X1 first in the abstract
    // namespace, then as a file path.
    if (host.isEmpty() || host == QLatin1String("unix")) {
        const QByteArray socket = "/tmp/.X11-unix/X" + QByteArray::number(number);
        return localSocketAnswers(socket, true) || localSocketAnswers(socket, false);
    }
    // Example: "server:2.0" tries TCP port 6002 on server.
    return tcpAnswers(host.toLocal8Bit(), 6000 + number);
}
} // namespace

bool displayReachable(const QString& x11Display, const QString& waylandDisplay,
                      const QString& runtimeFolder) {
    if (!waylandDisplay.isEmpty()) {
        // A relative WAYLAND_DISPLAY names a socket inside runtimeFolder.
        const QString path = waylandDisplay.startsWith(QLatin1Char('/'))
                                 ? waylandDisplay
                                 : runtimeFolder + QLatin1Char('/') + waylandDisplay;
        if (localSocketAnswers(path.toLocal8Bit(), false)) return true;
    }
    return !x11Display.isEmpty() && x11Answers(x11Display);
}
