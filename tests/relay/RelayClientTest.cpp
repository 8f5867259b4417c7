// The relay client between an instrument on 127.0.0.1 and a relay service of the test.
#include "RelayFixture.h"
#include "base/TarnError.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// The same fixture is reused for each protocol, with the relay stopped at the end of each pass. A
// send holding two commands must come back as both answers joined in order.
TEST_F(RelayClientTest, ACommandOfTheRemoteClientReachesTheInstrumentInEachProtocol) {
    instrument.startServer();
    ASSERT_TRUE(instrument.isListening());
    for (RelayProtocol protocol :
         {RelayProtocol::Http, RelayProtocol::Custom, RelayProtocol::Auto}) {
        SCOPED_TRACE(relayProtocolName(protocol).toStdString());
        startRelay(protocol);
        ASSERT_TRUE(waitForStates(RelayState::Connected))
            << relay->remoteStatusText().toStdString();
        EXPECT_TRUE(roundTrip("READ ID\r\n", "VIRTUAL\r\n")) << service->fromInstrument.data();
        EXPECT_TRUE(roundTrip("SET MASS 28\r\nREAD ID\r\n", "OK\r\nVIRTUAL\r\n"))
            << service->fromInstrument.data();
        EXPECT_GT(relay->requestCount(), 0);
        EXPECT_TRUE(relay->averageRequestText().startsWith(QStringLiteral("Avg request: ")));
        // Only Auto sends the "!CUSTOM" announcement, and it sends it exactly once.
        EXPECT_EQ(service->count("!CUSTOM\r\n"), protocol == RelayProtocol::Auto ? 1 : 0);
        relay->stop();
        // Checked right after stop with no wait, so stop sets both sides to Idle at once.
        EXPECT_EQ(relay->localState(), RelayState::Idle);
        EXPECT_EQ(relay->remoteState(), RelayState::Idle);
    }
}

TEST_F(RelayClientTest, AnIdleHttpRelayPostsTheBase64FormOfAQuestionMarkAboutTenTimesASecond) {
    instrument.startServer();
    startRelay(RelayProtocol::Http);
    ASSERT_TRUE(waitForStates(RelayState::Connected));
    // Waiting for the first poll means the one-second count starts with the relay already polling.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->count("?") >= 1; }, 5000));
    const int before = service->count("?");
    QTest::qWait(1000);
    // Never faster than one poll per 100 ms.
    const int polls = service->count("?") - before;
    EXPECT_GE(polls, 1);
    // At one poll per 100 ms, a 1000 ms window can hold at most 11 polls, one at each end.
    EXPECT_LE(polls, 11);
    // The head of the last POST must show the request line, the Accept header and the user agent
    // the relay sends.
    EXPECT_TRUE(service->lastHttpHead.startsWith("POST / HTTP/1.1\r\n"));
    EXPECT_TRUE(service->lastHttpHead.contains("\r\nAccept: text/html, */*"))
        << service->lastHttpHead.data();
    EXPECT_TRUE(service->lastHttpHead.toLower().contains(
        "\r\nuser-agent: mozilla/3.0 (compatible; indy library)"));
    EXPECT_FALSE(relay->averageRequestText().isEmpty());
}

// The hand-over with the relay's own waits: "!CUSTOM", the relay connection closed after half a
// second, opened again, and no request within five seconds of the announcement.
TEST_F(RelayClientTest, AutoAnnouncesCustomThenReconnectsAndWaitsFiveSeconds) {
    // The default timings replace the ones the fixture set, so the waits measured below are the
    // real ones.
    relay->timings = RelayTimings();
    instrument.startServer();
    startRelay(RelayProtocol::Auto);
    // The first two messages are the announcement on connection 0 and the first poll on connection
    // 1, after the reconnect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->messages.size() >= 2; }, 10000));
    EXPECT_EQ(service->messages.at(0), QByteArray("!CUSTOM\r\n"));
    EXPECT_EQ(service->messageConnection.at(0), 0);
    EXPECT_EQ(service->messages.at(1), QByteArray("?"));
    EXPECT_EQ(service->messageConnection.at(1), 1);
    const qint64 announced = service->messageTimes.at(0);
    ASSERT_GE(service->closedTimes.size(), 1u);
    ASSERT_EQ(service->openedTimes.size(), 2u);
    // Each bound sits a little under the wait it checks (0.5 s, 3 s, 5 s) to allow for timer
    // jitter.
    EXPECT_GE(service->closedTimes.at(0) - announced, 450);
    EXPECT_GE(service->openedTimes.at(1) - announced, 2900);
    // Measured where the service reads, which may come a little after the relay wrote.
    EXPECT_GE(service->messageTimes.at(1) - announced, 4900);
    EXPECT_TRUE(roundTrip("READ ID\r\n", "VIRTUAL\r\n"));
}

// Three reads from the instrument while a request is out go as three messages, in order.
TEST_F(RelayClientTest, ReadsWhileARequestIsOutGoAsSeparateMessagesInOrder) {
    // The returned socket is the instrument end. Holding leaves the first request unanswered, so
    // the reads below have to queue.
    const std::unique_ptr<QTcpSocket> side = startCustomRelayToStandIn();
    ASSERT_TRUE(side);
    service->hold();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return relay->remoteState() == RelayState::Transfer; }, 5000));
    for (const char* text : {"first", "second", "third"}) {
        const std::size_t before = relay->queuedMessages();
        side->write(text);
        // Each write must show up as one more queued message before the next is sent, so TCP
        // cannot merge the three writes into one read.
        ASSERT_TRUE(QTest::qWaitFor([&] { return relay->queuedMessages() == before + 1; }, 5000));
    }
    service->release();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return service->fromInstrument == "firstsecondthird"; }, 5000));
    QByteArrayList data;
    for (const QByteArray& message : service->messages)
        if (message.startsWith('D')) data << message;
    EXPECT_EQ(data, (QByteArrayList{"Dfirst", "Dsecond", "Dthird"}));
}

// Stop closes the relay connection: a reply that comes after it reaches nobody.
TEST_F(RelayClientTest, StopDuringACustomExchangeLetsNoLateReplyThrough) {
    const std::unique_ptr<QTcpSocket> side = startCustomRelayToStandIn();
    ASSERT_TRUE(side);
    service->hold();
    // The pending READ ID would go out in the held reply, which must not reach the instrument once
    // the relay has stopped.
    service->sendToInstrument("READ ID\r\n");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return relay->remoteState() == RelayState::Transfer; }, 5000));
    relay->stop();
    service->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->closedTimes.size() == 1; }, 5000));
    // A short extra wait gives any late bytes time to arrive before the instrument end is checked
    // as empty.
    QTest::qWait(100);
    EXPECT_TRUE(side->readAll().isEmpty());
    EXPECT_EQ(relay->remoteState(), RelayState::Idle);
    EXPECT_FALSE(relay->canStop());
}

// The service goes away and comes back on the same port. In the window the relay stays down
// until Start; unattended it starts again by itself.
TEST_F(RelayClientTest, TheRelayServiceVanishingAndReturningIsSurvived) {
    // Four passes: each protocol, once needing a manual Start and once left to restart by itself.
    instrument.startServer();
    for (RelayProtocol protocol : {RelayProtocol::Http, RelayProtocol::Custom}) {
        for (const bool unattended : {false, true}) {
            SCOPED_TRACE(relayProtocolName(protocol).toStdString() +
                         (unattended ? " unattended" : " window"));
            // With 0 the relay does not restart by itself; 200 lets it come back 200 ms after the
            // loss.
            relay->restartAfterMs = unattended ? 200 : 0;
            startRelay(protocol);
            ASSERT_TRUE(waitForStates(RelayState::Connected));
            const quint16 port = service->port();
            service->vanish();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return relay->remoteState() == RelayState::Error ||
                           relay->remoteState() == RelayState::Idle;
                },
                5000));
            // A new service in the same mode on the same port, standing in for the old one coming
            // back.
            service = std::make_unique<LoopbackRelayService>(serviceModeFor(protocol));
            ASSERT_TRUE(service->listen(port));
            if (!unattended) {
                // 300 ms with no reconnect shows the relay waits for Start in this pass.
                QTest::qWait(300);
                EXPECT_NE(relay->remoteState(), RelayState::Connected);
                relay->start(relay->findRow(QStringLiteral("Bench virtual")), protocol,
                             QString::number(port));
            }
            ASSERT_TRUE(waitForStates(RelayState::Connected))
                << relay->remoteStatusText().toStdString();
            EXPECT_TRUE(roundTrip("READ ID\r\n", "VIRTUAL\r\n"));
            relay->stop();
        }
    }
    // After every stop, the instrument ends up with no relay clients left.
    EXPECT_TRUE(QTest::qWaitFor([&] { return instrument.activeClientCount() == 0; }, 5000));
}

// A reply that never comes does not hold the relay for ever.
TEST_F(RelayClientTest, ARequestWithoutAReplyEndsInAnError) {
    instrument.startServer();
    // A 300 ms reply limit with the service holding makes the remote side fail quickly, while the
    // instrument side stays connected.
    relay->timings.replyLimitMs = 300;
    for (RelayProtocol protocol : {RelayProtocol::Http, RelayProtocol::Custom}) {
        SCOPED_TRACE(relayProtocolName(protocol).toStdString());
        startRelay(protocol);
        ASSERT_TRUE(waitForStates(RelayState::Connected));
        service->hold();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return relay->remoteState() == RelayState::Error; }, 5000));
        EXPECT_EQ(relay->localState(), RelayState::Connected);
        relay->stop();
    }
}

TEST_F(RelayClientTest, StartRefusesWhatItCannotUse) {
    instrument.startServer();
    relay->initialise();
    const int row = relay->findRow(QStringLiteral("Bench virtual"));
    ASSERT_EQ(row, 0);
    // Row 5 does not exist in a one-row list, so start throws.
    EXPECT_THROW(relay->start(5, RelayProtocol::Http, QStringLiteral("443")), TarnError);

    // A bad port is handled differently by the two protocols: Http shows it in the remote status,
    // while Custom throws.
    relay->start(row, RelayProtocol::Http, QStringLiteral("abc"));
    EXPECT_EQ(relay->remoteStatusText(),
              QStringLiteral("Error: 'abc' is not a valid integer value"));
    EXPECT_THROW(relay->start(row, RelayProtocol::Custom, QStringLiteral("abc")), TarnError);

    // With no host set the remote side reports an error, but the local side still connects, and
    // while it runs the list cannot be refreshed.
    relay->relayServiceHost.clear();
    relay->start(row, RelayProtocol::Custom, QStringLiteral("443"));
    EXPECT_EQ(relay->remoteStatusText(), QStringLiteral("Error: No relay service host is set"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return relay->localState() == RelayState::Connected; }, 5000));
    EXPECT_FALSE(relay->canRefreshList());
    EXPECT_TRUE(relay->canStop());
    relay->stop();
    EXPECT_TRUE(relay->canRefreshList());
    EXPECT_TRUE(relay->canChooseProtocol());

    // Nobody listening on the instrument's port: the local side shows the system's message.
    instrument.stopServer();
    relay->relayServiceHost = QStringLiteral("127.0.0.1");
    // The instrument is stopped and nothing listens on the free port, so both sides get
    // "Connection refused".
    relay->start(row, RelayProtocol::Custom, QString::number(freePort()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return relay->localState() == RelayState::Error &&
                   relay->remoteState() == RelayState::Error;
        },
        5000));
    EXPECT_TRUE(relay->localStatusText().startsWith(QStringLiteral("Error: Connection refused")))
        << relay->localStatusText().toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("Relay: remote Error: Connection refused")));
}

// The list holds this program's instruments; each refresh sends the discovery request.
TEST_F(RelayClientTest, TheListRefreshSendsTheDiscoveryRequest) {
    relay->initialise();
    ASSERT_EQ(relay->instruments().size(), 1u);
    // The columns are id, port and name, and findRow matches any of them; with no match it returns
    // -1.
    EXPECT_EQ(relay->columnText(0, 0), QStringLiteral("VIRTUAL"));
    EXPECT_EQ(relay->columnText(0, 1), QString::number(instrument.settings.IP_Port));
    EXPECT_EQ(relay->columnText(0, 2), QStringLiteral("Bench virtual"));
    EXPECT_EQ(relay->findRow(QString::number(instrument.settings.IP_Port)), 0);
    EXPECT_EQ(relay->findRow(QStringLiteral("VIRTUAL")), 0);
    EXPECT_EQ(relay->findRow(QStringLiteral("Other")), -1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return discoveryListener.hasPendingDatagrams(); }, 5000));
    // The exact bytes of the discovery request sent on initialise.
    EXPECT_EQ(discoveryListener.receiveDatagram().data(), QByteArray("ServerLocationRequest\x03\x03"
                                                                     "2601\x03"));
    // A list with an instrument is not refreshed by itself again.
    QTest::qWait(500);
    EXPECT_FALSE(discoveryListener.hasPendingDatagrams());

    // An empty list is refreshed every few seconds, each time twice.
    TServerForms empty;
    // A client built over an empty form list, with discovery aimed at the test's listener, so its
    // repeated refreshes can be counted.
    TframeRelayClient lonely(empty);
    lonely.discoveryRequest = relay->discoveryRequest;
    lonely.discoveryAddress = QHostAddress(QHostAddress::LocalHost);
    lonely.discoveryPort = discoveryListener.localPort();
    lonely.timings = quickTimings();
    lonely.initialise();
    int datagrams = 0;
    QTest::qWaitFor(
        [&] {
            while (discoveryListener.hasPendingDatagrams()) {
                discoveryListener.receiveDatagram();
                ++datagrams;
            }
            // Five datagrams within 5 s show the empty list being refreshed again and again.
            return datagrams >= 5;
        },
        5000);
    EXPECT_GE(datagrams, 5);
    EXPECT_TRUE(lonely.instruments().empty());
}

} // namespace
