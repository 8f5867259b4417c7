// What a client meets at the edges, against the real tarnserver binary: faults inside one command,
// group lines with a failing piece, long holds, a scan stopped and started again, and an
// instrument that keeps reconnecting while another one serves.
#include "support/ClientConnection.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
const QString quickVirtual =
    QStringLiteral("<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
                   "<QuickVirtual>true</QuickVirtual><Version>1</Version></debug_settings>");

QString virtualInstrument(const QString& name, quint16 port) {
    return QStringLiteral("<Server><Name>%1</Name><IP_Port>%2</IP_Port>"
                          "<ConnectionType>2</ConnectionType>%3</Server>")
        .arg(name)
        .arg(port)
        .arg(quickVirtual);
}

class ClientDefectsTest : public ::testing::Test {
protected:
    void start(const QString& servers) {
        data.write(QStringLiteral("TarnServerConfig.xml"),
                   (QStringLiteral("<TARN_Server_settings><settings><servers>") + servers +
                    QStringLiteral("</servers></settings></TARN_Server_settings>"))
                       .toUtf8());
        server = std::make_unique<ServerProcess>(data.path(), instanceFolder.path());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitForOutput(QStringLiteral("Server listening")))
            << server->output().toStdString();
    }
    void startVirtual() { start(virtualInstrument(QStringLiteral("Virtual"), port)); }
    bool listening(int instruments) {
        return QTest::qWaitFor(
            [&] {
                return server->output().count(QStringLiteral("Server listening")) >= instruments;
            },
            10000);
    }

    TempDataDir data;
    TempDataDir instanceFolder;
    quint16 port = freePort();
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ClientDefectsTest, FaultInOneCommandFailsOnlyThatCommand) {
    startVirtual();
    auto client = connectClient(port);
    for (const char* line : {"SET PRECISION x\r", "READ TP x\r"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(exchange(*client, line),
                  QByteArray("!Error: \"x\" is not a valid number! failed\r\n"));
        EXPECT_EQ(exchange(*client, "READ ID\r"), QByteArray("VIRTUAL\r\n"));
    }
}

TEST_F(ClientDefectsTest, FailingPieceOfAGroupAnswersForTheLine) {
    startVirtual();
    auto client = connectClient(port);
    const QByteArray fs("\x1C");
    struct Case {
        QByteArray line;
        QByteArray reply;
    };
    const Case cases[] = {
        {"SET MASS x" + fs + "READ ID\r", "!Error: \"x\" is not a valid number! failed\r\n"},
        {"SET MASS 28" + fs + "SET MASS y" + fs + "READ ID\r",
         "!Error: \"y\" is not a valid number! failed\r\n"},
        {"SET MASS 28" + fs + "READ ID\r", "VIRTUAL\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(exchange(*client, c.line), c.reply);
        // Exactly one reply for the line: the next command's answer comes next.
        EXPECT_EQ(exchange(*client, "READ ID\r"), QByteArray("VIRTUAL\r\n"));
    }
}

// A group line counts against the queue's bound: past it the line is refused whole.
TEST_F(ClientDefectsTest, GroupLineBeyondTheQueueBoundIsRefused) {
    startVirtual();
    auto client = connectClient(port);
    const auto line = [](int pieces) {
        QByteArrayList parts;
        for (int i = 0; i < pieces; ++i)
            parts << "SET MASS 28";
        return parts.join('\x1C') + '\r';
    };
    EXPECT_EQ(exchange(*client, line(1000)), QByteArray("OK\r\n"));
    EXPECT_EQ(exchange(*client, line(1001)),
              QByteArray("!Error: a line holds more than 1000 commands failed\r\n"));
    EXPECT_EQ(exchange(*client, "READ ID\r"), QByteArray("VIRTUAL\r\n"));
}

TEST_F(ClientDefectsTest, StopAndForcedShutdownEndALongHold) {
    startVirtual();
    auto client = connectClient(port);
    client->write("SET AMP_GAIN 1G 600000\r");
    QTest::qWait(300);
    EXPECT_EQ(exchange(*client, "STOP\r"), QByteArray("OK\r\n"));
    client->write("SET PUMPS 1 600000\r");
    QTest::qWait(300);
    auto second = connectClient(port);
    EXPECT_EQ(exchange(*second, "SET FORCE_CONTROL_SHUTDOWN\r"), QByteArray("OK\r\n"));
}

// The fault showed in about one run of four, so the sequence runs many times.
TEST_F(ClientDefectsTest, StoppedScanLeavesNoPointForTheNextScan) {
    startVirtual();
    auto client = connectClient(port);
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        client->write("ASCAN 5 5 0\r");
        const QByteArray started = readLines(*client, 2);
        ASSERT_TRUE(started.startsWith("OK, starting scan\r\n")) << started.toStdString();
        ASSERT_TRUE(exchange(*client, "STOP\r", "OK\r\n").endsWith("OK\r\n"));
        const QByteArray scan = exchange(*client, "ASCAN 5 6 1\r", "Finished\r\n");
        EXPECT_EQ(scan.count("\r\n"), 4) << scan.toStdString(); // start, two points, end
    }
}

// A serial head that is not there makes its instrument try again and again; another instrument
// of the process answers meanwhile.
TEST_F(ClientDefectsTest, ReconnectAttemptsHoldOnlyTheirInstrument) {
    const quint16 missingPort = freePort();
    start(QStringLiteral("<Server><Name>Missing</Name><IP_Port>%1</IP_Port>"
                         "<ConnectionType>0</ConnectionType><COM_Port>/nonexistent/tty</COM_Port>"
                         "<DefaultRetries>20</DefaultRetries></Server>")
              .arg(missingPort) +
          virtualInstrument(QStringLiteral("Virtual"), port));
    ASSERT_TRUE(listening(2));
    auto missing = connectClient(missingPort);
    auto present = connectClient(port);
    missing->write("READ ID\r");
    QTest::qWait(100);
    EXPECT_EQ(exchange(*present, "READ ID\r"), QByteArray("VIRTUAL\r\n"));
    EXPECT_TRUE(missing->readAll().isEmpty());
    EXPECT_TRUE(readUntil(*missing, "\r\n", 30000).startsWith('!'));
}
// A script connects, asks, closes and connects again at once: the closed connection leaves
// first, so the newcomer is the primary client without a refusal or a notice.
TEST_F(ClientDefectsTest, ClosedConnectionLeavesBeforeTheNewcomer) {
    startVirtual();
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        auto first = connectClient(port);
        ASSERT_EQ(exchange(*first, "READ ID\r"), QByteArray("VIRTUAL\r\n"));
        first->disconnectFromHost();
        first->waitForDisconnected(1000);
        auto next = connectClient(port);
        EXPECT_EQ(exchange(*next, "READ ID\r"), QByteArray("VIRTUAL\r\n"));
        next->disconnectFromHost();
        next->waitForDisconnected(1000);
    }
}
} // namespace
