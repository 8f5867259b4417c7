// Emission and temperature safety against a software head on a real pty.
#include "base/Clock.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "link/Framing.h"
#include "support/Ports.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"

#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// The RecordingOperator is declared before rig, so it is constructed first and destroyed last, and
// it exists for the whole life of the instrument.
class SafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the handshake, so the connection is made with this debug flag off. If the
        // connect assert fails, the test body is skipped.
        rig.server().debug.UseRFTest = false;
        rig.connectWithHandshake();
        ASSERT_TRUE(rig.server().isConnected());
    }
    // The server's own view of emission state, checked alongside what the software head reports.
    TEmissionSafety& safety() { return rig.server().pipeline().safety; }

    RecordingOperator console;
    PtyInstrument rig;
};

TEST_F(SafetyTest, EmissionComesAfterHighTensionAndIsWatched) {
    // Clearing the requests drops the handshake traffic, so opcodes() starts with this command.
    rig.head.requests.clear();
    rig.run(QStringLiteral("SET EMISSION 1 2"));
    // Interlock and temperature first, then HT, the emission itself and the filament monitor.
    const QList<int> order = rig.head.opcodes();
    const QList<int> expected = {HeadOp::ReadInterlock, HeadOp::ReadTemp, HeadOp::SetHT,
                                 HeadOp::SetEmission, HeadOp::ReadFilMonitor};
    // Only a prefix is compared, so requests sent after the filament monitor read do not fail the
    // test.
    EXPECT_EQ(order.mid(0, expected.size()), expected);
    EXPECT_TRUE(rig.softHead.emissionOn());
    EXPECT_TRUE(safety().emissionOn);
    // The second argument of SET EMISSION is kept as the filament.
    EXPECT_EQ(safety().filament, 2);
    EXPECT_TRUE(rig.logged(QStringLiteral("Emission on")));
}

TEST_F(SafetyTest, HotHeadSwitchesEmissionOffAndLocksIt) {
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    ASSERT_TRUE(rig.softHead.emissionOn());
    // Only the software head changes here; the server learns of it at the next READ TEMP.
    rig.softHead.setHeadTemperature(51); // target 45 + 5 is the limit
    rig.run(QStringLiteral("READ TEMP"));
    EXPECT_TRUE(
        rig.logged(QStringLiteral("High temperature, emission will be shut down. 51.00"), true));
    EXPECT_FALSE(rig.softHead.emissionOn());
    EXPECT_TRUE(safety().temperatureLock);
    // Locked: emission and the SEM are refused without reaching the head.
    const int sends = rig.sent(HeadOp::SetEmission);
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    EXPECT_EQ(rig.sent(HeadOp::SetEmission), sends);
    EXPECT_TRUE(rig.logged(QStringLiteral("High temperature"), true));
    // Cooled down: the next check lifts the lock.
    rig.softHead.setHeadTemperature(50);
    rig.run(QStringLiteral("READ TEMP"));
    EXPECT_FALSE(safety().temperatureLock);
}

TEST_F(SafetyTest, TemperatureAnswersAreSignAndMagnitude) {
    // Each case pairs a raw two-byte temperature answer with the text the server must log and
    // store for it.
    const struct {
        QByteArray answer;
        const char* reply;
    } cases[] = {{QByteArray("\x90\x81", 2), "-25"},
                 {QByteArray("\x80\x02", 2), "40"},
                 {QByteArray("\x08\x00", 2), "0.5"}};
    for (const auto& c : cases) {
        // Only ReadTemp requests (the opcode is at payload byte 2) get the case's bytes; every
        // other request is still answered by the software head.
        rig.head.respond = [&](const QByteArray& payload) {
            return Framing::encode(quint8(payload.at(2)) == HeadOp::ReadTemp
                                       ? SoftwareHead::ackReply(HeadOp::ReadTemp, c.answer)
                                       : rig.softHead.answer(payload));
        };
        rig.run(QStringLiteral("READ TEMP"));
        EXPECT_TRUE(rig.logged(QStringLiteral("%1").arg(c.reply))) << c.reply;
        // Formatting the stored value must give the same text as the log line, so the decoded
        // number is what is kept.
        EXPECT_EQ(formatGeneral(safety().ecuTemperature), QString::fromLatin1(c.reply));
    }
}

TEST_F(SafetyTest, IdleHeadIsParkedOnceAndEmissionTimesOut) {
    // The manual clock starts at the current time and is installed for the server, so the timeouts
    // follow the advance calls instead of wall time.
    ManualClock clock(toDays(QDateTime::currentDateTime()));
    Clock::install(&clock);
    rig.clock = &clock;
    TformServer& server = rig.server();
    // The steps below are chosen against these limits. 5.1 minutes passes ClientTimeout 5, and the
    // further 0.5 + 60 brings the total to 65.6, which passes EmissionTimeout 60.
    server.settings.ClientTimeout = 5;
    server.settings.EmissionTimeout = 60;
    // Marks a manual action at the start time of the manual clock.
    server.noteManualAction();
    rig.run(QStringLiteral("SET MASS 28"));
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    clock.advanceMinutes(5.1);
    // The timeout checks run only when ticked, so each jump of the clock is followed by one tick.
    server.tickSecond();
    EXPECT_TRUE(rig.idle());
    EXPECT_TRUE(rig.logged(QStringLiteral("Mass and SEM parked")));
    // Parking drops the mass set to 28 back to 0.
    EXPECT_EQ(server.pipeline().currentMass(), 0);
    // With the requests cleared here, the empty list after the next tick shows that tick sent
    // nothing.
    rig.head.requests.clear();
    clock.advanceMinutes(0.5);
    server.tickSecond();
    EXPECT_TRUE(rig.head.requests.isEmpty()); // parked already: nothing more to do
    clock.advanceMinutes(60);
    server.tickSecond();
    EXPECT_FALSE(rig.softHead.emissionOn());
    EXPECT_FALSE(rig.softHead.htOn());
    // The emission timeout turns off emission and HT and also ends the connection.
    EXPECT_FALSE(server.isConnected());
    Clock::install(nullptr);
}
TEST_F(SafetyTest, RfBoardTestJudgesVersionAndTemperature) {
    // The whole RF board test runs from this one call; the idle check makes sure it has finished
    // before the log is read.
    rig.server().testRfBoard();
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(rig.logged(QStringLiteral("Test finished")));
    EXPECT_TRUE(rig.logged(QStringLiteral("RF software version OK: 21")));
    EXPECT_TRUE(rig.logged(QStringLiteral("RF temperature OK: 45.00")));
}

// Heads below protocol level 7 have no RF temperature operation: the server answers with the
// head temperature of the last READ TEMP and reports the regulation locked.
TEST(OldHeadSafety, RfTemperatureIsTheLastHeadTemperatureAndLocked) {
    RecordingOperator console;
    PtyInstrument rig;
    // Set before the handshake, so the server sees a level 5 head from the start.
    rig.softHead.setProtocolLevel(5);
    rig.connectWithHandshake();
    ASSERT_TRUE(rig.server().isConnected());
    TformServer& server = rig.server();
    // A free port for the server's TCP command interface, which the client uses to see the exact
    // reply text.
    server.settings.IP_Port = freePort();
    server.startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
    ASSERT_TRUE(client.waitForConnected(5000));
    // Sends one line and collects bytes until the reply ends in CRLF, waiting up to 10 s; each
    // question is expected to get a one-line answer.
    const auto ask = [&](const QByteArray& line) {
        client.write(line + "\r\n");
        QByteArray received;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.endsWith("\r\n");
            },
            10000));
        return received;
    };
    const struct {
        double headTemperature;
        const char* temp;
        const char* rfTemp;
    } cases[] = {{25, "25\r\n", "25.00 1\r\n"},
                 {47.5625, "47.5625\r\n", "47.56 1\r\n"},
                 {-3.5, "-3.5\r\n", "-3.50 1\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headTemperature);
        rig.softHead.setHeadTemperature(c.headTemperature);
        EXPECT_EQ(ask("READ TEMP"), QByteArray(c.temp));
        // Cleared after READ TEMP, so the zero count covers only the RF_TEMP question.
        rig.head.requests.clear();
        EXPECT_EQ(ask("READ RF_TEMP"), QByteArray(c.rfTemp));
        EXPECT_EQ(rig.sent(HeadOp::ReadRFTemp), 0);
    }
    // The target is the server's to keep, as the head has nowhere to put it.
    EXPECT_EQ(ask("SET RF_TEMP 40 1 2 3 4"), QByteArray("OK\r\n"));
    EXPECT_EQ(rig.sent(HeadOp::SetRFTemp), 0);
    EXPECT_EQ(rig.server().pipeline().safety.rfTarget, 40);
}

TEST(OldHeadSafety, FilamentMonitorReadsInputFiveAndPutsItBack) {
    RecordingOperator console;
    PtyInstrument rig;
    // Level 6 head: READ FIL_MONITOR must switch the ADC input to 5 and then back to 0.
    rig.softHead.setProtocolLevel(6);
    rig.connectWithHandshake();
    rig.head.requests.clear();
    rig.run(QStringLiteral("READ FIL_MONITOR"));
    QList<QByteArray> inputs;
    for (const QByteArray& request : rig.head.requests)
        if (quint8(request.at(2)) == HeadOp::SetADCInput) inputs << request.mid(3);
    ASSERT_GE(inputs.size(), 2);
    EXPECT_EQ(inputs.first(), QByteArray(1, 5));
    EXPECT_EQ(inputs.last(), QByteArray(1, 0));
}

} // namespace
