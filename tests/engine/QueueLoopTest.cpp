// The queue of a real head under stress: long queues that complete at once, DISCONNECT, helpers
// that fail for good, faults inside a command's handling and head resets. Every command gets one
// reply and the instrument goes on.
#include "commands/TarnCommands.h"
#include "engine/ConnectionSequence.h"
#include "headsim/SoftwareHead.h"
#include "link/Framing.h"
#include "log/InstrumentLog.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"

#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
constexpr int readTemp = 97;

class QueueLoopTest : public ::testing::Test {
protected:
    TformServer& server() { return rig.server(); }
    bool idle(int timeoutMs = 20000) { return rig.idle(timeoutMs); }

    void listen() {
        server().settings.IP_Port = freePort();
        server().startServer();
        ASSERT_TRUE(server().isListening());
    }
    std::unique_ptr<QTcpSocket> connectClient() {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, quint16(server().settings.IP_Port));
        EXPECT_TRUE(QTest::qWaitFor([&] { return server().activeClientCount() > 0; }, 5000));
        return client;
    }
    // What the client receives until it holds `count` line ends, or what came within the bound.
    static QByteArray readLines(QTcpSocket& client, int count, int timeoutMs = 20000) {
        QByteArray received;
        QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.count("\r\n") >= count;
            },
            timeoutMs);
        return received;
    }
    int loggedCount(const QString& text) {
        int count = 0;
        for (const LogRow& row : server().instrumentLog().generalRows())
            count += row.text.contains(text) ? 1 : 0;
        return count;
    }
    // The head keeps its answer to the next request of this operation until released.
    void holdNextAnswer(int opcode) {
        head.respond = [this, opcode](const QByteArray& payload) {
            if (quint8(payload.at(2)) != opcode || !heldRequest.isEmpty())
                return Framing::encode(softHead.answer(payload));
            heldRequest = payload;
            return QByteArray();
        };
    }
    void releaseHeldAnswer() { head.write(Framing::encode(softHead.answer(heldRequest))); }

    RecordingOperator console;
    PtyInstrument rig;
    PtyHead& head = rig.head;
    SoftwareHead& softHead = rig.softHead;
    QByteArray heldRequest;
};

TEST_F(QueueLoopTest, DisconnectParksOnceRepliesAndCloses) {
    listen();
    auto client = connectClient();
    client->write("READ ID\rDISCONNECT\r");
    const QByteArray replies = readLines(*client, 2);
    EXPECT_EQ(replies, QByteArray("0123456789AB\r\nOK\r\n"));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(server().isConnected());
    EXPECT_EQ(loggedCount(QStringLiteral("Mass and SEM parked")), 1);
    // The instrument goes on: the next command connects again and is answered.
    client->write("READ TEMP\r");
    EXPECT_EQ(readLines(*client, 1), QByteArray("40\r\n"));
}

// Commands that complete at once, or fail at once, behind a head exchange that is still out:
// when the answer comes, the whole queue is worked without the stack growing with it.
TEST_F(QueueLoopTest, LongQueueBehindAnExchangeIsWorkedAtConstantDepth) {
    struct Case {
        const char* text;
        int count;
    };
    for (const Case& c : {Case{"READ TP 5", 40000}, Case{"SET MASS x", 120000}}) {
        SCOPED_TRACE(c.text);
        rig.connectWithHandshake();
        heldRequest.clear();
        holdNextAnswer(readTemp);
        TTarnCommands& queue = server().commandQueue();
        queue.addInternal(QStringLiteral("READ TEMP"));
        server().executeQueue();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !heldRequest.isEmpty(); }, 5000));
        for (int i = 0; i < c.count; ++i)
            queue.addInternal(QString::fromLatin1(c.text));
        releaseHeldAnswer();
        EXPECT_TRUE(idle(120000));
        EXPECT_TRUE(server().isConnected());
        rig.answerNormally();
    }
}

// A head that corrupts every answer: the ADC input a reading needs can never be set, and the
// reading fails with it instead of asking for the input again and again.
TEST_F(QueueLoopTest, HelperThatFailsForGoodFailsItsCommand) {
    listen();
    rig.connectWithHandshake();
    auto client = connectClient();
    server().resetSession(); // the ADC input is unknown again
    head.respond = [this](const QByteArray& payload) {
        QByteArray frame = Framing::encode(softHead.answer(payload));
        frame[frame.size() - 3] = char(frame.at(frame.size() - 3) ^ 0x5A);
        return frame;
    };
    const qsizetype before = head.requests.size();
    client->write("READ ELECTROMETER\r");
    const QByteArray reply = readLines(*client, 1, 60000);
    EXPECT_TRUE(reply.startsWith('!')) << reply.toStdString();
    EXPECT_TRUE(idle());
    EXPECT_LT(head.requests.size() - before, 30);
}

TEST_F(QueueLoopTest, HeadResetCutsTheScanAndLeavesNoStaleAnswers) {
    const int savedRestart = ConnectionSequence::delayedRestartMs;
    ConnectionSequence::delayedRestartMs = 200;
    listen();
    rig.connectWithHandshake();
    auto client = connectClient();
    client->write("ASCAN 1 400 1\r");
    ASSERT_GE(readLines(*client, 4).count("\r\n"), 4);
    head.write("RESET");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server().isConnected(); }, 5000));
    // An answer the head sent before it reset waits in the port for the next open.
    head.write(Framing::encode(softHead.answer(QByteArray::fromHex("010000"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server().isListening(); }, 5000));
    auto again = connectClient();
    again->write("READ ID\r");
    EXPECT_EQ(readLines(*again, 1), QByteArray("0123456789AB\r\n"));
    EXPECT_FALSE(rig.logged(QStringLiteral("does not match")));
    ConnectionSequence::delayedRestartMs = savedRestart;
}

// STOP ends a wait of the command in front at once instead of after it.
TEST_F(QueueLoopTest, StopEndsALongHold) {
    listen();
    rig.connectWithHandshake();
    auto client = connectClient();
    client->write("SET AMP_GAIN 1G 600000\r");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !server().isBusy() && head.requests.size() > 0; }, 5000));
    QTest::qWait(200);
    client->write("STOP\r");
    EXPECT_EQ(readLines(*client, 1, 10000), QByteArray("OK\r\n"));
}
} // namespace
