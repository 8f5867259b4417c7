// The instruments' listeners waiting in one shared set: each connection reaches its own
// listener, failures are told, and a listener closed while others are served is never touched.
#include "server/ClientListener.h"
#include "support/Ports.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A client socket connected without the event loop: the kernel completes the handshake from
// the listener's backlog, so the connection waits there until the loop runs.
int connectRaw(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Accepted {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    void takeFrom(ClientListener& listener) {
        while (QTcpSocket* socket = listener.nextPendingConnection())
            sockets.emplace_back(socket);
    }
};

TEST(ClientListenerTest, EachConnectionReachesItsOwnListener) {
    constexpr int count = 40;
    std::vector<std::unique_ptr<ClientListener>> listeners;
    std::vector<Accepted> accepted(count);
    for (int i = 0; i < count; ++i) {
        listeners.push_back(std::make_unique<ClientListener>());
        ASSERT_EQ(listeners.back()->listen(0), QString());
        ClientListener* listener = listeners.back().get();
        QObject::connect(listener, &ClientListener::newConnection, listener,
                         [&accepted, listener, i] { accepted[size_t(i)].takeFrom(*listener); });
    }
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < count; ++i) {
        for (int n = 0; n <= i % 3; ++n) {
            clients.push_back(std::make_unique<QTcpSocket>());
            // Both families reach the listener: it takes IPv4 as well as IPv6.
            const bool v6 = n == 1 && QTcpServer().listen(QHostAddress::LocalHostIPv6, 0);
            clients.back()->connectToHost(v6 ? QHostAddress::LocalHostIPv6
                                             : QHostAddress::LocalHost,
                                          listeners[size_t(i)]->serverPort());
        }
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < count; ++i)
                if (int(accepted[size_t(i)].sockets.size()) != i % 3 + 1) return false;
            return true;
        },
        10000));
    // The accepted socket is a working connection of that listener's port.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(accepted[size_t(i)].sockets.front()->localPort(),
                  listeners[size_t(i)]->serverPort());
}

TEST(ClientListenerTest, TakenPortIsToldAndAClosedListenerFreesItsPort) {
    ClientListener first;
    ASSERT_EQ(first.listen(0), QString());
    const quint16 port = first.serverPort();
    ASSERT_NE(port, 0);

    ClientListener second;
    EXPECT_EQ(second.listen(port), QStringLiteral("The bound address is already in use"));
    EXPECT_FALSE(second.isListening());

    first.close();
    EXPECT_FALSE(first.isListening());
    EXPECT_EQ(second.listen(port), QString());
    EXPECT_EQ(second.serverPort(), port);
}

// Connections waiting at two listeners are reported in one batch; the handler of whichever
// comes first closes the other, which must then not be called.
TEST(ClientListenerTest, ListenerDeletedByAnotherOnesHandlerIsNotCalled) {
    auto a = std::make_unique<ClientListener>();
    auto b = std::make_unique<ClientListener>();
    ASSERT_EQ(a->listen(0), QString());
    ASSERT_EQ(b->listen(0), QString());
    int handled = 0;
    Accepted kept;
    QObject::connect(a.get(), &ClientListener::newConnection, a.get(), [&] {
        ++handled;
        kept.takeFrom(*a);
        b.reset();
    });
    QObject::connect(b.get(), &ClientListener::newConnection, b.get(), [&] {
        ++handled;
        kept.takeFrom(*b);
        a.reset();
    });
    const int toA = connectRaw(a->serverPort());
    const int toB = connectRaw(b->serverPort());
    ASSERT_GE(toA, 0);
    ASSERT_GE(toB, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled > 0; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(kept.sockets.size(), 1u);
    ::close(toA);
    ::close(toB);
}

// Out of descriptors, connections stay in the kernel's queue and are taken once there is room
// again; nothing is lost.
TEST(ClientListenerTest, ConnectionsWaitOutADescriptorShortage) {
    ClientListener listener;
    ASSERT_EQ(listener.listen(0), QString());
    Accepted accepted;
    QObject::connect(&listener, &ClientListener::newConnection, &listener,
                     [&] { accepted.takeFrom(listener); });
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(connectRaw(listener.serverPort()));

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int highest = ::dup(0);
    ::close(highest);
    rlimit tight = original;
    tight.rlim_cur = rlim_t(highest); // no descriptor above those in use
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    QTest::qWait(300);
    const size_t duringShortage = accepted.sockets.size();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    EXPECT_EQ(duringShortage, 0u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return accepted.sockets.size() == clients.size(); }, 5000));
    for (const int fd : clients)
        ::close(fd);
}

} // namespace
