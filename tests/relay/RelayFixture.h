#pragma once
// The relay between a virtual instrument of the test and a relay service of the test, both on
// 127.0.0.1; discovery requests go to a socket of the test.
#include "relay/TframeRelayClient.h"

#include "LoopbackRelayService.h"
#include "base/Folders.h"
#include "log/InstrumentLog.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "shell/DiscoveryRequest.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <memory>

using Mode = LoopbackRelayService::Mode;

inline Mode serviceModeFor(RelayProtocol protocol) {
    return protocol == RelayProtocol::Http ? Mode::Http : Mode::Raw;
}

// Short waits keep the tests quick; the one test of the Auto hand-over's own waits uses the
// relay's real ones.
inline RelayTimings quickTimings() {
    RelayTimings timings;
    timings.announcementQuietMs = 400;
    timings.announcementCloseMs = 50;
    timings.announcementSettleMs = 50;
    timings.reconnectMs = 100;
    timings.listRetryMs = 200;
    return timings;
}

class RelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(data.path(), data.path());
        instrument.debug.QuickVirtual = true;
        instrument.settings.Name = QStringLiteral("Bench virtual");
        instrument.settings.IP_Port = freePort();
        forms.add(&instrument);
        ASSERT_TRUE(discoveryListener.bind(QHostAddress::LocalHost, 0));
        relay = std::make_unique<TframeRelayClient>(forms);
        relay->relayServiceHost = QStringLiteral("127.0.0.1");
        relay->discoveryRequest = Discovery::requestDatagram(QString(), 2601);
        relay->discoveryAddress = QHostAddress(QHostAddress::LocalHost);
        relay->discoveryPort = discoveryListener.localPort();
        relay->timings = quickTimings();
    }
    void TearDown() override { relay.reset(); }

    // Starts relaying for the instrument through a service of the protocol's kind.
    void startRelay(RelayProtocol protocol) {
        service = std::make_unique<LoopbackRelayService>(serviceModeFor(protocol));
        ASSERT_TRUE(service->listen());
        relay->initialise();
        relay->start(relay->findRow(QStringLiteral("Bench virtual")), protocol,
                     QString::number(service->port()));
    }
    // A Custom relay whose local side reaches a stand-in of the instrument, so that a test holds
    // the instrument's answers. Returns the stand-in's end of the connection, or nothing.
    std::unique_ptr<QTcpSocket> startCustomRelayToStandIn() {
        if (!standIn.listen(QHostAddress::LocalHost, quint16(instrument.settings.IP_Port)))
            return {};
        startRelay(RelayProtocol::Custom);
        if (!standIn.waitForNewConnection(5000)) return {};
        std::unique_ptr<QTcpSocket> side(standIn.nextPendingConnection());
        if (!waitForStates(RelayState::Connected)) return {};
        return side;
    }
    bool waitForStates(RelayState local, int timeoutMs = 5000) {
        return QTest::qWaitFor(
            [&] {
                return relay->localState() == local &&
                       (relay->remoteState() == RelayState::Connected ||
                        relay->remoteState() == RelayState::Transfer);
            },
            timeoutMs);
    }
    // The remote client's command reaches the instrument and its answer comes back.
    bool roundTrip(const QByteArray& command, const QByteArray& answer) {
        const qsizetype before = service->fromInstrument.size();
        service->sendToInstrument(command);
        return QTest::qWaitFor([&] { return service->fromInstrument.mid(before).contains(answer); },
                               5000);
    }
    QStringList logTexts() {
        QStringList texts;
        for (const LogRow& row : instrument.instrumentLog().generalRows())
            texts << row.text;
        for (const LogRow& row : instrument.instrumentLog().problemRows())
            texts << row.text;
        return texts;
    }
    bool logHas(const QString& part) {
        return QTest::qWaitFor([&] { return logTexts().join('\n').contains(part); }, 5000);
    }

    TempDataDir data;
    TformServer instrument;
    TServerForms forms;
    QUdpSocket discoveryListener;
    QTcpServer standIn;
    std::unique_ptr<LoopbackRelayService> service;
    std::unique_ptr<TframeRelayClient> relay;
};
