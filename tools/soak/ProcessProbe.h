#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Resident memory and open files of a running process, read from /proc.
struct ProcessSample {
    qint64 rssKiB = -1;
    int openFiles = -1;
};
ProcessSample sampleProcess(qint64 pid);

// A port nothing listens on right now, picked by the system.
quint16 freeLoopbackPort();

// One tarn-headsim with its control lines on standard input. Its first output line tells
// where it is; every control line gets one answer line.
class HeadSim {
public:
    explicit HeadSim(const QString& program)
        : program(program) {}
    ~HeadSim();
    // Empty on failure; "device: /dev/pts/N" or "tcp: 127.0.0.1:PORT" otherwise.
    QString start(const QStringList& arguments);
    void control(const QString& line);
    int answered(const QString& prefix); // answer lines so far that begin with prefix

private:
    QString program;
    QProcess process;
    QString collected;
};

// The tarnserver under test: headless, on its own data folder and instance folder.
class ServerUnderTest {
public:
    ServerUnderTest(const QString& program, const QString& dataFolder,
                    const QString& instanceFolder);
    ~ServerUnderTest();
    bool start(int listeners, int timeoutMs);
    bool running() const { return process.state() == QProcess::Running; }
    qint64 pid() const { return process.processId(); }
    // SIGTERM and the exit code; -1 when it had to be killed.
    int stop(int timeoutMs);
    QString output();

private:
    QProcess process;
    QString collected;
};
