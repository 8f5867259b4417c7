// How fast the real tarnserver binary answers one client of a virtual instrument, with Quick
// Virtual on (answers at event-loop speed) and off (paced to three answers per 50 ms tick).
#include "BenchSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {
// Nothing may wait longer than this for the server: the benchmark must end by itself.
constexpr int kReplyBoundMs = 60000;

// One server process with one virtual instrument and its one (primary) client, kept for every
// benchmark of the same mode: a second client would be refused while the first is connected.
class VirtualServer {
public:
    explicit VirtualServer(bool quickVirtual) {
        port = freePort();
        QFile config(data.filePath(QStringLiteral("TarnServerConfig.xml")));
        if (!config.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the configuration");
        config.write(QStringLiteral(
                         "<TARN_Server_settings><settings><servers><Server><Name>Virtual</Name>"
                         "<IP_Port>%1</IP_Port><ConnectionType>2</ConnectionType>"
                         "<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
                         "<QuickVirtual>%2</QuickVirtual><Version>1</Version></debug_settings>"
                         "</Server></servers></settings></TARN_Server_settings>")
                         .arg(port)
                         .arg(quickVirtual ? QStringLiteral("true") : QStringLiteral("false"))
                         .toUtf8());
        config.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instanceFolder.path());
        process.setProcessEnvironment(environment);
        // The instrument log echoes every line on standard output. A file, not a pipe: with the
        // blocking socket calls no event loop drains a pipe, and a full one would stall the server.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(data.filePath(QStringLiteral("server.out")));
        process.start(QStringLiteral(TARN_SERVER_BINARY),
                      {QStringLiteral("--headless"), QStringLiteral("--data-dir"), data.path()});
        if (!process.waitForStarted(5000)) throw std::runtime_error("tarnserver did not start");
        QFile output(data.filePath(QStringLiteral("server.out")));
        QDeadlineTimer deadline(10000);
        while (
            !(output.open(QIODevice::ReadOnly) && output.readAll().contains("Server listening"))) {
            output.close();
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning ||
                process.waitForFinished(50))
                throw std::runtime_error("tarnserver did not start listening");
        }
        client.connectToHost(QHostAddress::LocalHost, port);
        if (!client.waitForConnected(5000))
            throw std::runtime_error("cannot connect to tarnserver");
    }

    ~VirtualServer() {
        client.abort();
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    double cpuMicroseconds() { return processCpuMicroseconds(process.processId()); }

    // Reads until `count` occurrences of `end` arrived after the previous call; false on timeout.
    bool readReplies(const QByteArray& end, qint64 count) {
        QDeadlineTimer deadline(kReplyBoundMs);
        qint64 seen = 0;
        while (seen < count) {
            if (client.bytesAvailable() == 0 &&
                !client.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                return false;
            pending += client.readAll();
            qsizetype from = 0;
            for (qsizetype at; seen < count && (at = pending.indexOf(end, from)) >= 0;
                 from = at + end.size())
                ++seen;
            pending.remove(0, from);
        }
        return true;
    }

    QTcpSocket client;

private:
    QTemporaryDir data;
    QTemporaryDir instanceFolder;
    QProcess process;
    quint16 port = 0;
    QByteArray pending;
};

std::map<bool, std::unique_ptr<VirtualServer>>& servers() {
    static std::map<bool, std::unique_ptr<VirtualServer>> running;
    return running;
}

VirtualServer& serverFor(bool quickVirtual) {
    auto& slot = servers()[quickVirtual];
    if (!slot) slot = std::make_unique<VirtualServer>(quickVirtual);
    return *slot;
}

void reportServerCpu(benchmark::State& state, double cpuBefore, double cpuAfter, double units) {
    if (cpuBefore >= 0 && cpuAfter >= 0 && units > 0)
        state.counters["server_cpu_us_per_item"] =
            benchmark::Counter((cpuAfter - cpuBefore) / units);
}

// The running server for this mode; a server that cannot start skips the benchmark.
VirtualServer* serverOrSkip(benchmark::State& state, bool quick) {
    try {
        return &serverFor(quick);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return nullptr;
    }
}

// Arguments: Quick Virtual (0/1), commands written at once.
void PipelinedReadId(benchmark::State& state) {
    const bool quick = state.range(0) != 0;
    const int batch = int(state.range(1));
    VirtualServer* server = serverOrSkip(state, quick);
    if (!server) return;
    QByteArray request;
    for (int i = 0; i < batch; ++i)
        request += "READ ID\r\n";

    const double cpuBefore = server->cpuMicroseconds();
    for (auto _ : state) {
        server->client.write(request);
        if (!server->readReplies("VIRTUAL\r\n", batch)) {
            state.SkipWithError("the server did not answer every command in time");
            return;
        }
    }
    const double commands = double(state.iterations()) * batch;
    reportServerCpu(state, cpuBefore, server->cpuMicroseconds(), commands);
    state.SetItemsProcessed(qint64(commands));
}
BENCHMARK(PipelinedReadId)
    ->ArgNames({"quick", "batch"})
    ->Args({1, 1000})
    ->Args({0, 30})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Arguments: Quick Virtual (0/1), last mass of "ASCAN 1 <last> 0.5".
void AscanPoints(benchmark::State& state) {
    const bool quick = state.range(0) != 0;
    const int last = int(state.range(1));
    VirtualServer* server = serverOrSkip(state, quick);
    if (!server) return;
    const QByteArray request = QStringLiteral("ASCAN 1 %1 0.5\r\n").arg(last).toUtf8();
    const qint64 points = qint64(last - 1) * 2 + 1;

    const double cpuBefore = server->cpuMicroseconds();
    for (auto _ : state) {
        server->client.write(request);
        // "OK, starting scan", one line per point, "Finished".
        if (!server->readReplies("\r\n", points + 2)) {
            state.SkipWithError("the scan did not finish in time");
            return;
        }
    }
    const double total = double(state.iterations()) * double(points);
    reportServerCpu(state, cpuBefore, server->cpuMicroseconds(), total);
    state.SetItemsProcessed(qint64(total));
}
BENCHMARK(AscanPoints)
    ->ArgNames({"quick", "last"})
    ->Args({1, 500})
    ->Args({0, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { servers().clear(); });
}
