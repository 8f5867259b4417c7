/*
 * Starts and watches the child processes of the soak run, and reads a process's resource use from
 * Linux's /proc. HeadSim and ServerUnderTest each wrap one QProcess and keep what it printed in a
 * string. HeadSim takes its first output line as the address it serves and later counts answer
 * lines by prefix. ServerUnderTest merges both output channels, waits for a set number of
 * listening lines, and keeps only a bounded tail of its log.
 */
#include "ProcessProbe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpServer>

// Either field stays -1 when its /proc entry can't be read, as when the process is gone; VmRSS is
// given in kB, so a line "VmRSS:   51200 kB" gives 51200.
ProcessSample sampleProcess(qint64 pid) {
    ProcessSample sample;
    const QString base = QStringLiteral("/proc/%1/").arg(pid);
    QFile status(base + QStringLiteral("status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                sample.rssKiB = line.mid(6).trimmed().split(' ')[0].toLongLong();
    }
    // Each entry under fd is one open descriptor, so the count takes in sockets and pipes as well
    // as files.
    const QDir fds(base + QStringLiteral("fd"));
    if (fds.exists())
        sample.openFiles =
            int(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    return sample;
}

// Port 0 lets the system pick. The probe closes when it leaves scope, which frees the port for the
// server to bind.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

HeadSim::~HeadSim() {
    // A head that is still running is first asked to end with a quit line, and is killed only if
    // it hasn't ended within 3 s.
    if (process.state() == QProcess::NotRunning) return;
    process.write("quit\n");
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

QString HeadSim::start(const QStringList& arguments) {
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) return {};
    QDeadlineTimer deadline(10000);
    // Reads until the first full line arrives, the 10 s deadline passes or the head exits;
    // whatever follows that line stays in collected for answered.
    while (!collected.contains('\n') && !deadline.hasExpired() &&
           process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        collected += QString::fromLocal8Bit(process.readAllStandardOutput());
    }
    const qsizetype end = collected.indexOf('\n');
    return end < 0 ? QString() : collected.left(end).trimmed();
}

void HeadSim::control(const QString& line) {
    process.write((line + '\n').toLatin1());
}

// Counts over everything read so far, so repeated calls give a growing total rather than the
// answers since the last call.
int HeadSim::answered(const QString& prefix) {
    collected += QString::fromLocal8Bit(process.readAllStandardOutput());
    int count = 0;
    for (const QString& line : collected.split('\n'))
        if (line.startsWith(prefix)) ++count;
    return count;
}

ServerUnderTest::ServerUnderTest(const QString& program, const QString& dataFolder,
                                 const QString& instanceFolder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instanceFolder);
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setArguments({QStringLiteral("--headless"), QStringLiteral("--data-dir"), dataFolder});
    process.setProcessChannelMode(QProcess::MergedChannels);
}

ServerUnderTest::~ServerUnderTest() {
    if (process.state() != QProcess::NotRunning) stop(10000);
}

QString ServerUnderTest::output() {
    // Only the tail is kept: a long soak logs every command.
    collected += QString::fromLocal8Bit(process.readAll());
    // Past 200000 characters it falls back to the last 100000, so the kept tail stays between
    // these two sizes.
    if (collected.size() > 200000) collected = collected.right(100000);
    return collected;
}

bool ServerUnderTest::start(int listeners, int timeoutMs) {
    process.start();
    if (!process.waitForStarted(5000)) return false;
    int listening = 0;
    QDeadlineTimer deadline(timeoutMs);
    // Each listener logs one line with this text, so the count over all output so far is compared
    // with the number of instruments.
    while (listening < listeners && !deadline.hasExpired() && running()) {
        process.waitForReadyRead(100);
        collected += QString::fromLocal8Bit(process.readAll());
        listening = int(collected.count(QStringLiteral("Server listening")));
    }
    return listening >= listeners;
}

int ServerUnderTest::stop(int timeoutMs) {
    if (process.state() == QProcess::NotRunning) return process.exitCode();
    process.terminate();
    QDeadlineTimer deadline(timeoutMs);
    // Reading output while waiting keeps the tail current and the pipe drained during shutdown.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForFinished(100);
        output();
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    output();
    // A crash exit counts as -1 like a kill, so the caller only gets a real exit code from a
    // normal exit.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
