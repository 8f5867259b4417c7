// End-to-end cases: the real tarnserver binary, a data folder of the test's own, real sockets.
#include "support/ServerProcess.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"
#include "support/Utf16Text.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <csignal>
#include <gtest/gtest.h>

namespace {
// Builds a one-server settings file in a hand-written layout with CR LF line ends; %1 takes the
// name and %2 the port.
QByteArray configWithInstrument(const QString& name, quint16 port) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                          "<TARN_Server_settings><settings><servers><Server>"
                          "<Name>%1</Name><IP_Port>%2</IP_Port><ConnectionType>2</ConnectionType>"
                          "<Version>1</Version></Server></servers></settings>"
                          "</TARN_Server_settings>\r\n")
        .arg(name)
        .arg(port)
        .toUtf8();
}

// Every test gets a fresh data folder, whose configuration names Bench one on a free port, and its
// own instance folder. Tests that start two processes pass both processes the same pair of
// folders.
class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freePort();
        data.write(QStringLiteral("TarnServerConfig.xml"), configWithInstrument("Bench one", port));
    }
    // Reads the first Logs file matching Bench one-*.tslog as Latin-1. With no log file yet it
    // returns an empty string, so the contains checks fail instead of reading a missing file.
    QString logText() {
        const QDir logs(data.file(QStringLiteral("Logs")));
        const QStringList files = logs.entryList({QStringLiteral("Bench one-*.tslog")});
        return files.isEmpty() ? QString()
                               : QString::fromLatin1(data.read("Logs/" + files.first()));
    }
    TempDataDir data;
    TempDataDir instanceFolder;
    quint16 port = 0;
};

TEST_F(ServerProcessTest, ListensAndLogsInTheLineFormat) {
    ServerProcess server(data.path(), instanceFolder.path());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("Server listening")))
        << server.output().toStdString();

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(client.waitForConnected(5000));

    const QString log = logText();
    // A stamp has the form d/d/yyyy hh:mm:ss followed by a space, where each of the first two
    // fields has one or two digits.
    const QString stamp = QStringLiteral(R"(^\d{1,2}/\d{1,2}/\d{4} \d\d:\d\d:\d\d )");
    // Each log line ends in CR before the LF. MultilineOption lets ^ and $ match at every line,
    // not just the ends of the file.
    EXPECT_TRUE(log.contains(
        QRegularExpression(stamp + "Connecting to port " + QString::number(port) + "\r$",
                           QRegularExpression::MultilineOption)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(
        QRegularExpression(stamp + "Server listening\r$", QRegularExpression::MultilineOption)));
    // The log file name carries the current date in yyyy-MM-dd form after the instrument name.
    EXPECT_TRUE(QFile::exists(
        data.file(QStringLiteral("Logs/Bench one-") +
                  QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + ".tslog")));
}

TEST_F(ServerProcessTest, SignalsSaveAndEndTheProcess) {
    // Each signal gets a fresh process and a rewritten hand-written file. The previous round's
    // save already gave the file the program's layout, which would let the layout check pass
    // without a new save.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        data.write(QStringLiteral("TarnServerConfig.xml"), configWithInstrument("Bench one", port));
        ServerProcess server(data.path(), instanceFolder.path());
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.waitForOutput(QStringLiteral("Server listening")));
        server.sendSignal(number);
        ASSERT_TRUE(server.waitForExit(10000));
        EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.exitCode(), 0);
        EXPECT_TRUE(server.output().contains(QStringLiteral("Closing")));
        // A save rewrites the file in the program's own layout, which the hand-written one lacks.
        const QByteArray saved = data.read(QStringLiteral("TarnServerConfig.xml"));
        // The three-space indent with CR LF exists only in the program's own layout, never in
        // configWithInstrument's output.
        EXPECT_TRUE(saved.contains("   <settings>\r\n")) << saved.toStdString();
        EXPECT_TRUE(saved.contains("<Name>Bench one</Name>"));
    }
}

TEST_F(ServerProcessTest, SecondStartWakesTheFirstAndEnds) {
    ServerProcess first(data.path(), instanceFolder.path());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitForOutput(QStringLiteral("Server listening")));

    // Uses the same data and instance folders as the first process; "show" is passed as the start
    // argument.
    ServerProcess second(data.path(), instanceFolder.path(), {QStringLiteral("show")});
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(second.waitForExit(10000));
    EXPECT_EQ(second.exitCode(), 0);
    // The wake-up message must appear in the first process's output, so the request passed between
    // the two processes.
    EXPECT_TRUE(first.waitForOutput(QStringLiteral("Woken by a second start")));
}

TEST_F(ServerProcessTest, WithoutTheSingleInstanceRuleBothRunAndTheSecondCannotListen) {
    ServerProcess first(data.path(), instanceFolder.path());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitForOutput(QStringLiteral("Server listening")));

    // singleinstance=f lets the second process go on to open the same port and log file, and both
    // attempts fail.
    ServerProcess second(data.path(), instanceFolder.path(), {QStringLiteral("singleinstance=f")});
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(second.waitForOutput(QStringLiteral("Unable to start server"), 15000))
        << second.output().toStdString();
    // The log file stays the first one's: the second process may not write into it.
    EXPECT_TRUE(second.output().contains(QStringLiteral("Unable to create log file")));
    // The first process's log must not contain the second process's failure message.
    EXPECT_FALSE(logText().contains(QStringLiteral("Unable to start server")));
}

// Whatever the save at SIGTERM writes, the instrument of a file in 16-bit units survives: read
// and saved again, or kept in the copy when the file does not decode.
TEST_F(ServerProcessTest, Utf16FileWithoutMarkIsNeverLostToTheSaveAtSigterm) {
    const QString text = QString::fromUtf8(configWithInstrument("Bench one", port));
    // As the case names say, whole is the configuration as UTF-16BE with no byte order mark.
    const QByteArray whole = utf16Text(text, false, true);
    struct Case {
        const char* what;
        QByteArray file;
        bool decodes;
    };
    const Case cases[] = {
        {"UTF-16BE", whole, true},
        {"UTF-16BE cut to an odd length", whole.chopped(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data.write(QStringLiteral("TarnServerConfig.xml"), c.file);
        ServerProcess server(data.path(), instanceFolder.path());
        ASSERT_TRUE(server.start());
        // A file that decodes must reach listening; one that does not must be reported as corrupt,
        // yet the process keeps running until SIGTERM.
        if (c.decodes)
            ASSERT_TRUE(server.waitForOutput(QStringLiteral("Server listening")))
                << server.output().toStdString();
        else
            ASSERT_TRUE(server.waitForOutput(QStringLiteral("seems to be corrupt")))
                << server.output().toStdString();
        server.sendSignal(SIGTERM);
        ASSERT_TRUE(server.waitForExit(10000));
        EXPECT_EQ(server.exitCode(), 0);
        const QByteArray saved = data.read(QStringLiteral("TarnServerConfig.xml"));
        const QStringList copies =
            QDir(data.path()).entryList({QStringLiteral("TarnServerConfig.xml.bad-*")});
        if (c.decodes) {
            EXPECT_FALSE(server.output().contains(QStringLiteral("corrupt")));
            EXPECT_TRUE(saved.contains("<Name>Bench one</Name>")) << saved.toStdString();
            EXPECT_TRUE(copies.isEmpty());
        } else {
            // The undecodable file must survive as exactly one .bad-* copy, byte for byte. The
            // copy is removed so a later round would again find exactly one.
            ASSERT_EQ(copies.size(), 1);
            EXPECT_EQ(data.read(copies.first()), c.file);
            QFile::remove(data.file(copies.first()));
        }
    }
}

TEST_F(ServerProcessTest, CorruptConfigurationKeepsTheProgramRunning) {
    // 4096 bytes from a fixed formula, so every run sees the same content, placed after an opening
    // that looks like a settings file.
    QByteArray garbage(4096, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919) % 251);
    data.write(QStringLiteral("TarnServerConfig.xml"),
               "<TARN_Server_settings><settings>" + garbage);
    ServerProcess server(data.path(), instanceFolder.path());
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("seems to be corrupt")))
        << server.output().toStdString();
    server.sendSignal(SIGTERM);
    ASSERT_TRUE(server.waitForExit(10000));
    // Exit code 0 after SIGTERM shows the process kept running, and ended normally, after
    // reporting the corrupt file.
    EXPECT_EQ(server.exitCode(), 0);
}
} // namespace
