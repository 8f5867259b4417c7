// Client sessions over real sockets: the primary-client rule and its notices.
#include "base/Clock.h"
#include "base/Folders.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {
class ClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(data.path(), data.path());
        server.settings.IP_Port = freePort();
        server.startServer();
        ASSERT_TRUE(server.isListening());
    }
    std::unique_ptr<QTcpSocket> connectClient() {
        auto client = std::make_unique<QTcpSocket>();
        const int before = server.activeClientCount();
        client->connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
        EXPECT_TRUE(client->waitForConnected(5000));
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return server.activeClientCount() == before + 1; }, 5000));
        return client;
    }
    static QByteArray readUntil(QTcpSocket& client, const QByteArray& end) {
        QByteArray received;
        QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.endsWith(end);
            },
            5000);
        return received;
    }

    TempDataDir data;
    TformServer server;
};

TEST_F(ClientSessionTest, SecondClientIsRefusedWithTheNumberAddressAndLastCommand) {
    auto first = connectClient();
    auto second = connectClient();
    first->write("SET DAC 2 50%\r\n");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return server.lastClientCommand() == "SET DAC 2 50%"; }, 5000));
    second->write("READ ID\r\n");
    const QString refusal = QString::fromLatin1(readUntil(*second, "\r\n"));
    const QRegularExpression expected(QStringLiteral(
        "^!#Another client already connected, you are client number 2\r\n127\\.0\\.0\\.1\r\n"
        "Last command: SET DAC 2 50% at \\d{1,2}/\\d{1,2}/\\d{4} \\d{1,2}:\\d\\d:\\d\\d "
        "[AP]M\r\n$"));
    EXPECT_TRUE(expected.match(refusal).hasMatch()) << refusal.toStdString();
}

TEST_F(ClientSessionTest, FramedRefusalCarriesTheId) {
    auto first = connectClient();
    auto second = connectClient();
    first->write("\x02"
                 "1:SET CLIENT_TYPE ZORBEL\x03");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.isFramed(); }, 5000));
    second->write("7:READ ID\r"); // other clients are read as lines
    const QByteArray refusal = readUntil(*second, "\x03");
    EXPECT_TRUE(
        refusal.startsWith("\x02"
                           "7:!#Another client already connected, you are client number 2\r\n"))
        << refusal.toStdString();
}

TEST_F(ClientSessionTest, NextClientBecomesPrimaryWithAPlainNotice) {
    auto first = connectClient();
    auto second = connectClient();
    first->write("\x02"
                 "1:SET CLIENT_TYPE ZORBEL\x03");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.isFramed(); }, 5000));
    first->disconnectFromHost();
    EXPECT_EQ(readUntil(*second, "\r\n"), QByteArray("#You are now the primary client\r\n"));
    EXPECT_FALSE(server.isFramed());
}

TEST_F(ClientSessionTest, GarbageAndFloodsNeverStopTheSession) {
    auto client = connectClient();
    QByteArray garbage;
    for (int i = 0; i < 256; ++i)
        garbage += char(i == 13 ? 0 : i);
    client->write(garbage);
    client->write(QByteArray(70 * 1024, 'Z'));
    client->write("\rSET X 1\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.lastClientCommand() == "SET X 1"; }, 5000));
    bool discarded = false;
    for (const LogRow& row : server.instrumentLog().problemRows())
        discarded |= row.text.contains(QStringLiteral("discarded"));
    EXPECT_TRUE(discarded);
}
} // namespace
