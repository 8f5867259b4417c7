/*
 * Tests TformServer's listener, client time-out, instrument-list texts and two-stage shutdown,
 * using a manual clock and a temporary data folder. The fixture points Folders at the temporary
 * folder and creates its log folder before any test builds a server. It also installs the manual
 * clock, so time-outs can be stepped by hand instead of waited for; TearDown removes the clock
 * again. Listening tests bind to a port from freePort() and talk to the server with a real
 * QTcpSocket on localhost. They use QTest::qWaitFor so the event loop runs while the server
 * accepts. Log assertions read the general rows of each server's instrument log.
 */
#include "server/TformServer.h"
#include "base/Clock.h"
#include "base/Folders.h"
#include "formats/DateTimeFormat.h"
#include "log/InstrumentLog.h"
#include "support/LinkStateTestAccess.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
class TformServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both Folders arguments get the same temporary path, so each test's files stay apart from
        // the others'.
        Folders::init(data.path(), data.path());
        // Created here so the log folder exists before any server in the test is constructed.
        QDir().mkpath(Folders::logFolder());
        Clock::install(&clock);
    }
    // Passing nullptr keeps the clock global from pointing at the fixture's clock once the fixture
    // is gone.
    void TearDown() override { Clock::install(nullptr); }
    QStringList logTexts(const TformServer& server) {
        QStringList texts;
        // The const_cast lets this const helper call instrumentLog(); the rows are only read.
        for (const LogRow& row : const_cast<TformServer&>(server).instrumentLog().generalRows())
            texts << row.text;
        return texts;
    }

    // Starts the manual clock at the current wall time in days, so timestamps look current while
    // the tests advance it by hand.
    ManualClock clock{toDays(QDateTime::currentDateTime())};
    TempDataDir data;
};

// A port below two counts as no port: the server neither listens nor logs a connect attempt, and
// both status texts say inactive.
TEST_F(TformServerTest, PortBelowTwoNeverListens) {
    TformServer server;
    server.settings.IP_Port = 1;
    server.startServer();
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(logTexts(server).isEmpty());
    EXPECT_EQ(server.listenerStatusText(), QStringLiteral("Server inactive"));
    EXPECT_EQ(server.columnText(5), QStringLiteral("Inactive"));
}

TEST_F(TformServerTest, ListenerTextsAndASecondInstrumentOnTheSamePort) {
    TformServer first;
    TformServer second;
    // Both servers get the same free port, so the second bind must fail while the first holds it.
    first.settings.IP_Port = second.settings.IP_Port = freePort();
    first.startServer();
    second.startServer();
    ASSERT_TRUE(first.isListening());
    EXPECT_EQ(logTexts(first),
              (QStringList{"Connecting to port " + QString::number(first.settings.IP_Port),
                           "Server listening"}));
    EXPECT_FALSE(second.isListening());
    // The failed bind leaves two problem rows, and the first ends with the start failure text.
    ASSERT_EQ(second.instrumentLog().problemRows().size(), 2u);
    EXPECT_TRUE(
        second.instrumentLog().problemRows().front().text.endsWith("Unable to start server"));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(first.settings.IP_Port));
    ASSERT_TRUE(client.waitForConnected(5000));
    // waitForConnected only proves the TCP handshake; qWaitFor spins the event loop until the
    // server has accepted and counted the client.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.activeClientCount() == 1; }, 5000));
    EXPECT_EQ(first.listenerStatusText(), QStringLiteral("1 connections active"));
    EXPECT_EQ(first.columnText(5), QStringLiteral("1 connections"));

    first.stopServer();
    EXPECT_EQ(first.activeClientCount(), 0);
    EXPECT_TRUE(logTexts(first).contains(QStringLiteral("Server stopped")));
    // The client may already have seen the close, or else must see it within five seconds.
    EXPECT_TRUE(client.state() == QAbstractSocket::UnconnectedState ||
                client.waitForDisconnected(5000));
}

TEST_F(TformServerTest, SilentClientIsDroppedAfterTheClientTimeout) {
    TformServer server;
    server.settings.IP_Port = freePort();
    server.settings.ClientTimeout = 5;
    server.startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
    ASSERT_TRUE(client.waitForConnected(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.activeClientCount() == 1; }, 5000));

    clock.advanceMinutes(5); // exactly the time-out: not yet
    server.tickSecond();
    EXPECT_EQ(server.activeClientCount(), 1);
    // Only one second past the five-minute limit does the next tick drop the client, so the
    // time-out check is strictly greater than the limit.
    clock.advanceSeconds(1);
    server.tickSecond();
    EXPECT_TRUE(client.waitForDisconnected(5000));
    EXPECT_TRUE(logTexts(server).contains(QStringLiteral("Client timeout")));
}

TEST_F(TformServerTest, TextsOfTheInstrumentList) {
    TformServer server;
    server.settings.Name = QStringLiteral("Bench");
    server.settings.Serial = QStringLiteral("0123456789AB");
    server.settings.IP_Port = 2650;
    // With the default settings the caption shows VIRTUAL in place of the configured serial, and
    // the connection columns read Connected and OFF. Setting ConnectionType to 0 switches them to
    // the serial and the not-connected texts.
    EXPECT_EQ(server.caption(), QStringLiteral("Bench (Serial: VIRTUAL)"));
    EXPECT_EQ(server.columnText(2), QStringLiteral("Connected"));
    EXPECT_EQ(server.columnText(3), QStringLiteral("OFF"));
    EXPECT_EQ(server.columnText(4), QStringLiteral("2650"));
    server.settings.ConnectionType = 0;
    EXPECT_EQ(server.columnText(1), QStringLiteral("0123456789AB"));
    EXPECT_EQ(server.columnText(2), QStringLiteral("Not connected"));
    EXPECT_EQ(server.columnText(3), QStringLiteral("?"));
    EXPECT_EQ(server.linkStatusText(), QStringLiteral("Instrument: offline"));
    LinkState& link = LinkStateTestAccess::of(server);
    // Once timeouts are nonzero the statistics appear even with no packets received, and 0 errors
    // over 0 packets shows 0%.
    link.packetTimeouts = 2;
    EXPECT_EQ(server.linkStatusText(),
              QStringLiteral("Instrument: offline (0 packet errors (0%) 2 timeouts)"));
    // 3 errors over 200 packets is 1.5%, shown as 2%, and a busy link appends three asterisks.
    link.packetsReceived = 200;
    link.packetErrors = 3;
    link.packetTimeouts = 2;
    link.busy = true;
    EXPECT_EQ(server.linkStatusText(),
              QStringLiteral("Instrument: offline (3 packet errors (2%) 2 timeouts) ***"));
}

TEST_F(TformServerTest, DisconnectingAVirtualInstrumentDoesNothing) {
    TformServer server;
    // For a virtual instrument disconnectInstrument reports success, but the server stays
    // connected.
    EXPECT_TRUE(server.disconnectInstrument(true));
    EXPECT_TRUE(server.isConnected());
}

TEST_F(TformServerTest, ShutdownInTwoStages) {
    TformServer server;
    server.settings.IP_Port = freePort();
    server.startServer();
    // shutdownServer stops listening but leaves a close pending. finishShutdown completes the
    // close only once the link is not busy, and it logs Closing last.
    server.shutdownServer();
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(server.isClosePending());
    LinkStateTestAccess::of(server).busy = true; // a head transaction outstanding: skipped
    server.finishShutdown();
    EXPECT_TRUE(server.isClosePending());
    LinkStateTestAccess::of(server).busy = false;
    server.finishShutdown();
    EXPECT_FALSE(server.isClosePending());
    EXPECT_EQ(logTexts(server).last(), QStringLiteral("Closing"));
}
} // namespace
