// Replies of any bytes and any length from the relay service: refused with a log line, never a
// crash, a hang or memory without bound; the relay goes on.
#include "RelayFixture.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QByteArray httpResponse(const QByteArray& status, const QByteArray& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

QByteArray randomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

TEST_F(RelayClientTest, BadHttpRepliesAreRefusedAndTheRelayGoesOn) {
    struct Case {
        const char* what;
        QByteArray response;
        const char* logged;
    };
    const Case cases[] = {
        {"not Base64", httpResponse("200 OK", "<html>relay</html>"), "not Base64"},
        {"random bytes", httpResponse("200 OK", randomBytes(4000, 12)), "not Base64"},
        {"odd length", httpResponse("200 OK", QByteArray("DVI").toBase64()), "odd number"},
        {"too long", httpResponse("200 OK", QByteArray(5 * 1024 * 1024, 'A')), "more than"},
        {"server error", httpResponse("500 Internal Server Error", "oops"), "Relay: remote Error"},
        {"redirect", httpResponse("302 Found", ""), "HTTP status 302"},
        // Qt's HTTP client drops an answer without a status line and sends the request again.
        {"not HTTP", randomBytes(3000, 7) + "\r\n\r\n", nullptr},
    };
    instrument.startServer();
    relay->restartAfterMs = 100;
    relay->timings.replyLimitMs = 2000;
    startRelay(RelayProtocol::Http);
    ASSERT_TRUE(waitForStates(RelayState::Connected));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service->answerRawOnce(c.response);
        if (c.logged)
            EXPECT_TRUE(logHas(QLatin1String(c.logged))) << logTexts().join('\n').toStdString();
        instrument.instrumentLog().clearRows();
        // The relay is back and carries commands.
        ASSERT_TRUE(waitForStates(RelayState::Connected));
        EXPECT_TRUE(roundTrip("READ ID\r\n", "VIRTUAL\r\n"));
    }
}

TEST_F(RelayClientTest, RawRepliesOfAnyBytesReachTheInstrumentWhichRefusesThem) {
    instrument.startServer();
    startRelay(RelayProtocol::Custom);
    ASSERT_TRUE(waitForStates(RelayState::Connected));
    for (const quint32 seed : {1u, 2u, 3u}) {
        service->answerRawOnce('D' + randomBytes(20000, seed));
        ASSERT_TRUE(QTest::qWaitFor([&] { return service->count("?") > 0; }, 5000));
    }
    ASSERT_TRUE(waitForStates(RelayState::Connected));
    EXPECT_TRUE(roundTrip("\r\nREAD ID\r\n", "VIRTUAL\r\n"));
    EXPECT_TRUE(instrument.isListening());
}

// The relay's instrument end on a socket of the test, so that it can flood and stall.
class RelayHoldBackTest : public RelayClientTest {
protected:
    void startFaked(RelayProtocol protocol) {
        ASSERT_TRUE(
            fakeInstrument.listen(QHostAddress::LocalHost, quint16(instrument.settings.IP_Port)));
        startRelay(protocol);
        ASSERT_TRUE(fakeInstrument.waitForNewConnection(5000));
        side.reset(fakeInstrument.nextPendingConnection());
        ASSERT_TRUE(waitForStates(RelayState::Connected));
    }
    void finish() {
        relay->stop();
        side.reset();
        fakeInstrument.close();
        service.reset();
    }
    QTcpServer fakeInstrument;
    std::unique_ptr<QTcpSocket> side;
};

// A flood from the instrument waits in TCP while the service does not answer.
TEST_F(RelayHoldBackTest, TheInstrumentIsReadNoFurtherWhileTheServiceIsSlow) {
    for (RelayProtocol protocol : {RelayProtocol::Http, RelayProtocol::Custom}) {
        SCOPED_TRACE(relayProtocolName(protocol).toStdString());
        startFaked(protocol);
        // More than the kernel's buffers on both ends take.
        const qsizetype flood = 32 * 1024 * 1024;
        service->hold();
        side->write(QByteArray(flood, 'x'));
        QTest::qWait(1000);
        const qsizetype bound = TframeRelayClient::maxQueuedBytes / TframeRelayClient::readChunk;
        EXPECT_LE(qsizetype(relay->queuedMessages()), bound + 1);
        EXPECT_GT(side->bytesToWrite(), 0);
        service->release();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return service->fromInstrument.size() > 4 * TframeRelayClient::maxQueuedBytes; },
            20000))
            << service->fromInstrument.size();
        finish();
    }
}

// Replies wait in TCP while the instrument does not read: the relay asks for no more. (The
// kernel takes tens of MiB on loopback first.)
TEST_F(RelayHoldBackTest, TheServiceIsAskedNoFurtherWhileTheInstrumentIsSlow) {
    for (RelayProtocol protocol : {RelayProtocol::Http, RelayProtocol::Custom}) {
        SCOPED_TRACE(relayProtocolName(protocol).toStdString());
        startFaked(protocol);
        // Qt would read all that comes into the socket's own buffer.
        side->setReadBufferSize(4096);
        const QByteArray chunk(60000, 'y');
        std::size_t before = SIZE_MAX;
        const bool stalled = QTest::qWaitFor(
            [&] {
                while (service->pendingBytes() < 16 * chunk.size())
                    service->sendToInstrument(chunk);
                const std::size_t now = service->messages.size();
                const bool still = now == before;
                before = now;
                QTest::qWait(300);
                return still;
            },
            30000);
        EXPECT_TRUE(stalled);
        // Reading on lets the relay go on.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                side->readAll();
                return service->messages.size() > before + 2;
            },
            10000));
        finish();
    }
}

} // namespace
