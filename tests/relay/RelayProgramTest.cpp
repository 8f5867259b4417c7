// The real tarnserver relaying its virtual instrument from the start (--relay), through a relay
// service of the test; every address is 127.0.0.1.
#include "LoopbackRelayService.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace {

// relaySettings: the "settings/relay" element, when the host comes from the file.
void writeConfiguration(const TempDataDir& data, quint16 instrumentPort,
                        const QString& relaySettings = {}) {
    // The file holds one virtual instrument with QuickVirtual set, and relaySettings goes inside
    // settings after servers. An empty value leaves the file with no relay element at all. The
    // comma in "Virtual, bench" makes the --relay value test the split on its last two fields.
    data.write(QStringLiteral("TarnServerConfig.xml"),
               QStringLiteral(
                   "<TARN_Server_settings><settings><servers><Server><Name>Virtual, bench</Name>"
                   "<IP_Port>%1</IP_Port><ConnectionType>2</ConnectionType>"
                   "<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
                   "<QuickVirtual>true</QuickVirtual><Version>1</Version></debug_settings>"
                   "</Server></servers>%2</settings></TARN_Server_settings>")
                   .arg(instrumentPort)
                   .arg(relaySettings)
                   .toUtf8());
}

// Each protocol gets a fresh service, data folder and server process, so one run of the loop
// leaves nothing behind for the next.
TEST(RelayProgram, TheHeadlessRelayCarriesARemoteCommandAndSurvivesTheServiceGoingAway) {
    for (const char* protocol : {"http", "custom"}) {
        SCOPED_TRACE(protocol);
        const LoopbackRelayService::Mode mode = QByteArray(protocol) == "http"
                                                    ? LoopbackRelayService::Mode::Http
                                                    : LoopbackRelayService::Mode::Raw;
        auto service = std::make_unique<LoopbackRelayService>(mode);
        ASSERT_TRUE(service->listen());
        const quint16 servicePort = service->port();
        TempDataDir data;
        TempDataDir instanceFolder;
        // The service host from the configuration file for HTTP, from the command line else.
        const bool hostInFile = mode == LoopbackRelayService::Mode::Http;
        // The instrument gets its own free port, separate from the service's port, because the
        // relay's local side connects to that instrument port.
        writeConfiguration(data, freePort(),
                           hostInFile ? QStringLiteral("<relay><RelayServiceHost>127.0.0.1"
                                                       "</RelayServiceHost></relay>")
                                      : QString());
        QStringList arguments{
            QStringLiteral("--relay"),
            QStringLiteral("Virtual, bench,%1,%2").arg(QLatin1String(protocol)).arg(servicePort),
            QStringLiteral("--discovery-broadcast"),
            QStringLiteral("127.0.0.1"),
            QStringLiteral("--discovery-port"),
            QString::number(freePort())};
        if (!hostInFile) arguments << QStringLiteral("--relay-host") << QStringLiteral("127.0.0.1");
        ServerProcess server(data.path(), instanceFolder.path(), arguments);
        ASSERT_TRUE(server.start());
        // The test sees the relay's state only through the server's standard output, so it waits
        // for this status line before sending anything.
        ASSERT_TRUE(server.waitForOutput(QStringLiteral("Relay: remote Connected")))
            << server.output().toStdString();

        // The service acts as the remote client. The command must pass through the relay to the
        // quick virtual instrument, and that instrument's answer must come back into
        // fromInstrument.
        service->sendToInstrument("READ ID\r\n");
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return service->fromInstrument.contains("VIRTUAL\r\n"); }, 10000))
            << server.output().toStdString();

        // Gone, then back on the same port: the unattended relay finds it again by itself.
        service->vanish();
        // After vanish, either an Error or an Idle remote state counts as noticing the loss. Only
        // then does the replacement start, so the test really exercises a reconnection.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QString output = server.output();
                return output.contains(QStringLiteral("Relay: remote Error")) ||
                       output.contains(QStringLiteral("Relay: remote Idle"));
            },
            10000))
            << server.output().toStdString();
        service = std::make_unique<LoopbackRelayService>(mode);
        // The new service must listen on the same port, because the running relay was given only
        // that port on its command line.
        ASSERT_TRUE(service->listen(servicePort));
        service->sendToInstrument("READ ID\r\n");
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return service->fromInstrument.contains("VIRTUAL\r\n"); }, 15000))
            << server.output().toStdString();

        // SIGTERM must end the server with exit code 0 and save the configuration. The check
        // afterwards expects the host in the saved file for the HTTP run and absent for the custom
        // run.
        server.sendSignal(SIGTERM);
        EXPECT_TRUE(server.waitForExit(10000));
        EXPECT_EQ(server.exitCode(), 0);
        // The file's host is kept at the save; the command line's is for that run only.
        EXPECT_EQ(data.read(QStringLiteral("TarnServerConfig.xml"))
                      .contains("<RelayServiceHost>127.0.0.1</RelayServiceHost>"),
                  hostInFile);
    }
}

// "Elsewhere" names no instrument in the file. The relay must report that by name, and the server
// must still reach "Server listening" and then exit on SIGTERM.
TEST(RelayProgram, AnInstrumentThatIsNotThereIsReportedAndTheServerRuns) {
    TempDataDir data;
    TempDataDir instanceFolder;
    const quint16 instrumentPort = freePort();
    writeConfiguration(data, instrumentPort);
    ServerProcess server(data.path(), instanceFolder.path(),
                         {QStringLiteral("--relay"), QStringLiteral("Elsewhere,http,443"),
                          QStringLiteral("--discovery-broadcast"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--discovery-port"), QString::number(freePort())});
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("Relay: there is no instrument \"Elsewhere\"")))
        << server.output().toStdString();
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("Server listening")));
    server.sendSignal(SIGTERM);
    EXPECT_TRUE(server.waitForExit(10000));
}

} // namespace
