// Head exchanges through the server's own queue against the software head in this process, over
// a pty and over TCP on 127.0.0.1, set against what a 38400-baud line allows for the same frames.
#include "BenchSupport.h"

#include "base/Folders.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "headsim/PacedLine.h"
#include "headsim/SoftwareHead.h"
#include "headsim/SoftwareHeadFaults.h"
#include "headsim/SoftwareHeadPty.h"
#include "headsim/SoftwareHeadServer.h"
#include "headsim/SoftwareHeadSession.h"
#include "link/Framing.h"
#include "server/TformServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

double threadCpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

double wireMicroseconds(double bytes) {
    return bytes * kBitsPerByte / kBaud * 1e6;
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

// The p-th share (0..1) of the samples, in microseconds; 0 without samples.
double percentileMicroseconds(std::vector<qint64> samples, double p) {
    if (samples.empty()) return 0;
    const auto at = samples.begin() + qsizetype(p * double(samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return double(*at) / 1000.0;
}

// One instrument connected (with handshake) to a software head in this process. Every frame the
// head takes and answers is counted, with the bytes both frames need on a line.
class HeadRig {
public:
    // baud 0: the head answers as fast as the pty or the socket goes.
    HeadRig(Front front, int baud)
        : baud(baud) {
        Folders::init(QCoreApplication::applicationDirPath(), data.path());
        server = std::make_unique<TformServer>();
        server->settings.IP_Port = freePort();
        if (front == Front::Pty) {
            pty = std::make_unique<SoftwareHeadPty>(head, faults);
            if (!pty->isOpen()) {
                error = "no pty: " + pty->errorText().toStdString();
                return;
            }
            pty->session().setBaud(baud);
            watch(pty->session());
            server->settings.ConnectionType = 0;
            server->settings.COM_Port = pty->devicePath();
        } else {
            tcp = std::make_unique<SoftwareHeadServer>(head, faults);
            tcp->setBaud(baud);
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
    // One exchange as the head took it: when its request had arrived, and the line time of both
    // frames.
    struct Exchange {
        qint64 takenNs;
        int opcode;
        double requestUs;
        double answerUs;
    };

    QTemporaryDir data;
    SoftwareHead head;
    SoftwareHeadFaults faults;
    std::unique_ptr<SoftwareHeadPty> pty;
    std::unique_ptr<SoftwareHeadServer> tcp;
    std::unique_ptr<TformServer> server;
    Tally tally;
    std::vector<Exchange> exchanges;
    std::vector<qint64> turnarounds;    // nanoseconds, only on a paced line
    std::vector<qint64> turnaroundAtNs; // when each of them ended
    std::vector<qint64> answerLags;     // the head's own lag in writing an answer, the same
    std::string error;
    int baud;

private:
    void watch(SoftwareHeadSession& session) {
        if (PacedLine* line = session.pacedLine())
            QObject::connect(line, &PacedLine::turnaround, [this](qint64 ns) {
                turnarounds.push_back(ns);
                turnaroundAtNs.push_back(PacedLine::nowNs());
            });
        if (PacedLine* line = session.pacedLine())
            QObject::connect(line, &PacedLine::answerLag,
                             [this](qint64 ns) { answerLags.push_back(ns); });
        QObject::connect(
            &session, &SoftwareHeadSession::requestHandled,
            [this](const QByteArray& request, const QByteArray& reply) {
                exchanges.push_back(
                    {PacedLine::nowNs(), request.size() > 2 ? quint8(request[2]) : -1,
                     wireMicroseconds(Framing::encode(request).size()),
                     reply.isEmpty() ? 0.0 : wireMicroseconds(Framing::encode(reply).size())});
                ++tally.exchanges;
                tally.wireBytes += Framing::encode(request).size();
                if (reply.isEmpty())
                    ++tally.failures;
                else
                    tally.wireBytes += Framing::encode(reply).size();
                if (reply.size() > 3 && quint8(reply[3]) == SoftwareHead::Nak) ++tally.refusals;
            });
    }
};

// The turnarounds that ended from fromNs on, so that a scan's start does not count.
void reportTurnaround(benchmark::State& state, const HeadRig& rig, qint64 fromNs = 0) {
    std::vector<qint64> samples;
    for (size_t i = 0; i < rig.turnarounds.size(); ++i)
        if (rig.turnaroundAtNs[i] >= fromNs) samples.push_back(rig.turnarounds[i]);
    state.counters["turnaround_p50_us"] = percentileMicroseconds(samples, 0.5);
    state.counters["turnaround_p99_us"] = percentileMicroseconds(samples, 0.99);
    state.counters["head_lag_p50_us"] = percentileMicroseconds(rig.answerLags, 0.5);
}

// The line's busy share of a typical exchange: for each pair of exchanges that follow each other,
// the line time of the answer and the next request over the time between the head taking the
// two requests; the median of those. Unlike the share of the whole wall time, it does not carry
// the few stalls of 10 to 50 ms in which this virtual machine runs nothing at all
// (MachineStalls).
double typicalLineBusyShare(const std::vector<HeadRig::Exchange>& exchanges, size_t from = 0) {
    std::vector<double> shares;
    for (size_t i = from + 1; i < exchanges.size(); ++i) {
        const double periodUs = double(exchanges[i].takenNs - exchanges[i - 1].takenNs) / 1000.0;
        if (periodUs > 0)
            shares.push_back((exchanges[i - 1].answerUs + exchanges[i].requestUs) / periodUs);
    }
    if (shares.empty()) return 0;
    const auto middle = shares.begin() + qsizetype(shares.size() / 2);
    std::nth_element(shares.begin(), middle, shares.end());
    return *middle;
}

void HeadExchanges(benchmark::State& state) {
    const auto front = Front(state.range(0));
    const int batch = int(state.range(1));
    const int baud = int(state.range(2));
    HeadRig rig(front, baud);
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    const HeadRig::Tally start = rig.tally;
    rig.exchanges.clear();
    rig.turnarounds.clear();
    rig.turnaroundAtNs.clear();
    rig.answerLags.clear();
    const double cpuBefore = threadCpuMicroseconds();
    QElapsedTimer wall;
    wall.start();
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
    // On a paced line the process's CPU time is mostly the head keeping its pace.
    if (baud == 0) {
        state.counters["cpu_us_per_exchange"] = cpu / exchanges;
        state.counters["server_us_per_exchange"] = cpu / exchanges - head;
    }
    state.counters["failed"] = double(rig.tally.failures - start.failures);
    if (baud > 0) {
        // The whole batch is queued at once, so every exchange is in the steady state.
        const double wallUs = double(wall.nsecsElapsed()) / 1000.0;
        state.counters["line_busy_share"] = exchanges * wire / wallUs;
        state.counters["line_busy_share_typical"] = typicalLineBusyShare(rig.exchanges);
        reportTurnaround(state, rig);
    }
}
BENCHMARK(HeadExchanges)
    ->ArgNames({"tcp", "batch", "baud"})
    ->Args({int(Front::Pty), 200, 0})
    ->Args({int(Front::Tcp), 200, 0})
    ->Args({int(Front::Pty), 200, 38400})
    ->Args({int(Front::Tcp), 200, 38400})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A scan in two parts: its start (the RF range switch and the settle reads, up to the first
// read-and-set) and its steady state (from the first read-and-set to the last answer).
class ScanPhases {
public:
    void add(const std::vector<HeadRig::Exchange>& exchanges, qint64 sentNs) {
        const auto first = std::find_if(exchanges.begin(), exchanges.end(), [](const auto& e) {
            return e.opcode == HeadOp::ReadSetDacs;
        });
        if (first == exchanges.end()) return;
        const double steadyStartNs = double(first->takenNs) - first->requestUs * 1000.0;
        lastSteadyStartNs = qint64(steadyStartNs);
        typicalShares.push_back(typicalLineBusyShare(exchanges, size_t(first - exchanges.begin())));
        startUs += (steadyStartNs - double(sentNs)) / 1000.0;
        const HeadRig::Exchange& last = exchanges.back();
        steadyWallUs += (double(last.takenNs) + last.answerUs * 1000.0 - steadyStartNs) / 1000.0;
        for (auto e = first; e != exchanges.end(); ++e) {
            steadyWireUs += e->requestUs + e->answerUs;
            steadyPoints += e->opcode == HeadOp::ReadSetDacs ? 1 : 0;
        }
        ++scans;
    }
    void report(benchmark::State& state) const {
        if (scans == 0 || steadyPoints == 0) return;
        state.counters["start_ms"] = startUs / scans / 1000.0;
        state.counters["steady_points_per_second"] = double(steadyPoints) / steadyWallUs * 1e6;
        state.counters["steady_wire_points_per_second"] = double(steadyPoints) / steadyWireUs * 1e6;
        state.counters["line_busy_share"] = steadyWireUs / steadyWallUs;
        std::vector<double> shares = typicalShares;
        std::sort(shares.begin(), shares.end());
        state.counters["line_busy_share_typical"] = shares[shares.size() / 2];
    }
    // When the last scan's steady state began.
    qint64 steadyStartNs() const { return lastSteadyStartNs; }

private:
    double startUs = 0;
    double steadyWallUs = 0;
    double steadyWireUs = 0;
    qint64 steadyPoints = 0;
    int scans = 0;
    qint64 lastSteadyStartNs = 0;
    std::vector<double> typicalShares;
};

// ASCAN through the server's listener: one client, the points it receives per second. Each point
// costs the head a SET MASS (SetAllDacs with its DAC codes) and a read.
void AscanPoints(benchmark::State& state) {
    const int last = int(state.range(0));
    const int baud = int(state.range(1));
    HeadRig rig(Front::Pty, baud);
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
    ScanPhases phases;
    for (auto _ : state) {
        rig.exchanges.clear();
        rig.turnarounds.clear();
        rig.turnaroundAtNs.clear();
        rig.answerLags.clear();
        const qint64 sentNs = PacedLine::nowNs();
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
        phases.add(rig.exchanges, sentNs);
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
    if (baud == 0) state.counters["cpu_us_per_point"] = cpu / double(points);
    state.counters["failed"] = double(rig.tally.failures - start.failures);
    if (baud > 0) {
        phases.report(state);
        // The last scan's turnarounds in its steady state; its start waits on purpose.
        reportTurnaround(state, rig, phases.steadyStartNs());
    }
}
BENCHMARK(AscanPoints)
    ->ArgNames({"last", "baud"})
    ->Args({200, 0})
    ->Args({200, 38400})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What this machine does to a process that only sleeps: 1 ms sleeps, and how much longer each
// took. A virtual machine on shared cores stops now and then for many milliseconds; the paced
// figures above carry those stops in their wall time.
void MachineStalls(benchmark::State& state) {
    std::vector<qint64> oversleeps;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) {
            const qint64 before = PacedLine::nowNs();
            const timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
            oversleeps.push_back(PacedLine::nowNs() - before - 1'000'000);
        }
    }
    state.counters["oversleep_p50_us"] = percentileMicroseconds(oversleeps, 0.5);
    state.counters["oversleep_p99_us"] = percentileMicroseconds(oversleeps, 0.99);
    state.counters["oversleep_max_ms"] = percentileMicroseconds(oversleeps, 1.0) / 1000.0;
    state.counters["stalls_over_5ms"] = double(std::count_if(
        oversleeps.begin(), oversleeps.end(), [](qint64 ns) { return ns > 5'000'000; }));
}
BENCHMARK(MachineStalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv);
}
