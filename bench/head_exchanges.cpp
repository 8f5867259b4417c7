// Head exchanges through the server's own queue against the software head in this process, over
// a pty and over TCP on 127.0.0.1, set against what a 38400-baud line allows for the same frames.
#include "base/Folders.h"
#include "commands/TarnCommands.h"
#include "headsim/SoftwareHead.h"
#include "headsim/SoftwareHeadFaults.h"
#include "headsim/SoftwareHeadPty.h"
#include "headsim/SoftwareHeadServer.h"
#include "headsim/SoftwareHeadSession.h"
#include "link/Framing.h"
#include "server/TformServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace {

constexpr int kIdleBoundMs = 60000;
constexpr double kBitsPerByte = 10; // start, eight data bits, stop
constexpr double kBaud = 38400;

double threadCpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

double wireMicroseconds(double bytes) {
    return bytes * kBitsPerByte / kBaud * 1e6;
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs the event loop until done() holds or the bound passes. The heartbeat wakes a wait that
// would otherwise sleep until the next event.
bool pumpUntil(const std::function<bool()>& done, int boundMs = kIdleBoundMs) {
    QTimer heartbeat;
    heartbeat.start(20);
    QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// What the head side costs per exchange: the session cutting the request out of its frame, the
// head answering and the answer framed, with nothing written anywhere.
double headMicrosecondsPerExchange(const QByteArray& request) {
    SoftwareHead head;
    SoftwareHeadFaults faults;
    qint64 written = 0;
    SoftwareHeadSession session(head, faults, [&](const QByteArray& b) { written += b.size(); });
    const QByteArray frame = Framing::encode(request);
    constexpr int rounds = 20000;
    const double before = threadCpuMicroseconds();
    for (int i = 0; i < rounds; ++i)
        session.receive(frame);
    benchmark::DoNotOptimize(written);
    return (threadCpuMicroseconds() - before) / rounds;
}

enum class Front { Pty = 0, Tcp = 1 };

// One instrument connected (with handshake) to a software head in this process. Every frame the
// head takes and answers is counted, with the bytes both frames need on a line.
class HeadRig {
public:
    explicit HeadRig(Front front) {
        Folders::init(QCoreApplication::applicationDirPath(), data.path());
        server = std::make_unique<TformServer>();
        server->settings.IP_Port = freePort();
        if (front == Front::Pty) {
            pty = std::make_unique<SoftwareHeadPty>(head, faults);
            if (!pty->isOpen()) {
                error = "no pty: " + pty->errorText().toStdString();
                return;
            }
            watch(pty->session());
            server->settings.ConnectionType = 0;
            server->settings.COM_Port = pty->devicePath();
        } else {
            tcp = std::make_unique<SoftwareHeadServer>(head, faults);
            if (!tcp->listen(QHostAddress::LocalHost, 0)) {
                error = "cannot listen: " + tcp->errorText().toStdString();
                return;
            }
            QObject::connect(tcp.get(), &SoftwareHeadServer::sessionStarted,
                             [this](SoftwareHeadSession* session) { watch(*session); });
            server->settings.ConnectionType = 1;
            server->settings.InstrumentHost = QStringLiteral("127.0.0.1");
            server->settings.InstrumentPort = tcp->port();
        }
        if (!server->connectInstrument(true) || !waitIdle() || !server->isConnected())
            error = "the instrument did not connect to the software head";
    }

    bool waitIdle() {
        return pumpUntil(
            [this] { return !server->isBusy() && server->commandQueue().count() == 0; });
    }

    struct Tally {
        qint64 exchanges = 0;
        qint64 wireBytes = 0;
        qint64 failures = 0; // requests left unanswered
        qint64 refusals = 0; // requests answered with NAK
    };

    QTemporaryDir data;
    SoftwareHead head;
    SoftwareHeadFaults faults;
    std::unique_ptr<SoftwareHeadPty> pty;
    std::unique_ptr<SoftwareHeadServer> tcp;
    std::unique_ptr<TformServer> server;
    Tally tally;
    std::string error;

private:
    void watch(SoftwareHeadSession& session) {
        QObject::connect(&session, &SoftwareHeadSession::requestHandled,
                         [this](const QByteArray& request, const QByteArray& reply) {
                             ++tally.exchanges;
                             tally.wireBytes += Framing::encode(request).size();
                             if (reply.isEmpty())
                                 ++tally.failures;
                             else
                                 tally.wireBytes += Framing::encode(reply).size();
                             if (reply.size() > 3 && quint8(reply[3]) == SoftwareHead::Nak)
                                 ++tally.refusals;
                         });
    }
};

void HeadExchanges(benchmark::State& state) {
    const auto front = Front(state.range(0));
    const int batch = int(state.range(1));
    HeadRig rig(front);
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    const HeadRig::Tally start = rig.tally;
    const double cpuBefore = threadCpuMicroseconds();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            rig.server->commandQueue().addInternal(QStringLiteral("READ TEMP"));
        rig.server->executeQueue();
        if (!rig.waitIdle()) {
            state.SkipWithError("the queue did not empty in time");
            return;
        }
    }
    const double cpu = threadCpuMicroseconds() - cpuBefore;
    const double exchanges = double(rig.tally.exchanges - start.exchanges);
    if (exchanges <= 0) {
        state.SkipWithError("no exchange reached the head");
        return;
    }
    const double head = headMicrosecondsPerExchange(QByteArray::fromHex("010061"));
    const double wire = wireMicroseconds(double(rig.tally.wireBytes - start.wireBytes) / exchanges);
    state.SetItemsProcessed(qint64(exchanges));
    state.counters["wire_us_per_exchange"] = wire;
    state.counters["wire_exchanges_per_second"] = 1e6 / wire;
    state.counters["cpu_us_per_exchange"] = cpu / exchanges;
    state.counters["server_us_per_exchange"] = cpu / exchanges - head;
    state.counters["failed"] = double(rig.tally.failures - start.failures);
}
BENCHMARK(HeadExchanges)
    ->ArgNames({"tcp", "batch"})
    ->Args({int(Front::Pty), 200})
    ->Args({int(Front::Tcp), 200})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ASCAN through the server's listener: one client, the points it receives per second. Each point
// costs the head a SET MASS (SetAllDacs with its DAC codes) and a read.
void AscanPoints(benchmark::State& state) {
    const int last = int(state.range(0));
    HeadRig rig(Front::Pty);
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    rig.server->startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(rig.server->settings.IP_Port));
    if (!pumpUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000)) {
        state.SkipWithError("the client could not connect");
        return;
    }
    const QByteArray request = QStringLiteral("ASCAN 1 %1 1\r\n").arg(last).toLatin1();
    const HeadRig::Tally start = rig.tally;
    const double cpuBefore = threadCpuMicroseconds();
    qint64 points = 0;
    for (auto _ : state) {
        client.write(request);
        QByteArray replies;
        bool failed = false;
        // A refused request is retried with pauses and the scan goes on without telling the
        // client, so the figures would time the retries: one refusal ends the benchmark.
        const bool finished = pumpUntil([&] {
            replies += client.readAll();
            failed = rig.tally.refusals > start.refusals;
            return failed || replies.contains("Finished");
        });
        if (!finished || failed) {
            state.SkipWithError(failed ? "the head refused a request of the scan (a SetAllDacs "
                                         "without its eight bytes of DAC codes?)"
                                       : "the scan did not finish in time");
            return;
        }
        // "OK, starting scan", one line per point, "Finished".
        points += replies.count("\r\n") - 2;
    }
    const double cpu = threadCpuMicroseconds() - cpuBefore;
    if (points <= 0) {
        state.SkipWithError("the scan gave no points");
        return;
    }
    const double wire =
        wireMicroseconds(double(rig.tally.wireBytes - start.wireBytes) / double(points));
    state.SetItemsProcessed(points);
    state.counters["exchanges_per_point"] =
        double(rig.tally.exchanges - start.exchanges) / double(points);
    state.counters["wire_us_per_point"] = wire;
    state.counters["wire_points_per_second"] = 1e6 / wire;
    state.counters["cpu_us_per_point"] = cpu / double(points);
    state.counters["failed"] = double(rig.tally.failures - start.failures);
}
BENCHMARK(AscanPoints)->ArgNames({"last"})->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
