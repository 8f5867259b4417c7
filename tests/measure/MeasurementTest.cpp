// Measurements against a software head on a real pty: readings, floors, scans, the RF test.
#include "base/Clock.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"
#include "formats/DateTimeFormat.h"
#include "log/InstrumentLog.h"
#include "support/Ports.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
class MeasurementTest : public ::testing::Test {
protected:
    // Requests logged during the handshake are cleared, so each test counts only what it sends.
    void SetUp() override {
        rig.connectWithHandshake();
        ASSERT_TRUE(rig.server().isConnected());
        rig.head.requests.clear();
    }
    // The TCP server starts on a free port the first time this is called, and the client connects
    // to it then. Each call writes the request and collects bytes until they end with `end`,
    // giving up after 30 seconds.
    QByteArray clientExchange(const QByteArray& request, const QByteArray& end) {
        TformServer& server = rig.server();
        if (!server.isListening()) {
            server.settings.IP_Port = freePort();
            server.startServer();
            client.connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
            EXPECT_TRUE(client.waitForConnected(5000));
        }
        client.write(request);
        QByteArray received;
        QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.endsWith(end);
            },
            30000);
        return received;
    }
    TEmissionSafety& safety() { return rig.server().pipeline().safety; }

    RecordingOperator console;
    PtyInstrument rig;
    QTcpSocket client;
};

TEST_F(MeasurementTest, AveragingCountSetsTheNumberOfReadings) {
    rig.run(QStringLiteral("SET AVERAGING 5"));
    rig.run(QStringLiteral("SET MASS 28"));
    // That first reading also settles, so the requests are cleared before the reading that is
    // counted. That reading takes exactly the five averaged ADC reads.
    rig.run(QStringLiteral("READ ELECTROMETER")); // the first one at a new mass also settles
    rig.head.requests.clear();
    rig.run(QStringLiteral("READ ELECTROMETER"));
    EXPECT_EQ(rig.sent(HeadOp::ReadADC), 5);
}

TEST_F(MeasurementTest, FloorsAreMeasuredOnceThenAnsweredFromTheCache) {
    rig.run(QStringLiteral("READ FLOORS"));
    EXPECT_GT(rig.sent(HeadOp::ReadADC), 0);
    EXPECT_EQ(rig.server().noiseFloors().count(), 1);
    rig.head.requests.clear();
    rig.run(QStringLiteral("READ FLOORS"));
    EXPECT_EQ(rig.sent(HeadOp::ReadADC), 0);
}

// Scanning 10 to 12 in steps of 1 gives five lines in all, starting with the OK line and ending
// with Finished. Each point reads and sets the DACs in one ReadSetDacs request.
TEST_F(MeasurementTest, ScanOnANewHeadReadsAndSetsInOneExchange) {
    const QByteArray reply = clientExchange("ASCAN 10 12 1\r\n", "Finished\r\n");
    EXPECT_TRUE(reply.startsWith("OK, starting scan\r\n")) << reply.toStdString();
    EXPECT_EQ(reply.count("\r\n"), 5) << reply.toStdString();
    EXPECT_GE(rig.sent(HeadOp::ReadSetDacs), 2);
}

TEST_F(MeasurementTest, EmissionWaitsForHighTensionAndAPassedRfTest) {
    rig.run(QStringLiteral("SET RF_FREQ 2.5"));
    rig.head.requests.clear();
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    QList<int> order = rig.head.opcodes();
    // ADC reads come in throughout the sequence, so they are removed before the order is checked.
    order.removeIf([](int opcode) { return opcode == HeadOp::ReadADC; });
    const int emission = int(order.indexOf(HeadOp::SetEmission));
    ASSERT_GE(emission, 0);
    // Interlock and temperature, HT, the RF test's settings with HT again, the input back to 0,
    // the emission, and the filament monitor.
    EXPECT_EQ(order.mid(0, 3),
              (QList<int>{HeadOp::ReadInterlock, HeadOp::ReadTemp, HeadOp::SetHT}));
    EXPECT_EQ(order.at(emission - 1), HeadOp::SetADCInput);
    EXPECT_EQ(order.at(emission + 1), HeadOp::ReadFilMonitor);
    EXPECT_EQ(safety().rfTestState, TEmissionSafety::RfTestPassed);
    EXPECT_TRUE(rig.softHead.emissionOn());
}

TEST_F(MeasurementTest, FailedRfTestRefusesEmissionUntilItIsRepeated) {
    // A manual clock replaces the real one so the ten-second window can be stepped over. It is
    // removed at the end so later tests see the real clock again.
    ManualClock clock(toDays(QDateTime::currentDateTime()));
    Clock::install(&clock);
    rig.clock = &clock;
    rig.softHead.setRfTestPassing(false);
    rig.run(QStringLiteral("SET RF_FREQ 2.5"));
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    EXPECT_EQ(safety().rfTestState, TEmissionSafety::RfTestFailed);
    EXPECT_FALSE(rig.softHead.emissionOn());
    EXPECT_TRUE(rig.logged(QStringLiteral("Unexpected RF test reading!"), true));
    // Within ten seconds: refused without a new test.
    rig.head.requests.clear();
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    EXPECT_EQ(rig.sent(HeadOp::SetEmission), 0);
    EXPECT_EQ(rig.sent(HeadOp::SetADCInput), 0);
    EXPECT_TRUE(rig.logged(QStringLiteral("RF test failed at 2.50Hz"), true));
    // Later, and the head fixed: a new test runs and emission comes on.
    clock.advanceSeconds(10);
    rig.softHead.setRfTestPassing(true);
    rig.run(QStringLiteral("SET EMISSION 1 1"));
    EXPECT_EQ(safety().rfTestState, TEmissionSafety::RfTestPassed);
    EXPECT_TRUE(rig.softHead.emissionOn());
    Clock::install(nullptr);
}
// The reply is a value in exponent form followed by the mass the walk centred on, which must lie
// between 27.70 and 28.29. When it finishes, the engine must no longer be autocentring.
TEST_F(MeasurementTest, AutocentreReadingWalksAroundThePeakAndNamesItsCentre) {
    clientExchange("SET MASS 28\r\n", "\r\n");
    rig.head.requests.clear();
    const QByteArray reply = clientExchange("READ ELECTROMETER AUTOCENTER\r\n", "\r\n");
    const QRegularExpression form(
        QStringLiteral(R"(^-?\d\.\d+E[+-]\d{3} (27\.[7-9]\d|28\.[0-2]\d)\r\n$)"));
    EXPECT_TRUE(form.match(QString::fromLatin1(reply)).hasMatch()) << reply.toStdString();
    EXPECT_GE(rig.sent(HeadOp::SetAllDacs), 2); // probes on both sides of 28
    EXPECT_FALSE(rig.server().pipeline().massDac.autocenterActive());
}

} // namespace
