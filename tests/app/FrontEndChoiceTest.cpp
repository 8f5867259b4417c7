/*
 * Checks how the program chooses between its desktop and headless front ends. wantsDesktop is fed
 * parsed start options while the environment names a Wayland socket, names nothing, or names a
 * socket that is gone. displayReachable is probed against a live local socket, a live TCP listener
 * and a port with no listener. Finally the real server binary is started with no display that
 * answers; it must serve, exit with code 0 on SIGTERM and print its headless messages.
 * ScopedVariable keeps each environment change from leaking into later cases or tests.
 */
#include "app/DisplayProbe.h"
#include "app/ProgramStart.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QLocalServer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Sets an environment variable for one scope and puts the old value back after it.
class ScopedVariable {
public:
    // The old state is recorded before anything changes. A null value unsets the variable, while
    // an empty but non-null one sets it to the empty string; the row with "" below depends on that
    // difference.
    ScopedVariable(const char* name, const QByteArray& value)
        : name(name)
        , had(qEnvironmentVariableIsSet(name))
        , old(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Restores by the recorded flag, not by whether old is empty, so a variable that was set to an
    // empty string comes back set.
    ~ScopedVariable() {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }

private:
    // Keeps only the pointer, so the caller's string must outlive this object; the tests pass
    // literals.
    const char* name;
    bool had;
    QByteArray old;
};
} // namespace

TEST(FrontEndChoice, NoWindowsWithHeadlessAScriptOrNoDisplay) {
    // A display that answers: a local socket of the test, named as Wayland names its own.
    TempDataDir runtime;
    QLocalServer display;
    // Given a full path, listen creates the socket file inside the temporary folder, so
    // WAYLAND_DISPLAY=wayland-test resolves to it through XDG_RUNTIME_DIR.
    ASSERT_TRUE(display.listen(runtime.file(QStringLiteral("wayland-test"))));
    const ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // DISPLAY stays unset for the whole test, so only the Wayland variable and the arguments
    // decide each row.
    const ScopedVariable x11("DISPLAY", {});
    // Each row holds the arguments, the WAYLAND_DISPLAY value and the expected answer. --headless
    // and --script refuse the desktop even with a live socket. A null value, an empty one and a
    // name with no socket all count as no display.
    const struct {
        QStringList arguments;
        QByteArray wayland;
        bool desktop;
    } cases[] = {
        {{}, "wayland-test", true},
        {{"show"}, "wayland-test", true},
        {{"--headless"}, "wayland-test", false},
        {{"--script", "run.txt", "--instrument", "2601"}, "wayland-test", false},
        {{}, {}, false},
        {{}, "", false},
        {{}, "wayland-gone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString() +
                     " WAYLAND_DISPLAY=" + c.wayland.toStdString());
        // Declared inside the loop so each row's value is undone before the next row sets its own.
        const ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(wantsDesktop(parseStartOptions(c.arguments)), c.desktop);
    }
}

// A stale DISPLAY (an X server gone, a closed ssh session) would make the toolkit abort.
TEST(FrontEndChoice, OnlyADisplayThatAnswersCounts) {
    TempDataDir runtime;
    QLocalServer wayland;
    ASSERT_TRUE(wayland.listen(runtime.file(QStringLiteral("wayland-1"))));
    QTcpServer x11;
    ASSERT_TRUE(x11.listen(QHostAddress::LocalHost, 0));
    // An X display number N is reached on TCP port 6000 + N, so a port of 6000 or below gives no
    // positive display number.
    if (x11.serverPort() <= 6000) GTEST_SKIP() << "the system gave a port below 6000";
    // For example, port 6042 becomes localhost:42.0, which displayReachable must turn back into
    // port 6042.
    const QString forwarded = QStringLiteral("localhost:%1.0").arg(int(x11.serverPort()) - 6000);
    const quint16 silentPort = freePort();
    const QString silent = QStringLiteral("127.0.0.1:%1").arg(int(silentPort) - 6000);
    EXPECT_TRUE(displayReachable(forwarded, {}, {}));
    // freePort gives a port with no listener, so that display must not answer; if the port is 6000
    // or below, the && passes the check without probing.
    EXPECT_FALSE(silentPort > 6000 && displayReachable(silent, {}, {}));
    // A bare socket name is looked up in the folder passed third, while a full path works with no
    // folder at all.
    EXPECT_TRUE(displayReachable({}, QStringLiteral("wayland-1"), runtime.path()));
    EXPECT_TRUE(displayReachable({}, runtime.file(QStringLiteral("wayland-1")), {}));
    EXPECT_FALSE(displayReachable({}, QStringLiteral("wayland-0"), runtime.path()));
    EXPECT_FALSE(displayReachable(QStringLiteral("not a display"), {}, {}));
    EXPECT_FALSE(displayReachable({}, {}, {}));
}

// Without a display, or with one that does not answer, the program needs no --headless to run
// headless, as before.
TEST(FrontEndChoice, WithoutADisplayThatAnswersTheProgramRunsHeadless) {
    const quint16 silentPort = freePort();
    const QString silentDisplay = QStringLiteral("127.0.0.1:%1").arg(int(silentPort) - 6000);
    // An empty QString leaves DISPLAY out of the child's environment; the silent display sets
    // DISPLAY to a port nobody answers.
    for (const QString& display : {QString(), silentDisplay}) {
        SCOPED_TRACE(display.toStdString());
        TempDataDir data;
        TempDataDir instance;
        QProcess server;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Both variables are removed first so the session running the tests cannot hand the child
        // a working display.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instance.path());
        server.setProcessEnvironment(environment);
        server.setProcessChannelMode(QProcess::MergedChannels);
        const quint16 port = freePort();
        data.write(QStringLiteral("TarnServerConfig.xml"),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TARN_Server_settings><settings>"
                   "<servers><Server><Name>V</Name><IP_Port>" +
                       QByteArray::number(port) +
                       "</IP_Port><ConnectionType>2</ConnectionType></Server></servers>"
                       "</settings></TARN_Server_settings>");
        server.start(QStringLiteral(TARN_SERVER_BINARY),
                     {QStringLiteral("--data-dir"), data.path()});
        ASSERT_TRUE(server.waitForStarted(5000));
        // Once it listens, its signal handlers are in place too.
        QTcpSocket client;
        // Retries every 200 ms for up to 15 s; abort clears what a failed attempt left before the
        // next connect.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                client.abort();
                client.connectToHost(QHostAddress::LocalHost, port);
                return client.waitForConnected(200);
            },
            15000));
        client.abort();
        // terminate sends SIGTERM on Unix, which the program must handle with a normal exit and
        // code 0.
        server.terminate();
        ASSERT_TRUE(server.waitForFinished(10000));
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.exitCode(), 0);
        // The headless front end says so when it closes.
        const QByteArray output = server.readAll();
        EXPECT_TRUE(output.contains("Tarn Server closed")) << output.constData();
        // "running headless" is printed only when a DISPLAY was given but did not answer; with no
        // DISPLAY at all it must be absent.
        EXPECT_EQ(output.contains("running headless"), !display.isEmpty());
    }
}
