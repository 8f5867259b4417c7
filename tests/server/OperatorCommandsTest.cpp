// The operator's commands of the instrument window and its enabling rules, on the instrument
// core alone (the window only calls these).
#include "base/Clock.h"
#include "base/Folders.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/LinkState.h"
#include "engine/Pipeline.h"
#include "formats/DateTimeFormat.h"
#include "log/InstrumentLog.h"
#include "server/TformServer.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Each test gets a fresh TformServer on the virtual head, a fixed manual clock and a
// RecordingOperator that answers questions. idle() lets queued commands finish before the log or
// the latest settings are checked.
class OperatorCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(QStringLiteral(TARN_SOURCE_DATA), data.path());
        // Installed before the server is made; TearDown removes it so no later test reads this
        // time.
        Clock::install(&clock);
        // Made once the folders are set: the virtual head finds its spectrum through them.
        instrument = std::make_unique<TformServer>();
        server().settings.IP_Port = 1;
        server().debug.QuickVirtual = true;
        server().pipeline().virtualHead().loadPeakTable();
    }
    // Uninstalls the manual clock.
    void TearDown() override { Clock::install(nullptr); }
    // Returns false after 5 s if commands are still queued or running, so an ASSERT on it stops
    // the test.
    bool idle() {
        return QTest::qWaitFor(
            [this] { return server().commandQueue().count() == 0 && !server().isBusy(); }, 5000);
    }
    QStringList logTexts() {
        QStringList texts;
        for (const LogRow& row : server().instrumentLog().generalRows())
            texts << row.text;
        return texts;
    }

    // Fixed time, so the head's time set by the test can be compared field by field.
    ManualClock clock{toDays(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)))};
    TempDataDir data;
    RecordingOperator console;
    // Held by pointer so it is built in SetUp, after the folders and clock exist.
    std::unique_ptr<TformServer> instrument;
    TformServer& server() { return *instrument; }
};

// Connect is offered only for a serial link with a port or a network link with a host, never for
// the virtual head (type 2). Instrument settings and the port library are offered for the two real
// types.
TEST_F(OperatorCommandsTest, EnablingFollowsTheLinkTheListenerAndServiceMode) {
    struct Case {
        const char* name;
        int connectionType;
        const char* comPort;
        const char* host;
        bool connect;
        bool instrumentSettings;
    };
    const Case cases[] = {
        {"virtual", 2, "", "", false, false},
        {"serial without a port", 0, "", "", false, true},
        {"serial with a port", 0, "/dev/ttyS0", "", true, true},
        {"network without a host", 1, "", "", false, true},
        {"network with a host", 1, "", "127.0.0.1", true, true},
    };
    // Settings are changed in place, so each case overwrites all three fields the previous one
    // set.
    for (const Case& c : cases) {
        server().settings.ConnectionType = c.connectionType;
        server().settings.COM_Port = QString::fromLatin1(c.comPort);
        server().settings.InstrumentHost = QString::fromLatin1(c.host);
        const InstrumentEnabling on = server().enabling();
        EXPECT_EQ(on.connect, c.connect) << c.name;
        EXPECT_FALSE(on.disconnect) << c.name; // nothing real is connected
        EXPECT_TRUE(on.emissionOff) << c.name;
        EXPECT_TRUE(on.connectionType) << c.name;
        EXPECT_TRUE(on.comPort) << c.name;
        EXPECT_EQ(on.instrumentSettings, c.instrumentSettings) << c.name;
        EXPECT_TRUE(on.startServer && on.ipPort && !on.stopServer) << c.name;
        EXPECT_EQ(on.comPortLibrary, c.connectionType != 2) << c.name;
    }
    // In service mode the head's clock needs a real, connected head.
    EXPECT_TRUE(server().enabling().setTime);
    server().setServiceMode(true);
    EXPECT_FALSE(server().enabling().setTime);
    EXPECT_FALSE(server().enabling().headFileTools);
}

TEST_F(OperatorCommandsTest, CommandLineIsLoggedQueuedAndItsReplyLogged) {
    server().operatorCommand(QStringLiteral("READ ID"));
    ASSERT_TRUE(idle());
    const QStringList texts = logTexts();
    // indexOf gives -1 when the command is missing, which the next assert catches.
    const qsizetype command = texts.indexOf(QStringLiteral("READ ID"));
    ASSERT_GE(command, 0) << texts.join('\n').toStdString();
    // Searching only from the command onward requires the reply to be logged after it.
    EXPECT_TRUE(texts.mid(command).contains(QStringLiteral("VIRTUAL")))
        << texts.join('\n').toStdString();
    EXPECT_EQ(server().lastOperatorCommand(), QStringLiteral("READ ID"));
    // A command of blanks is neither queued nor remembered as the last one.
    server().operatorCommand(QStringLiteral("   "));
    EXPECT_EQ(server().commandQueue().count(), 0);
    EXPECT_EQ(server().lastOperatorCommand(), QStringLiteral("READ ID"));
}

TEST_F(OperatorCommandsTest, SetTimeSendsTheClockTimeWithoutLeadingZeros) {
    server().setHeadTime();
    ASSERT_TRUE(idle());
    ASSERT_EQ(server().latestSets().count(QStringLiteral("DATETIME")), 1u);
    // Each field of the clock's time without zero padding: month, day and hour come out as single
    // digits.
    EXPECT_EQ(server().latestSets().at(QStringLiteral("DATETIME")).parameters,
              QStringLiteral("2026 3 4 5 6 7"));
}

TEST_F(OperatorCommandsTest, ClearNoiseFloorCacheWaitsForTheNextPassOfTheQueue) {
    // Queues "CLEAR FLOORS" without running it; only executeQueue starts it.
    server().clearNoiseFloorCache();
    ASSERT_EQ(server().commandQueue().count(), 1);
    EXPECT_EQ(server().commandQueue().current()->Text, QStringLiteral("CLEAR FLOORS"));
    server().executeQueue();
    EXPECT_TRUE(idle());
}

TEST_F(OperatorCommandsTest, ForceDisconnectAsksFirst) {
    // Refused, nothing is done; the single question asked is recorded.
    console.answer = Operator::Answer::No;
    EXPECT_FALSE(server().forceDisconnect());
    ASSERT_EQ(console.questions.size(), 1);
    EXPECT_TRUE(console.questions.first().startsWith(
        QStringLiteral("Warning: forcing a disconnect does not park SEM/RF")));
    console.answer = Operator::Answer::Yes;
    EXPECT_TRUE(server().forceDisconnect());
}

TEST_F(OperatorCommandsTest, SavingTheLogCopiesTheFileToTheChosenName) {
    QDir().mkpath(Folders::logFolder());
    server().instrumentLog().openLogFile(QStringLiteral("Copied"));
    server().log(QStringLiteral("a line for the copy"));
    console.chosenFile.clear();
    // No file chosen, so nothing is saved.
    EXPECT_FALSE(server().saveLogToFile());
    console.chosenFile = data.file(QStringLiteral("copy.txt"));
    ASSERT_TRUE(server().saveLogToFile());
    QFile copy(console.chosenFile);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_TRUE(copy.readAll().contains("a line for the copy"));
    // A folder that cannot be written is said, not passed over.
    console.chosenFile = data.file(QStringLiteral("missing/copy.txt"));
    EXPECT_FALSE(server().saveLogToFile());
    // The unwritable path fails with exactly one message to the operator.
    EXPECT_EQ(console.messages.size(), 1);
}

TEST_F(OperatorCommandsTest, EditedSettingsKeepWhatTheHeadAndClientsSet) {
    server().settings.Serial = QStringLiteral("0123456789AB");
    server().settings.DACAlignment = QStringLiteral("1===2");
    TInstrumentConfig edited = server().settings;
    // Cleared in the edit, yet both keep their old values after applySettings.
    edited.Serial.clear();
    edited.DACAlignment.clear();
    edited.Name = QStringLiteral("Renamed");
    edited.DefaultRetries = 7;
    server().applySettings(edited);
    EXPECT_EQ(server().settings.Name, QStringLiteral("Renamed"));
    EXPECT_EQ(server().settings.Serial, QStringLiteral("0123456789AB"));
    EXPECT_EQ(server().settings.DACAlignment, QStringLiteral("1===2"));
    EXPECT_EQ(server().commandQueue().defaultRetries(), 7);
    // The caption shows "VIRTUAL" as the serial, not settings.Serial.
    EXPECT_EQ(server().caption(), QStringLiteral("Renamed (Serial: VIRTUAL)"));
    // A new instrument made serial gets the usual line speed.
    edited.ConnectionType = 0;
    // With the type changed to serial and no speed given, applySettings fills in 38400.
    edited.BaudRate.clear();
    server().applySettings(edited);
    EXPECT_EQ(server().settings.BaudRate, QStringLiteral("38400"));

    server().degasEnabled = server().debug.DegasEnabled = true;
    TDebugSettings ticks = server().debug;
    ticks.DegasEnabled = false;
    ticks.IgnoreRF = true;
    server().applyDebugSettings(ticks);
    EXPECT_TRUE(server().debug.IgnoreRF);
    // DegasEnabled stays on although the edit clears it, while IgnoreRF is taken.
    EXPECT_TRUE(server().debug.DegasEnabled);
}
} // namespace

// Reads the output speed set on the device. It returns 0 when the device cannot be opened or read,
// and O_NOCTTY keeps the pty from becoming this process's controlling terminal.
static speed_t lineSpeedOf(const QString& device) {
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    termios line{};
    const bool read = fd >= 0 && tcgetattr(fd, &line) == 0;
    if (fd >= 0) ::close(fd);
    return read ? cfgetospeed(&line) : speed_t(0);
}

// A serial head on a real pty: what the window offers while it is connected and busy, and the
// park before a new connection type takes the link down.
TEST(OperatorCommandsOnAHeadTest, ConnectedHeadAndAChangeOfConnectionType) {
    PtyInstrument rig;
    RecordingOperator console;
    TformServer& server = rig.server();
    // While connected, connecting and changing the connection type or port are no longer offered;
    // disconnecting is.
    server.operatorConnect();
    ASSERT_TRUE(rig.idle());
    ASSERT_TRUE(server.isConnected());
    InstrumentEnabling on = server.enabling();
    EXPECT_FALSE(on.connect);
    EXPECT_TRUE(on.disconnect);
    EXPECT_FALSE(on.connectionType);
    EXPECT_FALSE(on.comPort);
    EXPECT_FALSE(on.comPortLibrary);
    server.setServiceMode(true);
    EXPECT_TRUE(server.enabling().setTime);
    EXPECT_TRUE(server.enabling().headFileTools);

    // While an answer is awaited the head is not to be disconnected.
    rig.head.respond = [](const QByteArray&) { return QByteArray(); };
    server.commandQueue().addInternal(QStringLiteral("READ TEMP"));
    server.executeQueue();
    ASSERT_TRUE(server.isBusy());
    // The status text ends with " ***" while an answer is awaited.
    EXPECT_TRUE(server.linkStatusText().endsWith(QStringLiteral(" ***")));
    EXPECT_FALSE(server.enabling().disconnect);
    server.abortAllCommands();
    // Aborting clears the stuck command; normal answers are restored for the rest of the test.
    rig.answerNormally();
    ASSERT_TRUE(rig.idle());

    // A new line speed reaches the open port at once.
    TInstrumentConfig faster = server.settings;
    faster.BaudRate = QStringLiteral("115200");
    // Applied to the open port without disconnecting.
    server.applySettings(faster);
    EXPECT_EQ(lineSpeedOf(rig.head.devicePath()), speed_t(B115200));
    EXPECT_TRUE(server.isConnected());

    // Counted before, so the next check shows requests reached the head before the link went down.
    const int parksBefore = rig.head.requests.size();
    TInstrumentConfig edited = server.settings;
    edited.ConnectionType = 1;
    server.applySettings(edited);
    EXPECT_FALSE(server.isConnected());
    EXPECT_GT(rig.head.requests.size(), parksBefore); // parked and asked about emission
    EXPECT_TRUE(server.settings.isNetwork());
}

TEST(OperatorCommandsOnAHeadTest, EmissionQuestionBringsTheWindowForwardFirst) {
    PtyInstrument rig;
    RecordingOperator console;
    console.answer = Operator::Answer::Yes;
    TformServer& server = rig.server();
    server.debug.UseRFTest = false; // the software head's RF frequency is not tuned
    server.operatorConnect();
    ASSERT_TRUE(rig.idle());
    // Emission must be on for the disconnect to ask about it.
    rig.run(QStringLiteral("SET EMISSION 1 100"));
    ASSERT_TRUE(rig.softHead.emissionOn());
    int questionsAtRequest = -1;
    // Records how many questions were asked when the window was brought forward; 0 means it came
    // forward before the question.
    QObject::connect(&server, &TformServer::windowForwardRequested,
                     [&] { questionsAtRequest = int(console.questions.size()); });
    server.operatorDisconnect();
    EXPECT_EQ(questionsAtRequest, 0);
    EXPECT_EQ(console.questions.size(), 1);
    // With the answer Yes, emission is off after the disconnect.
    EXPECT_FALSE(rig.softHead.emissionOn());
    EXPECT_FALSE(server.isConnected());
}

TEST(OperatorCommandsOnAHeadTest, SimulatedErrorCostsOneAttempt) {
    PtyInstrument rig;
    TformServer& server = rig.server();
    server.connectInstrument(false);
    ASSERT_TRUE(server.isConnected());
    server.simulateOneError();
    // The simulated error makes the head's first READ TEMP fail, so the command is sent twice and
    // counts one packet error.
    rig.run(QStringLiteral("READ TEMP"));
    EXPECT_EQ(server.linkState().packetErrors, 1);
    EXPECT_EQ(rig.sent(HeadOp::ReadTemp), 2); // refused once, then answered
    rig.run(QStringLiteral("READ TEMP"));
    // A second run adds no error: the simulated error is spent after one attempt.
    EXPECT_EQ(server.linkState().packetErrors, 1);
}
