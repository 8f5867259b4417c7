// Hostile and careless clients against the real tarnserver binary: floods of pipelined lines,
// over-long messages, a client that never reads, control bytes. Memory is read from /proc.
#include "server/ClientInput.h"
#include "support/ClientConnection.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QByteArray STX("\x02");
const QByteArray ETX("\x03");
const QByteArray overLongError("!Error: message longer than 1048576 bytes failed");

QByteArray repeated(const QByteArray& line, int times) {
    QByteArray all;
    all.reserve(line.size() * times);
    for (int i = 0; i < times; ++i)
        all += line;
    return all;
}

// A client socket of our own that never reads unless asked, with a small receive buffer.
class RawClient {
public:
    explicit RawClient(quint16 port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    void write(const QByteArray& bytes) const {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), bytes.size());
    }
    // Reads until what arrived ends with `end`; false after timeoutMs.
    bool readUntil(const QByteArray& end, int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        char chunk[65536];
        while (!tail.endsWith(end)) {
            // The server's standard output comes through our event loop: it must not fill up.
            QCoreApplication::processEvents();
            pollfd readable{fd, POLLIN, 0};
            if (deadline.hasExpired() || ::poll(&readable, 1, 20) < 0) return false;
            if (!(readable.revents & POLLIN)) continue;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            tail = (tail + QByteArray(chunk, got)).right(256);
        }
        return true;
    }
    // Sends without blocking for as long as the server keeps taking bytes within idleMs; returns
    // how far `bytes` went out.
    qsizetype sendWhileTaken(const QByteArray& bytes, qsizetype from, int idleMs) const {
        QDeadlineTimer idle(idleMs);
        while (from < bytes.size() && !idle.hasExpired()) {
            QCoreApplication::processEvents();
            const ssize_t sent =
                ::send(fd, bytes.constData() + from, size_t(bytes.size() - from), MSG_DONTWAIT);
            if (sent > 0) {
                from += sent;
                idle.setRemainingTime(idleMs);
            } else {
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 20);
            }
        }
        return from;
    }
    // Sends the rest of `bytes` while reading, until `marker` has arrived `count` times.
    qint64 finish(const QByteArray& bytes, qsizetype from, const QByteArray& marker, qint64 count,
                  int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        qint64 seen = 0;
        QByteArray carry;
        char chunk[65536];
        while (seen < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            pollfd ready{fd, short(POLLIN | (from < bytes.size() ? POLLOUT : 0)), 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            if (ready.revents & POLLOUT) {
                const ssize_t sent =
                    ::send(fd, bytes.constData() + from, size_t(bytes.size() - from), MSG_DONTWAIT);
                if (sent > 0) from += sent;
            }
            if (!(ready.revents & POLLIN)) continue;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            const QByteArray window = carry + QByteArray(chunk, got);
            seen += window.count(marker);
            carry = window.right(marker.size() - 1);
        }
        return seen;
    }
    bool connected = false;
    QByteArray tail; // the last bytes received

private:
    int fd = -1;
};

class ClientFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        flooded = freePort();
        do {
            other = freePort();
        } while (other == flooded);
        const QString server = QStringLiteral(
            "<Server><Name>%1</Name><IP_Port>%2</IP_Port><ConnectionType>2</ConnectionType>"
            "<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
            "<QuickVirtual>true</QuickVirtual><Version>1</Version></debug_settings></Server>");
        data.write(QStringLiteral("TarnServerConfig.xml"),
                   (QStringLiteral("<TARN_Server_settings><settings><servers>") +
                    server.arg(QStringLiteral("Flooded")).arg(flooded) +
                    server.arg(QStringLiteral("Other")).arg(other) +
                    QStringLiteral("</servers></settings></TARN_Server_settings>"))
                       .toUtf8());
        process = std::make_unique<ServerProcess>(data.path(), instanceFolder.path());
        ASSERT_TRUE(process->start());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return process->output().count(QStringLiteral("Server listening")) == 2; },
            10000))
            << process->output().toStdString();
    }

    // Resident memory of the server in KiB, from /proc/<pid>/status.
    qint64 serverRssKb() const {
        QFile status(QStringLiteral("/proc/%1/status").arg(process->processId()));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return -1;
    }

    TempDataDir data;
    TempDataDir instanceFolder;
    quint16 flooded = 0;
    quint16 other = 0;
    std::unique_ptr<ServerProcess> process;
};

// Every pipelined command is answered, in a bounded amount of memory, while another instrument
// of the same process answers at once.
TEST_F(ClientFloodTest, PipelinedFloodIsServedWithBoundedMemory) {
    constexpr int lines = 200000;
    auto flooder = connectClient(flooded);
    const qint64 before = serverRssKb();
    qint64 peak = before;
    qint64 replies = 0;
    bool onlyIds = true;
    const auto drain = [&] {
        const QByteArray got = flooder->readAll();
        replies += got.count('\n');
        onlyIds &= got.count("VIRTUAL\r\n") == got.count('\n');
        peak = std::max(peak, serverRssKb());
    };
    flooder->write(repeated("READ ID\r\n", lines));

    auto neighbour = connectClient(other);
    neighbour->write("READ ID\r\n");
    QByteArray answer;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            drain();
            answer += neighbour->readAll();
            return answer.endsWith("\r\n");
        },
        10000));
    EXPECT_EQ(answer, QByteArray("VIRTUAL\r\n"));

    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            drain();
            return replies >= lines;
        },
        180000));
    EXPECT_EQ(replies, lines);
    EXPECT_TRUE(onlyIds);
    EXPECT_LT(peak - before, 40 * 1024) << "RSS from " << before << " to " << peak << " KiB";
}

TEST_F(ClientFloodTest, SigtermEndsTheServerDuringAFlood) {
    auto flooder = connectClient(flooded);
    flooder->write(repeated("READ ID\r\n", 1000000));
    qint64 replies = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            replies += flooder->readAll().count('\n');
            return replies >= 1000;
        },
        30000));
    process->sendSignal(SIGTERM);
    ASSERT_TRUE(process->waitForExit(15000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
}

// An endless scan to a client that never reads waits once its output has piled up, instead of
// piling up more; the rest of the process keeps working, and a STOP still ends the scan.
TEST_F(ClientFloodTest, ScanWaitsForAClientThatNeverReads) {
    RawClient sleeper(flooded);
    ASSERT_TRUE(sleeper.connected);
    sleeper.write("ASCAN 10 10 0\r\n");
    QTest::qWait(3000); // the kernel's buffers fill first
    const qint64 filled = serverRssKb();

    auto second = connectClient(flooded);
    second->write("READ ID\r\n");
    EXPECT_TRUE(readUntil(*second, "\r\n").startsWith("!#"));
    auto neighbour = connectClient(other);
    neighbour->write("READ ID\r\n");
    EXPECT_EQ(readUntil(*neighbour, "\r\n"), QByteArray("VIRTUAL\r\n"));

    QTest::qWait(6000);
    const qint64 later = serverRssKb();
    EXPECT_LT(later - filled, 3 * 1024) << "RSS from " << filled << " to " << later << " KiB";

    sleeper.write("STOP\r\n");
    EXPECT_TRUE(sleeper.readUntil("OK\r\n", 60000)) << sleeper.tail.toStdString();
    sleeper.write("READ ID\r\n");
    EXPECT_TRUE(sleeper.readUntil("VIRTUAL\r\n", 10000)) << sleeper.tail.toStdString();
}

// A client that does not read what it is sent is read no further once its output has piled up;
// when it reads again, the rest of its lines are read and each is answered once.
TEST_F(ClientFloodTest, ClientThatDoesNotReadItsRepliesIsHeldBack) {
    auto primary = connectClient(flooded);
    primary->write("READ ID\r\n");
    EXPECT_EQ(readUntil(*primary, "\r\n"), QByteArray("VIRTUAL\r\n"));
    RawClient sleeper(flooded); // not primary: each line earns a refusal of about 120 bytes
    ASSERT_TRUE(sleeper.connected);
    constexpr int lines = 200000;
    const QByteArray flood = repeated("READ ID\r\n", lines);
    const qint64 before = serverRssKb();
    const qsizetype sent = sleeper.sendWhileTaken(flood, 0, 1000);
    qint64 peak = before;
    QTest::qWaitFor(
        [&] {
            peak = std::max(peak, serverRssKb());
            return false;
        },
        3000);
    EXPECT_LT(peak - before, 8 * 1024) << "RSS from " << before << " to " << peak << " KiB";
    EXPECT_EQ(sleeper.finish(flood, sent, "!#", lines, 120000), lines);
}

TEST_F(ClientFloodTest, OverLongLinesAreRefusedOnceAndTheNextIsServed) {
    auto client = connectClient(flooded);
    // Long, but within the limit: one command, however it is split.
    client->write("READ" + QByteArray(70000, ' '));
    client->flush();
    QTest::qWait(100);
    client->write("ID\r\n");
    EXPECT_EQ(readUntil(*client, "\r\n"), QByteArray("VIRTUAL\r\n"));

    client->write(QByteArray(2 * ClientInput::maxMessage, 'A') + "\r\nREAD ID\r\n");
    EXPECT_EQ(readUntil(*client, "VIRTUAL\r\n", 30000), overLongError + "\r\nVIRTUAL\r\n");
    EXPECT_TRUE(process->output().contains(QStringLiteral("longer than 1048576 bytes")));
}

TEST_F(ClientFloodTest, OverLongFramesAreRefusedWithTheirId) {
    auto client = connectClient(flooded);
    client->write(STX + "1:SET CLIENT_TYPE ZORBEL" + ETX);
    EXPECT_EQ(readUntil(*client, ETX), STX + "1:OK" + ETX);
    // Past the old 64 KiB limit, within the new one.
    client->write(STX + "2:READ" + QByteArray(100000, ' ') + "ID" + ETX);
    EXPECT_EQ(readUntil(*client, ETX), STX + "2:VIRTUAL" + ETX);

    const QByteArray body(ClientInput::maxMessage + 10, 'B');
    client->write(STX + "7:" + body + ETX + STX + body + ETX + STX + "8:READ ID" + ETX);
    EXPECT_EQ(readUntil(*client, STX + "8:VIRTUAL" + ETX, 30000),
              STX + "7:" + overLongError + ETX + STX + "0:" + overLongError + ETX + STX +
                  "8:VIRTUAL" + ETX);
}

TEST_F(ClientFloodTest, ControlBytesAreEscapedInTheLogAndOnStandardOutput) {
    auto client = connectClient(flooded);
    client->write(QByteArray("SET X \x1B[2J\x00\x9B\x07"
                             "END\r\n",
                             18));
    readUntil(*client, "\r\n");
    const QString escaped = QStringLiteral(R"(SET X \x1B[2J\x00\x9B\x07END)");
    EXPECT_TRUE(process->waitForOutput(escaped)) << process->output().toStdString();
    EXPECT_FALSE(process->output().contains(QChar(0x1B)));

    const QStringList logs = QDir(data.file(QStringLiteral("Logs"))).entryList({"Flooded-*.tslog"});
    ASSERT_EQ(logs.size(), 1);
    const QByteArray log = data.read("Logs/" + logs.first());
    EXPECT_TRUE(log.contains(escaped.toLatin1()));
    EXPECT_FALSE(log.contains('\x1B'));
    EXPECT_FALSE(log.contains('\0'));
}
} // namespace
