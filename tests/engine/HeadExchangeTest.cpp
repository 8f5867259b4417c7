// Exchanges with a head over a real pty: the handshake, answers judged, retries and time-outs,
// and what a failing head does to the connection.
#include "commands/TarnCommands.h"
#include "engine/LinkState.h"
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
// Each test builds a fresh PtyInstrument. The helpers below only forward to that rig, so a change
// to how connecting, running or logging works belongs in the rig and not here.
class HeadExchangeTest : public ::testing::Test {
protected:
    TformServer& server() { return rig.server(); }
    bool idle() { return rig.idle(); }
    // A failed ASSERT_TRUE inside this void helper returns only from the helper. The calling test
    // goes on unless it checks the connection itself.
    void connectWithHandshake() {
        rig.connectWithHandshake();
        ASSERT_TRUE(server().isConnected());
    }
    void run(const QString& command) { rig.run(command); }
    bool logged(const QString& text) { return rig.logged(text); }
    int sent(int opcode) const { return rig.sent(opcode); }

    // Members are built in declaration order, so the console exists before the rig is built and
    // outlives it.
    RecordingOperator console;
    PtyInstrument rig;
    // These references must stay declared after rig. Declared above it, they would bind to members
    // of a rig that has not been constructed yet.
    PtyHead& head = rig.head;
    SoftwareHead& softHead = rig.softHead;
};

TEST_F(HeadExchangeTest, HandshakeIdentifiesTheHead) {
    connectWithHandshake();
    // The eleven handshake commands in order; READ EMISSION reads the filament (17) first, and
    // SET ADC_INPUT brings settle reads (1) of its own.
    const QList<int> expected = {0, 96, 5, 37, 97, 17, 6, 66, 80, 7, 113, 113};
    QList<int> handshake = head.opcodes();
    // The 1s are removed first so that an ADC-input check and the check repeated after its settle
    // reads become neighbours. The predicate then folds only a pair of 7s, so [7, 1, 1, 7, 113]
    // becomes [7, 7, 113] and then [7, 113]. The repeated 113 is kept on purpose.
    handshake.removeIf([](int opcode) { return opcode == 1; });
    // The settle reads check the ADC input once more.
    handshake.erase(std::unique(handshake.begin(), handshake.end(),
                                [](int a, int b) { return a == 7 && b == 7; }),
                    handshake.end());
    EXPECT_EQ(handshake, expected);
    // Serial and protocol level both come from the software head's answers during the handshake.
    EXPECT_EQ(server().settings.Serial, QStringLiteral("0123456789AB"));
    EXPECT_EQ(server().commandQueue().ProtocolLevel, 8);
    EXPECT_TRUE(logged(QStringLiteral("Connection established")) ||
                logged(QStringLiteral("onnect")));
    // The identity is known now: asking again needs no exchange.
    const int before = int(head.requests.size());
    // READ ID is answered from the identity stored at the handshake, so the head sees no new
    // request.
    run(QStringLiteral("READ ID"));
    EXPECT_EQ(head.requests.size(), before);
}

TEST_F(HeadExchangeTest, CorruptedAnswerIsCountedAndResent) {
    connectWithHandshake();
    // The counter lets exactly one answer through damaged. With 1 > 0 the first opcode-97 reply is
    // corrupted, and with 0 > 0 every later one is left intact.
    int corrupt = 1;
    head.respond = [&](const QByteArray& payload) {
        QByteArray frame = Framing::encode(softHead.answer(payload));
        // Byte 2 of a request payload is its opcode. Flipping bits in the byte three from the end
        // of the encoded frame is what damages it.
        if (quint8(payload.at(2)) == 97 && corrupt-- > 0)
            frame[frame.size() - 3] = char(frame.at(frame.size() - 3) ^ 0x5A);
        return frame;
    };
    const int before = sent(97);
    const int errors = server().linkState().packetErrors;
    run(QStringLiteral("READ TEMP"));
    // One damaged answer costs one resend: the first send plus the resend gives 2.
    EXPECT_EQ(sent(97) - before, 2);
    EXPECT_EQ(server().linkState().packetErrors - errors, 1);
    EXPECT_TRUE(logged(QStringLiteral("Command Failed:")));
    EXPECT_TRUE(server().isConnected());
}

TEST_F(HeadExchangeTest, NakIsARefusalFromProtocolSixOn) {
    // The only difference between the two levels is how often opcode 97 is sent against a NAK:
    // once at level 5 and four times at level 6.
    for (const auto& [level, sends] : {std::pair{5, 1}, std::pair{6, 4}}) {
        SCOPED_TRACE(level);
        softHead.setProtocolLevel(level);
        // The connection is dropped so that the next handshake reads the newly set protocol level.
        server().disconnectInstrument(false);
        connectWithHandshake();
        ASSERT_EQ(server().commandQueue().ProtocolLevel, level);
        head.respond = [&](const QByteArray& payload) {
            return Framing::encode(quint8(payload.at(2)) == 97 ? SoftwareHead::nakReply(97)
                                                               : softHead.answer(payload));
        };
        const int before = sent(97);
        run(QStringLiteral("READ TEMP"));
        EXPECT_EQ(sent(97) - before, sends);
        EXPECT_TRUE(server().isConnected()); // a refusal fails the command, not the link
        // The request record is emptied so the next level starts from a clean record.
        head.requests.clear();
    }
}

// The queue goes with the connection, and every client command in it hears of the failure.
TEST_F(HeadExchangeTest, SilentHeadEndsTheConnectionWithOneReplyPerCommand) {
    // Shorter time-outs let the four unanswered sends and the disconnect finish well inside the
    // 20-second wait below.
    rig.useQuickTimeouts();
    connectWithHandshake();
    // An empty reply means the head writes nothing back for opcode 97. Every other opcode is
    // answered normally.
    head.respond = [&](const QByteArray& payload) {
        return quint8(payload.at(2)) == 97 ? QByteArray()
                                           : Framing::encode(softHead.answer(payload));
    };
    server().settings.IP_Port = freePort();
    server().startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(server().settings.IP_Port));
    ASSERT_TRUE(client.waitForConnected(5000));
    const int before = sent(97);
    // All three commands go in one write, so they are all queued when the link fails.
    client.write("READ TEMP\r\nREAD EMISSION\r\nREAD ID\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server().isConnected(); }, 20000));
    // The short pause gives the failure replies time to arrive after the disconnect.
    QTest::qWait(200);
    const QByteArray replies = client.readAll();
    // Each queued command gets exactly one reply ending in CRLF. The split on '\n' leaves an empty
    // piece after the last one, which mid(0, 3) drops.
    EXPECT_EQ(replies.count("\r\n"), 3) << replies.toStdString();
    for (const QByteArray& reply : replies.split('\n').mid(0, 3))
        EXPECT_TRUE(reply.startsWith("!")) << replies.toStdString();
    // Only READ TEMP sends opcode 97, and it is sent four times before the connection is given up.
    EXPECT_EQ(sent(97) - before, 4);
    EXPECT_TRUE(logged(QStringLiteral("Connection opened but communication failed!")));
    EXPECT_EQ(server().commandQueue().count(), 0);
}

TEST_F(HeadExchangeTest, RefusedIdentityDisconnects) {
    head.respond = [&](const QByteArray& payload) {
        // The identity request (opcode 96) is refused, so the handshake itself fails.
        return Framing::encode(quint8(payload.at(2)) == 96 ? SoftwareHead::nakReply(96)
                                                           : softHead.answer(payload));
    };
    server().connectInstrument(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server().isConnected(); }, 20000));
    EXPECT_TRUE(logged(QStringLiteral("Connection opened but communication failed!")));
}

TEST_F(HeadExchangeTest, ClientCommandConnectsOnDemandAndAnotherSerialIsRefused) {
    // With the handshake off and a different serial preset, the client's command has to open the
    // connection itself and then meets the mismatch.
    server().debug.Handshake = false;
    server().settings.Serial = QStringLiteral("AAAAAAAAAAAA");
    server().settings.IP_Port = freePort();
    server().startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(server().settings.IP_Port));
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("READ ID\r\n");
    QByteArray reply;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            reply += client.readAll();
            return reply.endsWith("\r\n");
        },
        20000));
    EXPECT_EQ(
        reply,
        QByteArray("!The encountered serial number (0123456789AB) does not match the serial number "
                   "detected on prior connection(s) (AAAAAAAAAAAA).\r\n"));
    // The mismatch is answered to the client alone; no question is put to the operator and the
    // stored serial stays as it was.
    EXPECT_TRUE(console.questions.isEmpty());
    EXPECT_EQ(server().settings.Serial, QStringLiteral("AAAAAAAAAAAA"));
}

TEST_F(HeadExchangeTest, BadBytesFromTheHeadNeverStopTheServer) {
    rig.useQuickTimeouts();
    connectWithHandshake();
    const struct {
        const char* what;
        QByteArray answer;
        bool succeeds;
    } cases[] = {
        {"noise around a good frame",
         "\x01\x02junk\x10" + Framing::encode(SoftwareHead::ackReply(97, "\x01\x02")) + "tail",
         true},
        {"frame without end", QByteArray("\x10\x02\x01\x02\x03", 5), false},
        {"endless DLE", QByteArray(100000, '\x10'), false},
        {"64 KiB body",
         QByteArray("\x10\x02", 2) + QByteArray(70000, 'A') + QByteArray("\x10\x03", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failing case may have dropped the link, so the answers are reset and the handshake is
        // repeated when needed.
        rig.answerNormally();
        if (!server().isConnected()) connectWithHandshake();
        head.respond = [&](const QByteArray& payload) {
            return quint8(payload.at(2)) == 97 ? c.answer
                                               : Framing::encode(softHead.answer(payload));
        };
        const int errors = server().instrumentLog().problemRows().size();
        run(QStringLiteral("READ TEMP"));
        if (c.succeeds)
            EXPECT_EQ(int(server().instrumentLog().problemRows().size()), errors);
        else
            EXPECT_GT(int(server().instrumentLog().problemRows().size()), errors);
    }
}
} // namespace
