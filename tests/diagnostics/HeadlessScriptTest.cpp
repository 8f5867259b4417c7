// The real tarnserver running a script file against one instrument and ending by itself.
#include "support/HeadsimProcess.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <memory>

namespace {
// Wraps one server fragment in the settings document the server reads from TarnServerConfig.xml,
// as UTF-8 bytes.
QByteArray config(const QString& server) {
    return QStringLiteral("<TARN_Server_settings><settings><servers><Server>%1</Server></servers>"
                          "</settings></TARN_Server_settings>")
        .arg(server)
        .toUtf8();
}

// An instrument entry listening on the given port, with QuickVirtual set; the first test expects a
// line ending in VIRTUAL from it.
QString virtualInstrument(quint16 port) {
    return QStringLiteral(
               "<Name>Bench</Name><IP_Port>%1</IP_Port><ConnectionType>2</ConnectionType>"
               "<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
               "<QuickVirtual>true</QuickVirtual><Version>1</Version></debug_settings>")
        .arg(port);
}

// Each test runs the server as a separate process on a fresh data folder and instance folder, so
// runs do not share files.
class HeadlessScriptTest : public ::testing::Test {
protected:
    // Runs the server with the script to its end; false when it did not end in time.
    bool runScript(const QByteArray& script, const QString& instrument) {
        // The script always goes to script.txt in the data folder, so each call replaces the
        // previous script.
        data.write(QStringLiteral("script.txt"), script);
        server = std::make_unique<ServerProcess>(
            data.path(), instanceFolder.path(),
            QStringList{"--script", data.file("script.txt"), "--instrument", instrument});
        // If start fails the wait is skipped, so false covers both a failed start and a run that
        // did not end.
        return server->start() && server->waitForExit(30000);
    }

    TempDataDir data;
    TempDataDir instanceFolder;
    // Each fixture gets its own free port, used as the instrument's IP_Port and, in one test, as
    // the --instrument argument.
    quint16 port = freePort();
    // Kept after runScript returns so the test can read the output and exit code.
    std::unique_ptr<ServerProcess> server;
};

TEST_F(HeadlessScriptTest, RunsTheScriptAgainstAVirtualInstrumentAndEnds) {
    data.write(QStringLiteral("TarnServerConfig.xml"), config(virtualInstrument(port)));
    ASSERT_TRUE(
        runScript("// who is there\r\nREAD ID\n\nSET MASS 28\rREAD ELECTROMETER\r\n", "Bench"));
    const QString output = server->output();
    EXPECT_EQ(server->exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QRegularExpression("\\[Bench\\] [\\d:]+ VIRTUAL\n")))
        << output.toStdString();
    EXPECT_FALSE(output.contains("!Error"));
    EXPECT_TRUE(output.contains("Script finished, 0 errors"));
    EXPECT_TRUE(output.contains("Tarn Server closed"));
    EXPECT_FALSE(output.contains("who is there"));
}

// The instrument is found by its port too; a command answered with an error gives exit code 1,
// and the bytes of the line are written escaped.
TEST_F(HeadlessScriptTest, AFailingLineGivesExitCodeOne) {
    data.write(QStringLiteral("TarnServerConfig.xml"), config(virtualInstrument(port)));
    // The second line carries a control byte and a byte above ASCII; it is the one failing line,
    // so the count is 1 and the raw control byte must not appear in the output.
    ASSERT_TRUE(runScript("READ ID\r\nREAD NO\x01SUCH\xff\r\n", QString::number(port)));
    const QString output = server->output();
    EXPECT_EQ(server->exitCode(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("Script finished, 1 errors")) << output.toStdString();
    EXPECT_FALSE(output.contains(QChar(1)));
}

// Each refused run must end by itself with exit code 2 and say why.
TEST_F(HeadlessScriptTest, RefusedRuns) {
    data.write(QStringLiteral("TarnServerConfig.xml"), config(virtualInstrument(port)));
    const struct {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{"--script", data.file("script.txt"), "--instrument", "Nobody"},
         "No instrument named or listening on Nobody"},
        {{"--script", data.file("missing.txt"), "--instrument", "Bench"}, "Cannot read the script"},
        {{"--script", data.file("script.txt")}, "--script and --instrument go together"},
    };
    // Written before any case runs, so of the three cases only the missing.txt one lacks its
    // script file.
    data.write(QStringLiteral("script.txt"), "READ ID\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Built directly rather than through runScript, which always passes both --script and
        // --instrument.
        ServerProcess refused(data.path(), instanceFolder.path(), c.arguments);
        ASSERT_TRUE(refused.start());
        ASSERT_TRUE(refused.waitForExit(20000));
        EXPECT_EQ(refused.exitCode(), 2);
        EXPECT_TRUE(refused.output().contains(c.message)) << refused.output().toStdString();
    }
}

// Against the software head on 127.0.0.1 the requests are counted and the summary is printed.
TEST_F(HeadlessScriptTest, SummaryOfARunOnAHead) {
    QProcess head;
    // Zero means the head did not start.
    const quint16 headPort = startTcpHeadsim(head);
    ASSERT_NE(headPort, 0);
    data.write(QStringLiteral("TarnServerConfig.xml"),
               config(QStringLiteral("<Name>Head</Name><IP_Port>%1</IP_Port>"
                                     "<ConnectionType>1</ConnectionType>"
                                     "<InstrumentHost>127.0.0.1</InstrumentHost>"
                                     "<InstrumentPort>%2</InstrumentPort>")
                          .arg(port)
                          .arg(headPort)));
    // The result is kept and the head told to quit before the assertion, because a failing ASSERT
    // returns at once and would leave the head running.
    const bool ended = runScript("READ TEMP\r\nREAD TEMP\r\nREAD TEMP\r\n", "Head");
    head.write("quit\n");
    head.waitForFinished(5000);
    ASSERT_TRUE(ended);
    const QString output = server->output();
    EXPECT_EQ(server->exitCode(), 0) << output.toStdString();
    // Duration has two decimals; the speed line has three decimals per second and two for
    // milliseconds.
    EXPECT_TRUE(output.contains(
        QRegularExpression("\\[Head\\] [\\d:]+ Script complete, duration \\d+\\.\\d\\d seconds")))
        << output.toStdString();
    EXPECT_TRUE(
        output.contains(QRegularExpression("\\[Head\\] [\\d:]+ \\d+ commands sent, speed "
                                           "\\d+\\.\\d{3} commands/second or \\d+\\.\\d\\dms")));
    EXPECT_TRUE(output.contains("Disregarding the ping time"));
    EXPECT_TRUE(output.contains("Script finished, 0 errors"));
}
} // namespace
