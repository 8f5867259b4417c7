/*
 * Runs the server binary headless on a data folder and an instance folder passed in by the test,
 * with discovery bound to loopback. Standard output and error are merged into one channel, and
 * output() appends whatever is readable to collected, so every caller sees all text so far.
 * waitForOutput and waitForExit both read through output(), so text arriving late is never lost
 * from collected. The destructor kills a process that is still running.
 */
#include "support/ServerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <csignal>

ServerProcess::ServerProcess(const QString& dataFolder, const QString& instanceFolder,
                             const QStringList& extraArguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The instance folder travels in the environment, so the single-instance lock lives where the
    // test chose.
    environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instanceFolder);
    process.setProcessEnvironment(environment);
    process.setProgram(QStringLiteral(TARN_SERVER_BINARY));
    // Discovery answers on loopback only: a test never listens on the machine's network.
    process.setArguments(QStringList{QStringLiteral("--headless"), QStringLiteral("--data-dir"),
                                     dataFolder, QStringLiteral("--discovery-bind"),
                                     QStringLiteral("127.0.0.1")} +
                         extraArguments);
    // Merged channels let waitForOutput find text the server writes to standard error as well.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

ServerProcess::~ServerProcess() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool ServerProcess::start() {
    process.start();
    return process.waitForStarted(5000);
}

QString ServerProcess::output() {
    // readAll drains the pipe, so the text must be kept in collected to be seen again.
    collected += QString::fromLocal8Bit(process.readAll());
    return collected;
}

bool ServerProcess::waitForOutput(const QString& text, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!output().contains(text)) {
        // Once the deadline passes or the process ends, one last read decides the result.
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return output().contains(text);
        process.waitForReadyRead(50);
    }
    return true;
}

bool ServerProcess::waitForExit(int timeoutMs) {
    const bool finished = process.waitForFinished(timeoutMs);
    // Reading after exit picks up output written just before the process ended.
    output();
    return finished;
}

void ServerProcess::sendSignal(int number) {
    if (process.processId() > 0) ::kill(pid_t(process.processId()), number);
}
