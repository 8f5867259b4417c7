// Clients drive the real tarnserver binary with a virtual instrument over TCP.
#include "support/ClientConnection.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
// Each framed request and reply is wrapped in STX and ETX and starts with a message id and a
// colon.
const QByteArray STX("\x02");
const QByteArray ETX("\x03");

class VirtualSessionTest : public ::testing::Test {
protected:
    // Writes a config for one server named Virtual on a free port with ConnectionType 2 and quick
    // virtual debug settings. It then starts the tarnserver process and waits for its listening
    // line, printing the process output if that wait fails.
    void SetUp() override {
        port = freePort();
        data.write(QStringLiteral("TarnServerConfig.xml"),
                   QStringLiteral(
                       "<TARN_Server_settings><settings><servers><Server><Name>Virtual</Name>"
                       "<IP_Port>%1</IP_Port><ConnectionType>2</ConnectionType>"
                       "<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
                       "<QuickVirtual>true</QuickVirtual><Version>1</Version></debug_settings>"
                       "</Server></servers></settings></TARN_Server_settings>")
                       .arg(port)
                       .toUtf8());
        // The process gets separate temporary data and instance folders.
        server = std::make_unique<ServerProcess>(data.path(), instanceFolder.path());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitForOutput(QStringLiteral("Server listening")))
            << server->output().toStdString();
    }
    // The :: prefix calls the global connectClient helper and not this member of the same name.
    std::unique_ptr<QTcpSocket> connectClient() { return ::connectClient(port); }

    TempDataDir data;
    TempDataDir instanceFolder;
    quint16 port = 0;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(VirtualSessionTest, PlainCommandsAndParameterErrors) {
    auto client = connectClient();
    // Plain lines end in CR LF and get a CR LF answer. A bad number names the offending text, and
    // an unknown command gets its own error. A leading id and colon on a plain line is accepted
    // and not echoed.
    EXPECT_EQ(exchange(*client, "READ ID\r\n", "\r\n"), QByteArray("VIRTUAL\r\n"));
    EXPECT_EQ(exchange(*client, "SET MASS 28\r\n", "\r\n"), QByteArray("OK\r\n"));
    EXPECT_EQ(exchange(*client, "SET MASS x\r\n", "\r\n"),
              QByteArray("!Error: \"x\" is not a valid number! failed\r\n"));
    EXPECT_EQ(exchange(*client, "FROB\r\n", "\r\n"), QByteArray("!Error: unknown command\r\n"));
    EXPECT_EQ(exchange(*client, "12:READ ID\r\n", "\r\n"), QByteArray("VIRTUAL\r\n"));
}

TEST_F(VirtualSessionTest, FramedSessionAnswersWithTheMessageId) {
    auto client = connectClient();
    // Each framed reply carries the id of the request it answers.
    EXPECT_EQ(exchange(*client, STX + "1:SET CLIENT_TYPE ZORBEL" + ETX, ETX), STX + "1:OK" + ETX);
    EXPECT_EQ(exchange(*client, STX + "12:READ ID" + ETX, ETX), STX + "12:VIRTUAL" + ETX);
    // An id that is not a number counts as 0.
    EXPECT_EQ(exchange(*client, STX + "ab:READ ID" + ETX, ETX), STX + "0:VIRTUAL" + ETX);
}

TEST_F(VirtualSessionTest, ScanGivesOnePointPerMassThenFinished) {
    auto client = connectClient();
    // Three points, plus the OK line and Finished, make five lines; splitting on newline leaves an
    // empty sixth part.
    const QByteArray reply = exchange(*client, "ASCAN 10 12 1\r\n", "Finished\r\n");
    const QList<QByteArray> lines = reply.split('\n');
    ASSERT_EQ(lines.size(), 6) << reply.toStdString(); // 5 lines and the empty rest
    EXPECT_EQ(lines.at(0), QByteArray("OK, starting scan\r"));
    // Each value has one digit, fifteen decimals and a signed three-digit exponent, and keeps the
    // CR left over from the split.
    const QRegularExpression value(QStringLiteral(R"(^-?\d\.\d{15}E[+-]\d{3}\r$)"));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(value.match(QString::fromLatin1(lines.at(i))).hasMatch())
            << lines.at(i).toStdString();
    EXPECT_EQ(lines.at(4), QByteArray("Finished\r"));
}

TEST_F(VirtualSessionTest, FramedScanInBlocksAndDownwards) {
    auto client = connectClient();
    exchange(*client, STX + "1:SET CLIENT_TYPE ZORBEL" + ETX, ETX);
    // Scanning from 13 down to 10 gives four points, and with the start and Finished frames that
    // makes six frames with id 5.
    const QByteArray reply =
        exchange(*client, STX + "5:ASCAN 13 10 1 2" + ETX, STX + "5:Finished" + ETX);
    EXPECT_TRUE(reply.startsWith(STX + "5:OK, starting scan" + ETX)) << reply.toStdString();
    EXPECT_EQ(reply.count(STX + "5:"), 6); // start, four points, end
}

TEST_F(VirtualSessionTest, StopEndsAnEndlessScan) {
    auto client = connectClient();
    // A step of 0 keeps the scan going at 28, so the test reads up to the first value ending in
    // E+007 before sending STOP.
    client->write("ASCAN 28 28 0\r\n");
    const QByteArray first = readUntil(*client, "E+007\r\n");
    EXPECT_TRUE(first.startsWith("OK, starting scan\r\n")) << first.toStdString();
    client->write("STOP\r\n");
    // Values already in flight can arrive before the OK, so everything up to the OK is read.
    QByteArray rest = readUntil(*client, "OK\r\n");
    EXPECT_TRUE(rest.endsWith("OK\r\n"))
        << rest.right(200).toStdString() << " size " << rest.size();
    // Nothing more arrives once STOP has been answered.
    EXPECT_TRUE(exchange(*client, "READ ID\r\n", "\r\n").endsWith("VIRTUAL\r\n"));
}

TEST_F(VirtualSessionTest, PrimaryRuleRefusalAndNotice) {
    auto first = connectClient();
    EXPECT_EQ(exchange(*first, "READ ID\r\n", "\r\n"), QByteArray("VIRTUAL\r\n"));
    auto second = connectClient();
    // A second client is refused while the first is primary. The refusal gives the client's
    // number, the address, and the first client's last command with its time.
    const QByteArray refusal = exchange(*second, "READ ID\r\n", "\r\n");
    EXPECT_TRUE(refusal.startsWith(
        "!#Another client already connected, you are client number 2\r\n127.0.0.1\r\n"
        "Last command: READ ID at "))
        << refusal.toStdString();
    first->disconnectFromHost();
    // When the primary leaves, the waiting client is told unprompted that it is now primary.
    EXPECT_EQ(readUntil(*second, "\r\n"), QByteArray("#You are now the primary client\r\n"));
    EXPECT_EQ(exchange(*second, "READ ID\r\n", "\r\n"), QByteArray("VIRTUAL\r\n"));
}

TEST_F(VirtualSessionTest, ForcedControlShutdownFromASecondClient) {
    auto first = connectClient();
    EXPECT_EQ(exchange(*first, "READ ID\r\n", "\r\n"), QByteArray("VIRTUAL\r\n"));
    auto second = connectClient();
    EXPECT_EQ(exchange(*second, "SET FORCE_CONTROL_SHUTDOWN\r\n", "\r\n"), QByteArray("OK\r\n"));
    EXPECT_TRUE(first->state() == QAbstractSocket::UnconnectedState ||
                first->waitForDisconnected(5000));
    EXPECT_TRUE(first->readAll().isEmpty()); // no "now primary" notice for the dropped client
    EXPECT_TRUE(server->waitForOutput(QStringLiteral("Server stopped")));
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // After shutdown a late connect must either fail or be dropped within a second.
    EXPECT_FALSE(late.waitForConnected(1000) && late.waitForDisconnected(1000) == false);
}

TEST_F(VirtualSessionTest, GarbageAndDisconnectsMidCommandDisturbNobody) {
    {
        auto rude = connectClient();
        QByteArray garbage(4096, '\0');
        // Bytes follow (i*131) mod 256; for example, i=2 gives 6. Since 131 is odd, all 256 values
        // appear, including CR, LF, STX and ETX.
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = char((i * 131) % 256);
        // The scan request follows the garbage, and the socket is destroyed when the block ends,
        // so the client vanishes mid-scan.
        rude->write(garbage + "ASCAN 1 50 1\r\n");
        rude->waitForBytesWritten(1000);
    } // gone mid-scan
    ASSERT_TRUE(server->waitForOutput(QStringLiteral("Client disconnected")));
    auto client = connectClient();
    // A new client still gets a normal answer from the same server process.
    EXPECT_TRUE(exchange(*client, "READ ID\r\n", "VIRTUAL\r\n").endsWith("VIRTUAL\r\n"));
}
} // namespace
