#include "server/ClientListener.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections taken from one socket before other events get their turn.
constexpr int acceptsPerPass = 64;
// When the process runs out of descriptors, the waiting connection stays in the kernel's queue
// and the socket stays readable; without a pause the loop would spin on it.
constexpr int descriptorShortagePauseMs = 100;

// The epoll set all listeners wait in, watched by the event loop as one descriptor. It lives as
// long as the application object, which owns it.
class ListenerSet : public QObject {
public:
    static ListenerSet& instance() {
        static QPointer<ListenerSet> current;
        if (!current) current = new ListenerSet(QCoreApplication::instance());
        return *current;
    }

    bool add(int fd, ClientListener* listener) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
        listeners[fd] = listener;
        return true;
    }

    void remove(int fd) {
        if (listeners.erase(fd) == 0) return;
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    }

    // Keeps the socket registered but stops waking for it.
    void setWatched(int fd, bool watched) {
        epoll_event event{};
        event.events = watched ? std::uint32_t(EPOLLIN) : 0u;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
    }

    ~ListenerSet() override {
        if (epollFd >= 0) ::close(epollFd);
    }

private:
    explicit ListenerSet(QObject* parent)
        : QObject(parent)
        , epollFd(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epollFd < 0) return;
        notifier = new QSocketNotifier(epollFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &ListenerSet::dispatch);
    }

    void dispatch() {
        epoll_event events[32];
        const int count = ::epoll_wait(epollFd, events, 32, 0);
        for (int i = 0; i < count; ++i) {
            // Looked up anew for each event: a handler may have closed another listener.
            const auto found = listeners.find(events[i].data.fd);
            if (found != listeners.end()) found->second->acceptReady();
        }
    }

    int epollFd = -1;
    QSocketNotifier* notifier = nullptr;
    std::map<int, ClientListener*> listeners;
};

QString listenFailure(int error) {
    switch (error) {
    case EADDRINUSE:
        return QStringLiteral("The bound address is already in use");
    case EACCES:
        return QStringLiteral("The address is protected");
    default:
        return QString::fromLocal8Bit(::strerror(error));
    }
}

// A socket on every address: IPv6 taking IPv4 too where the machine has IPv6, else IPv4.
int openListeningSocket(quint16 port, int& error) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // A burst of connects must not overflow the accept queue: the kernel would drop the SYNs
    // and the clients would try again only a second later.
    if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

} // namespace

ClientListener::ClientListener(QObject* parent)
    : QObject(parent) {}

ClientListener::~ClientListener() {
    close();
}

QString ClientListener::listen(quint16 requestedPort) {
    if (isListening()) return {};
    int error = 0;
    const int socket = openListeningSocket(requestedPort, error);
    if (socket < 0) return listenFailure(error);
    if (!ListenerSet::instance().add(socket, this)) {
        const int addError = errno;
        ::close(socket);
        return listenFailure(addError);
    }
    fd = socket;
    port = boundPort(fd);
    return {};
}

void ClientListener::close() {
    for (const int accepted : pending)
        ::close(accepted);
    pending.clear();
    if (fd < 0) return;
    ListenerSet::instance().remove(fd);
    ::close(fd);
    fd = -1;
    port = 0;
}

void ClientListener::acceptReady() {
    const int before = int(pending.size());
    for (int i = 0; i < acceptsPerPass && fd >= 0; ++i) {
        const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) {
            pending.push_back(accepted);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseAfterDescriptorShortage();
        break;
    }
    if (int(pending.size()) > before) emit newConnection();
}

void ClientListener::pauseAfterDescriptorShortage() {
    ListenerSet::instance().setWatched(fd, false);
    const int paused = fd;
    QTimer::singleShot(descriptorShortagePauseMs, this, [this, paused] {
        if (fd == paused) ListenerSet::instance().setWatched(fd, true);
    });
}

QTcpSocket* ClientListener::nextPendingConnection() {
    while (!pending.empty()) {
        const int accepted = pending.front();
        pending.pop_front();
        auto socket = std::make_unique<QTcpSocket>();
        if (socket->setSocketDescriptor(accepted)) return socket.release();
        ::close(accepted);
    }
    return nullptr;
}
