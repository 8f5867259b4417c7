#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The real tarnserver binary, started headless on a data folder of the test's own. Its single-
// instance lock lives in a folder of its own too, so tests never meet a server someone runs.
class ServerProcess {
public:
    ServerProcess(const QString& dataFolder, const QString& instanceFolder,
                  const QStringList& extraArguments = {});
    ~ServerProcess();

    bool start();
    // Waits until standard output holds the text; false after timeoutMs.
    bool waitForOutput(const QString& text, int timeoutMs = 10000);
    bool waitForExit(int timeoutMs);
    void sendSignal(int number);
    qint64 processId() const { return process.processId(); }
    QString output();
    int exitCode() const { return process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }

private:
    QProcess process;
    QString collected;
};
