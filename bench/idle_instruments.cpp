// What idle virtual instruments cost: the real tarnserver with 1 and with 1,000 of them, its CPU
// share while nobody talks to it, and a client's READ ID round trip beside them.
#include "BenchSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kStartBoundMs = 120000;
constexpr int kReplyBoundMs = 10000;
constexpr int kIdleSeconds = 3;
constexpr int kRoundTrips = 300;

// A server with `count` virtual instruments, paced as shipped; the first one, which the client
// talks to, answers at full speed so that the round trip shows the server and not the pacing.
class ManyInstruments {
public:
    explicit ManyInstruments(int count) {
        QByteArray servers;
        const std::vector<quint16> ports = freePorts(count);
        firstPort = ports.front();
        for (int i = 0; i < count; ++i) {
            const quint16 port = ports[size_t(i)];
            servers += QStringLiteral("<Server><Name>Virtual %1</Name><IP_Port>%2</IP_Port>"
                                      "<ConnectionType>2</ConnectionType><debug_settings>"
                                      "<RememberAllDebugSettings>true</RememberAllDebugSettings>"
                                      "<QuickVirtual>%3</QuickVirtual><Version>1</Version>"
                                      "</debug_settings></Server>")
                           .arg(i)
                           .arg(port)
                           .arg(i == 0 ? "true" : "false")
                           .toUtf8();
        }
        QFile config(data.filePath(QStringLiteral("TarnServerConfig.xml")));
        if (!config.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the configuration");
        config.write("<TARN_Server_settings><settings><servers>" + servers +
                     "</servers></settings></TARN_Server_settings>");
        config.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), instanceFolder.path());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(data.filePath(QStringLiteral("server.out")));
        process.start(QStringLiteral(TARN_SERVER_BINARY),
                      {QStringLiteral("--headless"), QStringLiteral("--data-dir"), data.path()});
        if (!process.waitForStarted(5000)) throw std::runtime_error("tarnserver did not start");
        waitForListeners(count);
    }

    ~ManyInstruments() {
        client.abort();
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The share of one core the server uses over a few seconds without a client, in percent.
    double idleCpuPercent() {
        QThread::msleep(2000); // the start's last work settles
        const double before = processCpuMicroseconds(process.processId());
        QElapsedTimer wall;
        wall.start();
        QThread::sleep(kIdleSeconds);
        const double cpu = processCpuMicroseconds(process.processId()) - before;
        return cpu / double(wall.nsecsElapsed() / 1000) * 100.0;
    }

    // Median READ ID round trip in milliseconds; negative when an answer does not come.
    double medianRoundTripMs() {
        client.connectToHost(QHostAddress::LocalHost, firstPort);
        if (!client.waitForConnected(5000)) return -1;
        std::vector<double> trips;
        for (int i = 0; i < kRoundTrips; ++i) {
            QElapsedTimer trip;
            trip.start();
            client.write("READ ID\r\n");
            QByteArray reply;
            while (!reply.endsWith("\r\n")) {
                if (!client.waitForReadyRead(kReplyBoundMs)) return -1;
                reply += client.readAll();
            }
            trips.push_back(double(trip.nsecsElapsed()) / 1e6);
        }
        std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
        return trips[trips.size() / 2];
    }

private:
    void waitForListeners(int count) {
        QFile output(data.filePath(QStringLiteral("server.out")));
        QDeadlineTimer deadline(kStartBoundMs);
        QByteArray text;
        while (true) {
            if (output.open(QIODevice::ReadOnly)) {
                text = output.readAll();
                if (text.count("Server listening") >= count) return;
                output.close();
            }
            QThread::msleep(100);
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                throw std::runtime_error("tarnserver did not start every listener");
        }
    }

    QTemporaryDir data;
    QTemporaryDir instanceFolder;
    QProcess process;
    quint16 firstPort = 0;
    QTcpSocket client;
};

std::map<int, double>& medians() {
    static std::map<int, double> byCount;
    return byCount;
}

// Argument: the number of virtual instruments. Run 1 before 1,000: the second run reports its
// round trip against the first one's.
void IdleInstruments(benchmark::State& state) {
    const int count = int(state.range(0));
    try {
        ManyInstruments server(count);
        double cpu = 0;
        double median = 0;
        for (auto _ : state) {
            cpu = server.idleCpuPercent();
            median = server.medianRoundTripMs();
        }
        if (median < 0) {
            state.SkipWithError("READ ID was not answered in time");
            return;
        }
        medians()[count] = median;
        state.counters["idle_cpu_percent"] = cpu;
        state.counters["read_id_median_ms"] = median;
        if (medians().count(1) && count != 1)
            state.counters["read_id_vs_one_instrument"] = median / medians()[1];
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(IdleInstruments)
    ->ArgName("instruments")
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv);
}
