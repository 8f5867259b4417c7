// Client sessions over real sockets: the primary-client rule and its notices.
#include "base/Clock.h"
#include "base/Folders.h"
#include "engine/ConnectionSequence.h"
#include "engine/Pipeline.h"
#include "link/NetworkLink.h"
#include "server/ClientSessions.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Each test runs a TformServer whose folders point at a temporary directory and which listens on a
// free port. connectClient returns only once the server counts the new session, so writes that
// follow reach an existing session.
class ClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(data.path(), data.path());
        server.settings.IP_Port = freePort();
        server.startServer();
        ASSERT_TRUE(server.isListening());
    }
    std::unique_ptr<QTcpSocket> connectClient() {
        auto client = std::make_unique<QTcpSocket>();
        // Read before connecting, so the wait below sees exactly this client's session arrive.
        const int before = server.activeClientCount();
        client->connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
        EXPECT_TRUE(client->waitForConnected(5000));
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return server.activeClientCount() == before + 1; }, 5000));
        return client;
    }
    // Gathers what arrives until it ends with the given bytes or 5 s pass. It returns whatever
    // came even on timeout, so the caller's check on the content reports the failure.
    static QByteArray readUntil(QTcpSocket& client, const QByteArray& end) {
        QByteArray received;
        QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.endsWith(end);
            },
            5000);
        return received;
    }

    TempDataDir data;
    TformServer server;
};

TEST_F(ClientSessionTest, SecondClientIsRefusedWithTheNumberAddressAndLastCommand) {
    auto first = connectClient();
    auto second = connectClient();
    first->write("SET DAC 2 50%\r\n");
    // Waiting here makes sure the first client's command is recorded before the second writes;
    // otherwise the refusal would not name it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server.lastClientCommand() == "SET DAC 2 50%"; }, 5000));
    second->write("READ ID\r\n");
    const QString refusal = QString::fromLatin1(readUntil(*second, "\r\n"));
    // The refusal gives the client's number, the peer address, and the primary's last command with
    // its time in a 12-hour format.
    const QRegularExpression expected(QStringLiteral(
        "^!#Another client already connected, you are client number 2\r\n127\\.0\\.0\\.1\r\n"
        "Last command: SET DAC 2 50% at \\d{1,2}/\\d{1,2}/\\d{4} \\d{1,2}:\\d\\d:\\d\\d "
        "[AP]M\r\n$"));
    EXPECT_TRUE(expected.match(refusal).hasMatch()) << refusal.toStdString();
}

// Once the primary has switched to frames, a refusal to another client is framed too and carries
// the id taken from that client's line.
TEST_F(ClientSessionTest, FramedRefusalCarriesTheId) {
    auto first = connectClient();
    auto second = connectClient();
    first->write("\x02"
                 "1:SET CLIENT_TYPE ZORBEL\x03");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.isFramed(); }, 5000));
    // Ended by a bare CR, as a line.
    second->write("7:READ ID\r"); // other clients are read as lines
    const QByteArray refusal = readUntil(*second, "\x03");
    EXPECT_TRUE(
        refusal.startsWith("\x02"
                           "7:!#Another client already connected, you are client number 2\r\n"))
        << refusal.toStdString();
}

TEST_F(ClientSessionTest, NextClientBecomesPrimaryWithAPlainNotice) {
    auto first = connectClient();
    auto second = connectClient();
    first->write("\x02"
                 "1:SET CLIENT_TYPE ZORBEL\x03");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.isFramed(); }, 5000));
    // The second client becomes primary, gets a plain notice, and the server leaves the framed
    // dialect.
    first->disconnectFromHost();
    EXPECT_EQ(readUntil(*second, "\r\n"), QByteArray("#You are now the primary client\r\n"));
    EXPECT_FALSE(server.isFramed());
}

TEST_F(ClientSessionTest, GarbageAndFloodsNeverStopTheSession) {
    auto client = connectClient();
    QByteArray garbage;
    // Every byte value except CR, which becomes NUL, so the garbage ends no line.
    for (int i = 0; i < 256; ++i)
        garbage += char(i == 13 ? 0 : i);
    client->write(garbage);
    // Written with no CR after the garbage, so garbage and flood form one message past maxMessage,
    // which the CR of the next write ends.
    client->write(QByteArray(ClientInput::maxMessage + 1, 'Z'));
    client->write("\rSET X 1\r");
    // The session still serves the line after the over-long one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.lastClientCommand() == "SET X 1"; }, 5000));
    EXPECT_TRUE(readUntil(*client, "\r\n")
                    .startsWith("!Error: message longer than 1048576 bytes failed\r\n"));
    bool discarded = false;
    // The skipped message is also recorded among the instrument log's problem rows.
    for (const LogRow& row : server.instrumentLog().problemRows())
        discarded |= row.text.contains(QStringLiteral("discarded"));
    EXPECT_TRUE(discarded);
}

// Each connection has its own unread text: what another client has begun does not become part
// of the primary's command, and its own line still ends as its own.
TEST_F(ClientSessionTest, PartialLineOfAnotherClientStaysItsOwn) {
    auto first = connectClient();
    auto second = connectClient();
    // One complete line, which is refused, then a partial line with no end.
    second->write("READ TEMP\rSET DAC 2 50%");
    // The refusal shows the server has read both of the second client's writes.
    ASSERT_TRUE(readUntil(*second, "\r\n").startsWith("!#")); // all its bytes have been read
    first->write("READ ID\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.lastClientCommand().isEmpty(); }, 5000));
    // The first client's command is recorded alone, not joined to the second's pending "SET DAC 2
    // 50%".
    EXPECT_EQ(server.lastClientCommand(), "READ ID");
    // This CR ends the second client's own pending line, which is refused as client 2 and does not
    // replace the primary's last command.
    second->write("\r");
    const QByteArray refusal = readUntil(*second, "\r\n");
    EXPECT_TRUE(refusal.contains("client number 2")) << refusal.toStdString();
    EXPECT_EQ(server.lastClientCommand(), "READ ID");
}

// A listening socket whose accept queue is full: a connect to it waits without an answer.
class SilentHead {
public:
    // A socket listening with backlog 0 on a kernel-chosen loopback port, whose two non-blocking
    // fillers take the room in its accept queue. Nothing ever accepts them.
    SilentHead() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener, 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // Non-blocking, so the constructor does not wait for handshakes that may never complete.
        for (int& filler : fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), size);
        }
    }
    // Closing the fillers before the listener drops the queued connections with it.
    ~SilentHead() {
        for (const int filler : fillers)
            ::close(filler);
        ::close(listener);
    }
    quint16 port = 0;

private:
    int listener = -1;
    int fillers[2] = {-1, -1};
};

// A line that arrives while the client's own command waits in a nested event loop (here the
// connect wait of the network transport) is read and served once that wait is over.
TEST_F(ClientSessionTest, LineArrivingDuringANestedWaitIsServed) {
    SilentHead head;
    // Type 1 is the network link, aimed at the silent head.
    server.settings.ConnectionType = 1;
    server.settings.InstrumentHost = QStringLiteral("127.0.0.1");
    server.settings.InstrumentPort = head.port;
    ConnectionSequence& sequence = server.pipeline().connection();
    // Still built by makeHeadLink. The cast depends on connection type 1 producing a NetworkLink,
    // and the 200 ms timeout keeps the nested wait short.
    sequence.linkFactory = [&sequence](InstrumentHost&) {
        std::unique_ptr<HeadLink> link = sequence.makeHeadLink();
        static_cast<NetworkLink&>(*link).setConnectTimeoutMs(200);
        return link;
    };
    auto client = connectClient();
    bool sent = false;
    // Parented to the client, so the connection ends when the client is destroyed.
    QObject::connect(&server.instrumentLog(), &InstrumentLog::lineLogged, client.get(),
                     [&](const QString& line) {
                         // Sends the second line once, at the moment the log shows the connect
                         // wait has begun.
                         if (sent || !line.contains(QStringLiteral("Connecting to 127.0.0.1")))
                             return;
                         sent = true;
                         client->write("READ TEMP\r\n");
                         // Pushes the bytes out while the server is still inside its nested wait.
                         client->flush();
                     });
    client->write("READ ID\r\n");
    QByteArray replies;
    QTest::qWaitFor(
        [&] {
            replies += client->readAll();
            // One reply for each command, each ended by CR LF.
            return replies.count("\r\n") >= 2;
        },
        30000);
    EXPECT_TRUE(sent);
    EXPECT_EQ(replies.count("\r\n"), 2) << replies.toStdString();
    // The line sent during the wait was served after READ ID.
    EXPECT_EQ(server.lastClientCommand(), "READ TEMP");
}

// The kernel completes the handshakes of a burst of connects only as far as the listener's
// accept queue reaches; a SYN beyond it is dropped and tried again a second later.
TEST_F(ClientSessionTest, BurstOfConnectsFitsTheAcceptQueue) {
    constexpr int burst = 300;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(server.settings.IP_Port));
    std::vector<pollfd> sockets;
    // 300 non-blocking connects, made while the event loop does not run.
    for (int i = 0; i < burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockets.push_back({fd, POLLOUT, 0});
    }
    // No events are handled meanwhile: nothing is accepted, the queue alone holds them.
    const QDeadlineTimer deadline(500);
    int established = 0;
    // Rechecks every socket's kernel TCP state; poll only pauses up to 20 ms between rounds.
    while (!deadline.hasExpired()) {
        established = 0;
        for (const pollfd& socket : sockets) {
            tcp_info info{};
            socklen_t size = sizeof info;
            ::getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &info, &size);
            established += info.tcpi_state == TCP_ESTABLISHED ? 1 : 0;
        }
        if (established == burst) break;
        ::poll(sockets.data(), sockets.size(), 20);
    }
    // All established within 500 ms means no SYN had to wait for the one-second retry.
    EXPECT_EQ(established, burst);
    // Once the loop runs, every queued connection becomes a session.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.activeClientCount() == burst; }, 10000))
        << server.activeClientCount();
    for (const pollfd& socket : sockets)
        ::close(socket.fd);
}
} // namespace
