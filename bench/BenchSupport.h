#pragma once

// What the benchmark programs share: free loopback ports, what /proc tells of a server process,
// the pace of a head's line, a bounded wait on the event loop, and the program's main.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

// Ports the system has not given out, all different: each probe holds its port until every port
// is chosen.
inline std::vector<quint16> freePorts(int count) {
    std::vector<std::unique_ptr<QTcpServer>> probes;
    std::vector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        probes.push_back(std::make_unique<QTcpServer>());
        probes.back()->listen(QHostAddress::LocalHost, 0);
        ports.push_back(probes.back()->serverPort());
    }
    return ports;
}

inline quint16 freePort() {
    return freePorts(1).front();
}

// A head's serial line: 38400 baud, 8N1 (start, eight data bits, stop).
constexpr double kBitsPerByte = 10;
constexpr double kBaud = 38400;

// Runs the event loop until done() holds or the bound passes. The heartbeat wakes a wait that
// would otherwise sleep until the next event.
inline bool pumpUntil(const std::function<bool()>& done, int boundMs = 60000) {
    QTimer heartbeat;
    heartbeat.start(20);
    QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// CPU time of a process in microseconds, every thread; -1 when /proc cannot be read. The
// nanosecond schedstat counters come first: utime + stime count whole clock ticks (10 ms), more
// than a paced run spends in all.
inline double processCpuMicroseconds(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    double nanoseconds = 0;
    bool found = false;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (!schedstat.open(QIODevice::ReadOnly)) continue;
        nanoseconds += schedstat.readAll().split(' ').value(0).toDouble();
        found = true;
    }
    if (found) return nanoseconds / 1000.0;

    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline qint64 statusKb(qint64 pid, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The main of every benchmark program; `beforeExit` runs while the event loop's application
// still exists (servers kept across benchmarks go there).
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& beforeExit = {}) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (beforeExit) beforeExit();
    return 0;
}
