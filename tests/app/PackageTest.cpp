// Builds the Debian package with cpack, unpacks it into a scratch root with dpkg-deb -x and
// runs the installed program from there: it must find its data files through the /usr/bin link
// and serve a virtual instrument. Skipped where cpack or dpkg-deb is missing.
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

// The outcome of one tool run; output holds stdout and stderr merged.
struct Result {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// Waits up to timeoutMs. On a timeout it kills the tool and waits up to 5 s more, so the process
// has ended before the QProcess goes out of scope. The exit code and any output produced are still
// reported.
Result runTool(const QString& program, const QStringList& arguments, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Result result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

// The build folder is where cmake left CPackConfig.cmake, at or above the built program.
QString buildFolder() {
    // The do-while checks the binary's own folder first, then climbs with cdUp; cdUp fails at the
    // root, which ends the loop with an empty result.
    QDir dir = QFileInfo(QStringLiteral(TARN_SERVER_BINARY)).absoluteDir();
    do {
        if (dir.exists(QStringLiteral("CPackConfig.cmake"))) return dir.absolutePath();
    } while (dir.cdUp());
    return {};
}

QByteArray virtualInstrumentConfig(quint16 port) {
    // %1 takes the port; the file names one server, Packaged.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                          "<TARN_Server_settings><settings><servers><Server>"
                          "<Name>Packaged</Name><IP_Port>%1</IP_Port>"
                          "<ConnectionType>2</ConnectionType><Version>1</Version>"
                          "</Server></servers></settings></TARN_Server_settings>\r\n")
        .arg(port)
        .toUtf8();
}

// Sends the lines and collects one CR LF-ended reply for each.
QStringList ask(quint16 port, const QStringList& lines) {
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(5000)) return {};
    client.write((lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1());
    QByteArray received;
    QDeadlineTimer deadline(15000);
    // Counts CR LF pairs rather than reads, because one reply may come in several pieces or
    // several replies in one read. A connection that goes quiet ends at the 15 s deadline.
    while (received.count("\r\n") < lines.size() && !deadline.hasExpired())
        if (client.waitForReadyRead(200)) received += client.readAll();
    QStringList replies = QString::fromLatin1(received).split(QStringLiteral("\r\n"));
    // Dropping empty pieces, such as the one after the last CR LF, means a missing reply shows up
    // as a shorter list.
    replies.removeAll(QString());
    return replies;
}

} // namespace

TEST(Package, InstalledProgramServesTheVirtualInstrument) {
    const QString cpack = QStandardPaths::findExecutable(QStringLiteral("cpack"));
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (cpack.isEmpty() || dpkgDeb.isEmpty()) GTEST_SKIP() << "cpack or dpkg-deb is missing";
    const QString build = buildFolder();
    ASSERT_FALSE(build.isEmpty());

    const TempDataDir scratch;
    const QString out = scratch.file(QStringLiteral("out"));
    const Result packed =
        runTool(cpack, {"--config", build + "/CPackConfig.cmake", "-G", "DEB", "-B", out}, 300000);
    ASSERT_TRUE(packed.finished);
    ASSERT_EQ(packed.exitCode, 0) << packed.output.toStdString();
    // The wildcard matches whatever version and architecture the file name carries, but exactly
    // one package must result.
    const QStringList debs = QDir(out).entryList({QStringLiteral("tarnserver_*.deb")});
    ASSERT_EQ(debs.size(), 1) << packed.output.toStdString();
    const QString deb = out + '/' + debs.first();

    // -f with a field name prints just that control field. The Depends line must name the Qt 6
    // core, network and serial port libraries.
    const Result depends = runTool(dpkgDeb, {"-f", deb, "Depends"}, 30000);
    for (const char* library : {"libqt6core6", "libqt6network6", "libqt6serialport6"})
        EXPECT_TRUE(depends.output.contains(QLatin1String(library)))
            << depends.output.toStdString();

    const QString root = scratch.file(QStringLiteral("root"));
    // -x only unpacks the files into root; no package scripts run and nothing is registered as
    // installed.
    ASSERT_EQ(runTool(dpkgDeb, {"-x", deb, root}, 60000).exitCode, 0);
    const QFileInfo link(root + "/usr/bin/tarnserver");
    EXPECT_TRUE(link.isSymLink());
    // symLinkTarget gives an absolute path, so a target inside root means the link must be
    // relative; an absolute /usr/lib target would point outside the unpacked tree.
    EXPECT_EQ(link.symLinkTarget(), QFileInfo(root + "/usr/lib/tarnserver/tarnserver").filePath());
    for (const char* file :
         {"/usr/bin/tarn-headsim", "/usr/lib/tarnserver/virtualscan.csv",
          "/usr/lib/tarnserver/TarnServerConfig.xml", "/usr/share/man/man1/tarnserver.1.gz",
          "/usr/share/man/man1/tarn-headsim.1.gz", "/usr/lib/systemd/system/tarnserver.service",
          "/usr/lib/systemd/user/tarnserver.service", "/usr/lib/sysusers.d/tarnserver.conf"})
        EXPECT_TRUE(QFileInfo::exists(root + QLatin1String(file))) << file;

    const quint16 port = freePort();
    const TempDataDir data;
    const TempDataDir instance;
    data.write(QStringLiteral("TarnServerConfig.xml"), virtualInstrumentConfig(port));
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instance.path());
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Started through the /usr/bin path, not through the real file it points to.
    server.start(link.filePath(), {"--headless", "--data-dir", data.path()});
    ASSERT_TRUE(server.waitForStarted(5000));
    QString output;
    QDeadlineTimer deadline(15000);
    // Polls in 100 ms steps until the listening line, the 15 s deadline or the end of the process.
    // A crash therefore fails the next assertion at once instead of waiting out the deadline.
    while (!output.contains(QStringLiteral("Server listening")) && !deadline.hasExpired() &&
           server.state() == QProcess::Running) {
        server.waitForReadyRead(100);
        output += QString::fromLocal8Bit(server.readAll());
    }
    ASSERT_TRUE(output.contains(QStringLiteral("Server listening"))) << output.toStdString();

    // The electrometer of the virtual instrument reads virtualscan.csv from the program folder.
    const QStringList replies = ask(port, {"READ ID", "SET MASS 28", "READ ELECTROMETER"});
    // READ ID must answer VIRTUAL and SET MASS must answer OK. The electrometer reply must not
    // start with '!', the first character the test treats as a failed reply.
    ASSERT_EQ(replies.size(), 3) << replies.join('|').toStdString();
    EXPECT_EQ(replies.at(0), QStringLiteral("VIRTUAL"));
    EXPECT_EQ(replies.at(1), QStringLiteral("OK"));
    EXPECT_FALSE(replies.at(2).startsWith('!')) << replies.at(2).toStdString();

    server.terminate();
    ASSERT_TRUE(server.waitForFinished(15000));
    output += QString::fromLocal8Bit(server.readAll());
    EXPECT_EQ(server.exitCode(), 0);
    // The output gathered before and after shutdown must have no "not found" line about a file the
    // installed program failed to find.
    EXPECT_FALSE(output.contains(QStringLiteral("not found"))) << output.toStdString();
}
