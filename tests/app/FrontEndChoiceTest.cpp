#include "app/ProgramStart.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Sets an environment variable for one scope and puts the old value back after it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : name(name)
        , had(qEnvironmentVariableIsSet(name))
        , old(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedVariable() {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }

private:
    const char* name;
    bool had;
    QByteArray old;
};
} // namespace

TEST(FrontEndChoice, WindowsOnlyWithADisplayAndWithoutHeadless) {
    const struct {
        QStringList arguments;
        QByteArray display;
        QByteArray wayland;
        bool desktop;
    } cases[] = {
        {{}, ":0", {}, true},
        {{}, {}, "wayland-0", true},
        {{}, {}, {}, false},
        {{}, "", "", false},
        {{"--headless"}, ":0", "wayland-0", false},
        {{"show"}, {}, {}, false},
        {{"--script", "run.txt", "--instrument", "2601"}, ":0", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString() + " DISPLAY=" + c.display.toStdString() +
                     " WAYLAND_DISPLAY=" + c.wayland.toStdString());
        const ScopedVariable display("DISPLAY", c.display);
        const ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(wantsDesktop(parseStartOptions(c.arguments)), c.desktop);
    }
}

// Without a display the program needs no --headless to run headless, as before.
TEST(FrontEndChoice, WithoutADisplayTheProgramRunsHeadless) {
    TempDataDir data;
    TempDataDir instance;
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instance.path());
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::MergedChannels);
    const quint16 port = freePort();
    data.write(QStringLiteral("TarnServerConfig.xml"),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TARN_Server_settings><settings>"
               "<servers><Server><Name>V</Name><IP_Port>" +
                   QByteArray::number(port) +
                   "</IP_Port><ConnectionType>2</ConnectionType></Server></servers></settings>"
                   "</TARN_Server_settings>");
    server.start(QStringLiteral(TARN_SERVER_BINARY), {QStringLiteral("--data-dir"), data.path()});
    ASSERT_TRUE(server.waitForStarted(5000));
    // Once it listens, its signal handlers are in place too.
    QTcpSocket client;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            client.abort();
            client.connectToHost(QHostAddress::LocalHost, port);
            return client.waitForConnected(200);
        },
        15000));
    client.abort();
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
    // The headless front end says so when it closes.
    EXPECT_TRUE(server.readAll().contains("Tarn Server closed"));
}
