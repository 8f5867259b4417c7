// The real tarnserver with its windows on a real X server (Xvfb): it serves a client, a second
// start wakes it and ends with 0, and SIGTERM ends it with the configuration saved.
#include "support/ClientConnection.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <gtest/gtest.h>

namespace {
// The main window's caption carries the version the program reports.
QString mainCaption() {
    QProcess program;
    program.start(QStringLiteral(TARN_SERVER_BINARY), {QStringLiteral("--version")});
    program.waitForFinished(5000);
    const QString version = QString::fromLatin1(program.readAllStandardOutput()).trimmed();
    return QStringLiteral("TarnServer v ") + version.section(QLatin1Char(' '), 1);
}

// An X server of the test's own on a display number it picks itself.
class VirtualDisplay {
public:
    bool start(const QString& program) {
        server.setProgram(program);
        server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                             QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("1024x768x24")});
        server.setStandardErrorFile(QProcess::nullDevice());
        server.start();
        if (!server.waitForStarted(5000)) return false;
        QDeadlineTimer deadline(10000);
        while (!server.canReadLine() && !deadline.hasExpired())
            server.waitForReadyRead(100);
        const QByteArray number = server.readLine().trimmed();
        if (number.isEmpty()) return false;
        name = QStringLiteral(":") + QString::fromLatin1(number);
        return true;
    }
    ~VirtualDisplay() {
        server.terminate();
        if (!server.waitForFinished(5000)) server.kill();
        server.waitForFinished(2000);
    }
    QString name;

private:
    QProcess server;
};

class DesktopEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
        ASSERT_TRUE(display.start(xvfb));
        environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("DISPLAY"), display.name);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instance.path());
    }
    void startServer(QProcess& process) {
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(TARN_SERVER_BINARY));
        process.setArguments({QStringLiteral("--data-dir"), data.path()});
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        ASSERT_TRUE(process.waitForStarted(5000));
    }
    // What xprop says of the main window's hints; empty while there is no such window.
    QString mainWindowHints() {
        QProcess xprop;
        xprop.setProcessEnvironment(environment);
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-name"), caption, QStringLiteral("WM_HINTS")});
        xprop.waitForFinished(5000);
        return xprop.exitCode() == 0 ? QString::fromLocal8Bit(xprop.readAllStandardOutput())
                                     : QString();
    }

    const QString caption = mainCaption();
    VirtualDisplay display;
    QProcessEnvironment environment;
    TempDataDir data;
    TempDataDir instance;
};
} // namespace

TEST_F(DesktopEndToEndTest, ServesAClientIsWokenBySecondStartAndSavesOnSigterm) {
    const quint16 port = freePort();
    // Started for the tray: without one on this display the window waits minimised.
    data.write(QStringLiteral("TarnServerConfig.xml"),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TARN_Server_settings><settings>"
               "<servers><Server><Name>Virtual</Name><IP_Port>" +
                   QByteArray::number(port) +
                   "</IP_Port><ConnectionType>2</ConnectionType></Server></servers>"
                   "<main><StartInTray>true</StartInTray></main></settings>"
                   "</TARN_Server_settings>");
    QProcess first;
    startServer(first);

    std::unique_ptr<QTcpSocket> client;
    (void)QTest::qWaitFor(
        [&] {
            client = std::make_unique<QTcpSocket>();
            client->connectToHost(QHostAddress::LocalHost, port);
            return client->waitForConnected(200);
        },
        15000);
    ASSERT_EQ(client->state(), QAbstractSocket::ConnectedState) << first.readAll().constData();
    EXPECT_EQ(exchange(*client, "READ ID\r\n"), QByteArray("VIRTUAL\r\n"));
    client.reset();

    // The windowed front end is running: its main window is on the display, minimised.
    QString hints;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(hints = mainWindowHints()).isEmpty(); }, 10000));
    EXPECT_TRUE(hints.contains("Iconic State")) << qPrintable(hints);

    QProcess second;
    startServer(second);
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // The wake brought the first one's window back.
    EXPECT_TRUE(QTest::qWaitFor([&] { return mainWindowHints().contains("Normal State"); }, 10000))
        << qPrintable(mainWindowHints());
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    // Only a save writes the main window's placement.
    const QByteArray saved = data.read(QStringLiteral("TarnServerConfig.xml"));
    EXPECT_TRUE(saved.contains("<formMain>")) << saved.constData();
    EXPECT_TRUE(saved.contains("<Name>Virtual</Name>"));
}
