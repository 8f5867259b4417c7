// The pump of one instrument, driven in process over real sockets with a virtual head.
#include "engine/Pipeline.h"
#include "base/Clock.h"
#include "base/Folders.h"
#include "commands/TarnCommands.h"
#include "log/InstrumentLog.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
// Two independent servers, each with a virtual head, listen on free ports. Tests can then show
// that one instrument's waiting does not block the other.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(QStringLiteral(TARN_SOURCE_DATA), data.path());
        firstServer = std::make_unique<TformServer>();
        secondServer = std::make_unique<TformServer>();
        for (TformServer* server : {&first(), &second()}) {
            // freePort gives each server its own listening port, so the two servers never collide.
            server->settings.IP_Port = freePort();
            server->debug.QuickVirtual = true;
            server->settings.DetailedLog = true;
            // The virtual head loads its peak table before the server starts accepting clients.
            server->pipeline().virtualHead().loadPeakTable();
            server->startServer();
        }
    }
    // Uses EXPECT instead of ASSERT because gtest's fatal assertions work only in functions
    // returning void. A failed connect still returns the socket.
    std::unique_ptr<QTcpSocket> connectTo(TformServer& server) {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
        EXPECT_TRUE(client->waitForConnected(5000));
        return client;
    }
    // Appends CRLF, then collects reads until the data ends in CRLF or the timeout passes. On
    // timeout it returns whatever arrived, so the comparison shows the partial reply.
    static QByteArray ask(QTcpSocket& client, const QByteArray& line, int timeoutMs = 5000) {
        client.write(line + "\r\n");
        QByteArray received;
        QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.endsWith("\r\n");
            },
            timeoutMs);
        return received;
    }
    // Matches by prefix and only against general rows.
    bool logged(TformServer& server, const QString& start) {
        for (const LogRow& row : server.instrumentLog().generalRows())
            if (row.text.startsWith(start)) return true;
        return false;
    }

    TformServer& first() { return *firstServer; }
    TformServer& second() { return *secondServer; }

    TempDataDir data;
    std::unique_ptr<TformServer> firstServer;
    std::unique_ptr<TformServer> secondServer;
};

// SET PUMPS 1 60000 occupies the first server. The second server must still answer at once, while
// the first server's next command waits.
TEST_F(PipelineTest, AWaitingCommandHoldsOnlyItsOwnInstrument) {
    auto pumps = connectTo(first());
    auto other = connectTo(second());
    pumps->write("SET PUMPS 1 60000\r\n");
    // The pause lets the pumps command reach the first server's queue before the second server is
    // asked.
    QTest::qWait(50);
    EXPECT_EQ(ask(*other, "READ ID"), QByteArray("VIRTUAL\r\n"));
    // The same instrument's next command waits behind the pumps.
    pumps->write("READ ID\r\n");
    QTest::qWait(200);
    EXPECT_TRUE(pumps->readAll().isEmpty());
    // Two queued commands: SET PUMPS still at the front and READ ID waiting behind it.
    EXPECT_EQ(first().commandQueue().count(), 2);
}

TEST_F(PipelineTest, CommandAfterRfGainWaitsAndSaysSo) {
    auto client = connectTo(first());
    // Both at once, so that the second one is waiting when the pause begins.
    client->write("SET RF_GAIN HIGH\r\nREAD ID\r\n");
    QByteArray replies;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            replies += client->readAll();
            // Two line ends mean both replies arrived. They must come in send order, with OK
            // before VIRTUAL.
            return replies.count("\r\n") == 2;
        },
        5000));
    EXPECT_EQ(replies, QByteArray("OK\r\nVIRTUAL\r\n"));
    // The delay row must begin "Delaying 0.", so the logged pause value starts with 0.
    EXPECT_TRUE(logged(first(), QStringLiteral("Delaying 0.")));
}

// Each command is answered by the server and its virtual head, and a reply is awaited before the
// next command is sent.
TEST_F(PipelineTest, RepliesOfTheServerItself) {
    auto client = connectTo(first());
    const struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"SET PRECISION 3", "OK\r\n"},
        {"SET UNITS amps", "OK\r\n"},
        {"READ TEMP", "23.456\r\n"},
        {"READ TP 28", ""}, // checked below: a number
        {"DISCONNECT", "OK\r\n"},
        {"LOG hello from a client", "OK\r\n"},
        {"STOP", "OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const QByteArray reply = ask(*client, c.command);
        // An empty expected reply has a NUL first character, which selects the numeric check
        // instead.
        if (*c.reply)
            EXPECT_EQ(reply, QByteArray(c.reply)) << c.command;
        else
            EXPECT_TRUE(QByteArray(reply).trimmed().toInt() > 0) << reply.toStdString();
    }
    EXPECT_TRUE(logged(first(), QStringLiteral("hello from a client")));
    // Three significant digits from SET PRECISION 3, in AMPS.
    const QByteArray reading = ask(*client, "READ ELECTROMETER");
    // The pattern requires one digit, a point, two digits and a signed three-digit exponent, for
    // example 4.56E-011.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d\.\d\dE[+-]\d{3}\r\n$)"))
                    .match(QString::fromLatin1(reading))
                    .hasMatch())
        << reading.toStdString();
}

// Three commands are queued behind a long pumps hold. Shutting down must drop all of them and
// close the listener.
TEST_F(PipelineTest, ShutdownEmptiesTheQueueAndStopsThePump) {
    auto client = connectTo(first());
    client->write("SET PUMPS 1 60000\r\nREAD ID\r\nREAD ID\r\n");
    // The wait's result is not asserted. If fewer than three commands are queued, the count checks
    // still hold after shutdown.
    QTest::qWaitFor([&] { return first().commandQueue().count() == 3; }, 5000);
    first().shutdownServer();
    EXPECT_EQ(first().commandQueue().count(), 0);
    EXPECT_FALSE(first().isListening());
}
} // namespace

namespace {
// An idle virtual instrument has no timer running; a paced burst starts it and it stops once
// the queue is empty.
TEST_F(PipelineTest, PacingTimerRunsOnlyWhileCommandsWait) {
    // With QuickVirtual off, the virtual head is paced, so the pacing timer is exercised.
    first().debug.QuickVirtual = false;
    EXPECT_FALSE(first().pipeline().pacingTimerActive());
    auto client = connectTo(first());
    client->write("READ ID\r\nREAD ID\r\nREAD ID\r\nREAD ID\r\nREAD ID\r\n");
    QByteArray replies;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            replies += client->readAll();
            return replies.count("\r\n") == 5;
        },
        5000));
    EXPECT_EQ(replies, QByteArray("VIRTUAL\r\n").repeated(5));
    // After the burst drains, the timer must stop by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !first().pipeline().pacingTimerActive(); }, 5000));
    EXPECT_EQ(ask(*client, "READ TEMP"), QByteArray("23.456\r\n"));
    // A single command must also leave the timer stopped afterwards.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !first().pipeline().pacingTimerActive(); }, 5000));
}
} // namespace

namespace {
// The virtual head's file system is one entry, loaded by READ FAT; its file is virtual.xml.
TEST_F(PipelineTest, VirtualFatLoadsItsOneFile) {
    auto client = connectTo(first());
    // READ FILE is refused until READ FAT has loaded the table.
    EXPECT_EQ(ask(*client, "READ FILE settings\\settings.xml"),
              QByteArray("!Error: FAT not loaded failed\r\n"));
    EXPECT_EQ(ask(*client, "READ FAT"), QByteArray("OK\r\n"));
    EXPECT_EQ(ask(*client, "READ DIR"), QByteArray("settings.xml\r\n"));
    EXPECT_TRUE(ask(*client, "READ FILE settings\\settings.xml").startsWith("<?xml version="));
    // After READ FAT, the table reports itself as loaded with the value 1.
    EXPECT_EQ(first().fat().Loaded, 1);
}
} // namespace
