// Exchanges with a head behind a TCP bridge on 127.0.0.1.
#include "base/Clock.h"
#include "base/Folders.h"
#include "commands/TarnCommands.h"
#include "formats/DateTimeFormat.h"
#include "headsim/SoftwareHead.h"
#include "link/Framing.h"
#include "log/InstrumentLog.h"
#include "server/TformServer.h"
#include "support/RecordingOperator.h"
#include "support/TcpHead.h"
#include "support/TempDataDir.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
// Fixture that points a TformServer at a TcpHead on loopback, with answers made by a SoftwareHead
// and time taken from a manual clock, so timeouts pass without real waiting.
class NetworkExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server reads time from this manual clock. TearDown destroys the server before
        // uninstalling the clock, so the server's teardown still has this clock.
        Clock::install(&clock);
        Folders::init(data.path(), data.path());
        server = std::make_unique<TformServer>();
        server->settings.ConnectionType = 1;
        server->settings.InstrumentHost = QStringLiteral("127.0.0.1");
        // Host and port point at the TcpHead's own listener. Each test replaces head.respond to
        // shape what comes back.
        server->settings.InstrumentPort = head.port();
        server->settings.IP_Port = 1;
        // An opcode byte converted to quint8 lies in 0 to 255 and can never equal -1, so during
        // the handshake every request gets an answer.
        head.respond = [this](const QByteArray& payload) { return answerUnless(payload, -1); };
        // The handshake must finish and the queue must drain before a test swaps head.respond.
        // Otherwise the new behaviour would also hit handshake requests.
        ASSERT_TRUE(server->connectInstrument(true));
        ASSERT_TRUE(idle());
    }
    void TearDown() override {
        server.reset();
        Clock::install(nullptr);
    }
    QByteArray answerUnless(const QByteArray& payload, int silentOpcode) {
        // Byte 2 of the request payload is the opcode. An empty reply makes the head send nothing,
        // which the server sees as silence.
        return quint8(payload.at(2)) == silentOpcode ? QByteArray()
                                                     : Framing::encode(softHead.answer(payload));
    }
    // The test clock moves on a little while waiting, so that short pauses (after SET RF_GAIN) end.
    bool idle() {
        return QTest::qWaitFor(
            [this] {
                // Each poll moves the clock 10 ms, so a pause of 0.5 s ends after about 50 polls.
                clock.advanceSeconds(0.01);
                return !server->isBusy() && server->commandQueue().count() == 0;
            },
            20000);
    }
    bool logged(const QString& text, bool errorsOnly = false) {
        // errorsOnly selects problemRows, so a text found there was logged as a problem.
        const auto& rows = errorsOnly ? server->instrumentLog().problemRows()
                                      : server->instrumentLog().generalRows();
        for (const LogRow& row : rows)
            if (row.text.contains(text)) return true;
        return false;
    }
    // Counts every request with this opcode that the head received, including handshake requests.
    int sent(int opcode) const { return int(head.opcodes().count(opcode)); }

    ManualClock clock{toDays(QDateTime::currentDateTime())};
    TempDataDir data;
    RecordingOperator console;
    TcpHead head;
    SoftwareHead softHead;
    std::unique_ptr<TformServer> server;
};

TEST_F(NetworkExchangeTest, NakFailsAtOnceWithoutResend) {
    head.respond = [&](const QByteArray& payload) {
        return Framing::encode(quint8(payload.at(2)) == 97 ? SoftwareHead::nakReply(97)
                                                           : softHead.answer(payload));
    };
    server->commandQueue().addInternal(QStringLiteral("READ TEMP"));
    server->executeQueue();
    ASSERT_TRUE(idle());
    // A resend after the NAK would make this count 3.
    EXPECT_EQ(sent(97), 2); // one in the handshake, one now
    EXPECT_TRUE(logged(QStringLiteral("<NAK>"), true));
    EXPECT_TRUE(server->isConnected());
}

TEST_F(NetworkExchangeTest, SilenceTimesOutAndThirdSendClosesQuietly) {
    head.respond = [&](const QByteArray& payload) { return answerUnless(payload, 97); };
    server->commandQueue().addInternal(QStringLiteral("READ TEMP"));
    server->executeQueue();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The handshake already sent opcode 97 once, so attempt n is seen when the count reaches n
        // + 1.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sent(97) == 1 + attempt; }, 10000)) << attempt;
        clock.advanceSeconds(9); // past the command's 5 s and the 3 s of grace
        ASSERT_TRUE(QTest::qWaitFor([&] { return !server->isBusy(); }, 5000)) << attempt;
    }
    EXPECT_TRUE(logged(QStringLiteral("TCP Timeout for command READ TEMP"), true));
    // After the third unanswered send, the server drops the link without being asked to.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->isConnected(); }, 5000));
    EXPECT_TRUE(logged(QStringLiteral("TCP port")));
}

TEST_F(NetworkExchangeTest, FarEndGoingAwayFailsTheCommandInFlight) {
    head.respond = [&](const QByteArray& payload) { return answerUnless(payload, 97); };
    server->commandQueue().addInternal(QStringLiteral("READ TEMP"));
    server->executeQueue();
    // Opcode 97 is never answered, so the command stays in flight until the link drops.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->isBusy(); }, 5000));
    head.dropConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->isConnected(); }, 5000));
    EXPECT_TRUE(logged(QStringLiteral("Connection to instrument lost"), true));
    // Reaching idle shows that the in-flight command was ended and did not hold the queue.
    EXPECT_TRUE(idle());
}
} // namespace
