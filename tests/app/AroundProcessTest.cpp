// The real tarnserver among its neighbours: discovery requests from a test socket, an unhandled
// error posted to a receiver of the test, a fatal signal leaving its report. Only 127.0.0.1.
#include "shell/DiscoveryRequest.h"
#include "support/ClientConnection.h"
#include "support/HeadsimProcess.h"
#include "support/HttpReceiver.h"
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {
// A single byte with value 3 that separates the fields of discovery requests and answers. The
// explicit length keeps the array at exactly one byte.
const QByteArray etx("\x03", 1);

// Builds a settings file with two instruments, First on firstPort and Second on firstPort + 1,
// both of ConnectionType 2. The network text goes inside a network element within settings, and
// allowReport adds BugReportSettings after settings. For example, configuration(5000) gives ports
// 5000 and 5001 and neither optional element.
QByteArray configuration(quint16 firstPort, const QString& network = {}, bool allowReport = false) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                          "<TARN_Server_settings><settings><servers>"
                          "<Server><Name>First</Name><IP_Port>%1</IP_Port>"
                          "<ConnectionType>2</ConnectionType><Version>1</Version></Server>"
                          "<Server><Name>Second</Name><IP_Port>%2</IP_Port>"
                          "<ConnectionType>2</ConnectionType><Version>1</Version></Server>"
                          "</servers>%3</settings>%4</TARN_Server_settings>\r\n")
        .arg(firstPort)
        .arg(firstPort + 1)
        .arg(network.isEmpty() ? QString() : "<network>" + network + "</network>")
        .arg(allowReport ? "<BugReportSettings><AllowReport>true</AllowReport></BugReportSettings>"
                         : "")
        .toUtf8();
}

// Sets an environment variable for the programs started while it lives.
class ScopedEnvironment {
public:
    // Sets the variable in this test process's own environment. Only the pointer is kept, so the
    // name must outlive the object; the string literals used here do.
    ScopedEnvironment(const char* name, const QByteArray& value)
        : name(name) {
        qputenv(name, value);
    }
    // Removes the variable instead of restoring an earlier value, so a value set before this
    // object existed is lost.
    ~ScopedEnvironment() { qunsetenv(name); }

private:
    const char* name;
};

// Each test gets its own port and two scratch folders: one for the server's data, which holds the
// configuration and the bug report, and one for its instance folder.
class AroundProcessTest : public ::testing::Test {
protected:
    // Taken once per test. The configuration puts the second instrument on port + 1, so that port
    // must be free as well.
    quint16 port = freePort();
    TempDataDir data;
    TempDataDir instanceFolder;
};

// A socket holds the requested discovery port without sharing it, so the server has to move to
// another port. The test then checks that one request brings one answer per configured instrument.
TEST_F(AroundProcessTest, TakenDiscoveryPortMovesOnAndEveryInstrumentAnswers) {
    QUdpSocket taken;
    // Port 0 lets the system choose. The socket stays bound until the test ends, so that port
    // stays taken the whole time.
    ASSERT_TRUE(taken.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    data.write(QStringLiteral("TarnServerConfig.xml"), configuration(port));
    ServerProcess server(data.path(), instanceFolder.path(),
                         {QStringLiteral("--discovery-port"), QString::number(taken.localPort())});
    ASSERT_TRUE(server.start());
    // Waits for the line first, then matches the whole output to find the port the responder
    // actually took.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("Discovery responder listening")));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Discovery responder listening on 127.0.0.1 port (\\d+)"))
            .match(server.output());
    ASSERT_TRUE(match.hasMatch()) << server.output().toStdString();
    const quint16 responderPort = quint16(match.captured(1).toUInt());
    // The responder moved upwards from the taken port, so its port must be higher.
    EXPECT_GT(responderPort, taken.localPort());

    QUdpSocket asker;
    ASSERT_TRUE(asker.bind(QHostAddress::LocalHost, 0));
    // The request is the word, two separators and the asker's own port as decimal text. For
    // example, asker port 40000 ends the request with "40000". Answers come back to that port.
    asker.writeDatagram("ServerLocationRequest" + etx + etx + QByteArray::number(asker.localPort()),
                        QHostAddress::LocalHost, responderPort);
    QList<QByteArray> answers;
    // Each poll drains every pending datagram. Waiting stops at two answers or after ten seconds,
    // and a third answer would fail the count check below.
    QTest::qWaitFor(
        [&] {
            while (asker.hasPendingDatagrams())
                answers << asker.receiveDatagram().data();
            return answers.size() >= 2;
        },
        10000);
    ASSERT_EQ(answers.size(), 2);
    const QByteArray tail = etx + Discovery::computerName().toLatin1();
    // Every answer holds the response word, VIRTUAL, the host address, the instrument's port, its
    // name and the computer name, separated by etx. Only the port and the name differ between the
    // two.
    const QByteArray head = "ServerLocationResponse" + etx + "VIRTUAL" + etx +
                            Discovery::hostAddress().toLatin1() + etx;
    // The answers must arrive in configuration order: First before Second.
    EXPECT_EQ(answers[0], head + QByteArray::number(port) + etx + "First" + tail);
    EXPECT_EQ(answers[1], head + QByteArray::number(port + 1) + etx + "Second" + tail);
}

// A fault that nothing handles must be posted to the test's receiver and written to
// TSBugReport.txt. The server must keep serving clients and still stop with exit code 0.
TEST_F(AroundProcessTest, UnhandledErrorIsPostedAndClientsAreStillServed) {
    HttpReceiver receiver;
    // The host comes from the configuration file this time.
    data.write(QStringLiteral("TarnServerConfig.xml"),
               configuration(port, "<BugReportHost>" + receiver.host() + "</BugReportHost>", true));
    // The variable stays set for the rest of the test, so the server started below runs with the
    // exception fault.
    const ScopedEnvironment fault("TARN_TEST_FAULT", "exception");
    ServerProcess server(data.path(), instanceFolder.path());
    ASSERT_TRUE(server.start());
    // Up to fifteen seconds for the first posted body. On time-out, the server's output is printed
    // to show why.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.bodies.isEmpty(); }, 15000))
        << server.output().toStdString();
    const QByteArray body = receiver.bodies.first();
    EXPECT_TRUE(receiver.heads.first().startsWith("POST /bugreport HTTP/1.1\r\n"));
    EXPECT_TRUE(body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Request>\r\n"
                                "   <Type>br</Type>\r\n   <Config>\r\n"
                                "      <content>Error: Test fault: an error no handler took\r\n"))
        << body.toStdString();
    // Each identifying element must sit on its own line, indented six spaces, with non-empty text
    // between its tags.
    for (const char* element : {"executable", "version", "computer", "username"})
        EXPECT_TRUE(QRegularExpression(QStringLiteral("\r\n      <%1>[^<]+</%1>\r\n").arg(element))
                        .match(QString::fromUtf8(body))
                        .hasMatch())
            << element;
    // No comment was given, so no comment element may be sent.
    EXPECT_FALSE(body.contains("<comment>"));
    EXPECT_TRUE(data.read(QStringLiteral("TSBugReport.txt"))
                    .startsWith("Error: Test fault: an error no handler took\r\n"));

    // The receiver's answer goes out while this test's event loop runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.output().contains("Bug report sent"); }, 10000))
        << server.output().toStdString();
    // A client answered after the report shows that the server survived the error.
    const auto client = connectClient(port);
    EXPECT_EQ(exchange(*client, "READ ID\r"), "VIRTUAL\r\n");
    // SIGTERM must give an orderly exit with code 0 before the saved file is read back.
    server.sendSignal(SIGTERM);
    ASSERT_TRUE(server.waitForExit(10000));
    EXPECT_EQ(server.exitCode(), 0);
    // The remembered choice stays as it was; the network settings are left as the file had them.
    const QByteArray saved = data.read(QStringLiteral("TarnServerConfig.xml"));
    EXPECT_TRUE(saved.contains("<AllowReport>true</AllowReport>"));
    EXPECT_TRUE(saved.contains("<BugReportHost>" + receiver.host().toUtf8() + "</BugReportHost>"));
}

// Each fault runs in its own server with a freshly written configuration. The report must start
// with the program header, name the signal and carry a backtrace.
TEST_F(AroundProcessTest, FatalSignalLeavesAReportWithTheCallStack) {
    // The dying process writes no core file here.
    const rlimit noCore{0, 0};
    // Resource limits pass to child processes, so the server started below writes no core file.
    // The return value is not checked.
    setrlimit(RLIMIT_CORE, &noCore);
    // Pairs the fault value given to the server with the signal line its report must contain.
    const struct {
        QByteArray fault;
        QString line;
    } cases[] = {{"segv", "Fatal signal: SIGSEGV (11)"}, {"abort", "Fatal signal: SIGABRT (6)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.toStdString());
        data.write(QStringLiteral("TarnServerConfig.xml"), configuration(port));
        const ScopedEnvironment fault("TARN_TEST_FAULT", c.fault);
        ServerProcess server(data.path(), instanceFolder.path());
        ASSERT_TRUE(server.start());
        // The fault ends the server by itself, and the exit must be reported as a crash, not as an
        // exit code.
        ASSERT_TRUE(server.waitForExit(15000));
        EXPECT_EQ(server.exitStatus(), QProcess::CrashExit);
        const QString report = QString::fromUtf8(data.read(QStringLiteral("TSBugReport.txt")));
        EXPECT_TRUE(report.startsWith(QStringLiteral("Tarn Server ")));
        EXPECT_TRUE(report.contains(QStringLiteral(", process "))) << report.toStdString();
        EXPECT_TRUE(report.contains(c.line)) << report.toStdString();
        // Only the text after this line is searched for frames, so program names in the header
        // don't count.
        const qsizetype stack = report.indexOf(QStringLiteral("Backtrace:\r\n"));
        ASSERT_GE(stack, 0) << report.toStdString();
        // Frames of the program itself, named by the exported symbols.
        EXPECT_GE(report.mid(stack).count(QStringLiteral("tarnserver(")), 3)
            << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("main+"))) << report.toStdString();
        EXPECT_TRUE(server.output().contains(QStringLiteral("bug report written to")));
        // Empties the report so the next case can't pass on this case's text.
        data.write(QStringLiteral("TSBugReport.txt"), {});
    }
}

// A fatal signal from outside: the report names what the instrument at work last did.
TEST_F(AroundProcessTest, FatalSignalReportNamesTheInstrumentsAtWork) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QProcess head;
    // Starts the head simulator over TCP. A port of 0 means it failed to start.
    const quint16 headPort = startTcpHeadsim(head);
    ASSERT_NE(headPort, 0);
    // One instrument of ConnectionType 1, pointed at the simulator's address and port.
    data.write(QStringLiteral("TarnServerConfig.xml"),
               QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                              "<TARN_Server_settings><settings><servers><Server>"
                              "<Name>Head</Name><IP_Port>%1</IP_Port>"
                              "<ConnectionType>1</ConnectionType>"
                              "<InstrumentHost>127.0.0.1</InstrumentHost>"
                              "<InstrumentPort>%2</InstrumentPort><Version>1</Version>"
                              "</Server></servers></settings></TARN_Server_settings>\r\n")
                   .arg(port)
                   .arg(headPort)
                   .toUtf8());
    ServerProcess server(data.path(), instanceFolder.path());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("Server listening")));
    const auto client = connectClient(port);
    // A reply that doesn't start with "!" shows the command was handled, so a command went out to
    // the head.
    EXPECT_FALSE(exchange(*client, "READ TEMP\r").startsWith("!"));
    QTest::qWait(2500); // the housekeeping tick takes note
    // The signal comes from outside the server, with no test fault set, so the report depends on
    // what the running instrument recorded.
    server.sendSignal(SIGSEGV);
    ASSERT_TRUE(server.waitForExit(10000));
    // The simulator is stopped after the server dies so it isn't left running. It gets up to five
    // seconds.
    head.write("quit\n");
    head.waitForFinished(5000);
    EXPECT_EQ(server.exitStatus(), QProcess::CrashExit);
    const QString report = QString::fromUtf8(data.read(QStringLiteral("TSBugReport.txt")));
    // Each line is prefixed with the instrument's index, 0 for the only one. Of the sent command,
    // only its first two bytes are fixed by the check.
    EXPECT_TRUE(report.contains(QStringLiteral("0 Last client command received: READ TEMP\r\n")))
        << report.toStdString();
    EXPECT_TRUE(report.contains(
        QRegularExpression(QStringLiteral("0 Last tarn command sent: 10 02 [0-9A-F ]+\r\n"))))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("Fatal signal: SIGSEGV (11)")));
}
} // namespace
