// Pipelined client input to the real tarnserver binary: one client writes N "READ ID" lines at
// once to a virtual instrument with Quick Virtual on and reads until every reply has come. The
// rate should not fall as N grows (the input is cut in linear time), and the server's memory
// should not grow with N (the client is held back by TCP once 1,000 commands are queued).
#include "BenchSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>
#include <stdexcept>

namespace {
// Nothing may wait longer than this for the server: the benchmark must end by itself.
constexpr int kReplyBoundMs = 300000;

// A fresh server for each run, so that its peak memory belongs to that run alone.
class Server {
public:
    Server() {
        port = freePort();
        QFile config(data.filePath(QStringLiteral("TarnServerConfig.xml")));
        if (!config.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the configuration");
        config.write(QStringLiteral(
                         "<TARN_Server_settings><settings><servers><Server><Name>Virtual</Name>"
                         "<IP_Port>%1</IP_Port><ConnectionType>2</ConnectionType>"
                         "<debug_settings><RememberAllDebugSettings>true</RememberAllDebugSettings>"
                         "<QuickVirtual>true</QuickVirtual><Version>1</Version></debug_settings>"
                         "</Server></servers></settings></TARN_Server_settings>")
                         .arg(port)
                         .toUtf8());
        config.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instanceFolder.path());
        process.setProcessEnvironment(environment);
        // A file, not a pipe: no event loop here drains a pipe, and a full one stalls the server.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(data.filePath(QStringLiteral("server.out")));
        process.start(QStringLiteral(TARN_SERVER_BINARY),
                      {QStringLiteral("--headless"), QStringLiteral("--data-dir"), data.path()});
        if (!process.waitForStarted(5000)) throw std::runtime_error("tarnserver did not start");
        QFile output(data.filePath(QStringLiteral("server.out")));
        const QDeadlineTimer deadline(10000);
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
    ~Server() {
        client.abort();
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    qint64 kb(const QByteArray& field) const { return statusKb(process.processId(), field); }

    // Writes the lines and reads until as many line ends came back; false on timeout.
    bool exchange(const QByteArray& lines, qint64 replies) {
        client.write(lines);
        const QDeadlineTimer deadline(kReplyBoundMs);
        qint64 seen = 0;
        while (seen < replies) {
            if (client.bytesAvailable() == 0 &&
                !client.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                return false;
            seen += client.readAll().count('\n');
        }
        return true;
    }

private:
    QTemporaryDir data;
    QTemporaryDir instanceFolder;
    QProcess process;
    QTcpSocket client;
    quint16 port = 0;
};

// Argument: lines written at once.
void PipelinedLines(benchmark::State& state) {
    const int count = int(state.range(0));
    QByteArray lines;
    lines.reserve(count * 9);
    for (int i = 0; i < count; ++i)
        lines += "READ ID\r\n";
    double growthKb = 0;
    double peakKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Server> server;
        try {
            server = std::make_unique<Server>();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        const qint64 atStart = server->kb("VmRSS");
        state.ResumeTiming();
        if (!server->exchange(lines, count)) {
            state.SkipWithError("the server did not answer every line in time");
            return;
        }
        state.PauseTiming();
        const qint64 peak = server->kb("VmHWM");
        peakKb = std::max(peakKb, double(peak));
        growthKb = std::max(growthKb, double(peak - atStart));
        server.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["peak_rss_MiB"] = benchmark::Counter(peakKb / 1024);
    state.counters["rss_growth_MiB"] = benchmark::Counter(growthKb / 1024);
}
BENCHMARK(PipelinedLines)
    ->ArgName("lines")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv);
}
