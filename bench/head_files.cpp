// Files written to and read from the head's file system through the server's own queue, against
// the software head in this process on a pty, beside what a 38400-baud line allows for the same
// exchanges.
#include "BenchSupport.h"

#include "base/Folders.h"
#include "commands/TarnCommands.h"
#include "headfs/StoredForm.h"
#include "headsim/SoftwareHead.h"
#include "headsim/SoftwareHeadFaults.h"
#include "headsim/SoftwareHeadPty.h"
#include "headsim/SoftwareHeadSession.h"
#include "link/Framing.h"
#include "server/TformServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <functional>
#include <memory>

namespace {
// A whole file at the line's pace takes longer than the other benchmarks' waits.
constexpr int kTransferBoundMs = 120000;

// Letters hardly compress, so the stored size follows the text's length.
QString letters(int count) {
    QRandomGenerator random(17);
    QString text;
    for (int i = 0; i < count; ++i)
        text += QChar('a' + int(random.bounded(26)));
    return text;
}

// One instrument connected to a software head on a pty; the bytes of every frame both ways are
// counted as a line would carry them.
class FileRig {
public:
    explicit FileRig(int baud) {
        Folders::init(QCoreApplication::applicationDirPath(), data.path());
        server = std::make_unique<TformServer>();
        server->settings.IP_Port = freePort();
        pty = std::make_unique<SoftwareHeadPty>(head, faults);
        if (!pty->isOpen()) {
            error = "no pty";
            return;
        }
        pty->session().setBaud(baud);
        QObject::connect(&pty->session(), &SoftwareHeadSession::requestHandled,
                         [this](const QByteArray& request, const QByteArray& reply) {
                             ++exchanges;
                             wireBytes += Framing::encode(request).size() +
                                          (reply.isEmpty() ? 0 : Framing::encode(reply).size());
                         });
        server->settings.ConnectionType = 0;
        server->settings.COM_Port = pty->devicePath();
        if (!server->connectInstrument(true) || !waitIdle() || !server->isConnected())
            error = "the instrument did not connect to the software head";
    }
    bool waitIdle() {
        return pumpUntil(
            [this] { return !server->isBusy() && server->commandQueue().count() == 0; },
            kTransferBoundMs);
    }
    bool run(const QString& command) {
        server->commandQueue().addInternal(command);
        server->executeQueue();
        return waitIdle();
    }

    QTemporaryDir data;
    SoftwareHead head;
    SoftwareHeadFaults faults;
    std::unique_ptr<SoftwareHeadPty> pty;
    std::unique_ptr<TformServer> server;
    qint64 exchanges = 0;
    qint64 wireBytes = 0;
    std::string error;
};

// state.range(0): 0 write, 1 read; range(1): characters of the file; range(2): baud, 0 unpaced.
void FileTransfer(benchmark::State& state) {
    const bool reading = state.range(0) == 1;
    const QString content = letters(int(state.range(1)));
    FileRig rig(int(state.range(2)));
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    const QString write = QStringLiteral("SET FILE bench.txt ") + content;
    // The FAT is loaded (and for reading, the file written) before the timing starts.
    if (!rig.run(write) || !rig.run(QStringLiteral("READ DIR"))) {
        state.SkipWithError("the file could not be written");
        return;
    }
    const double stored = double(StoredForm::compress(content).size());
    qint64 exchanges = 0;
    qint64 wireBytes = 0;
    QElapsedTimer wall;
    qint64 wallNs = 0;
    for (auto _ : state) {
        const qint64 exchangesBefore = rig.exchanges;
        const qint64 wireBefore = rig.wireBytes;
        wall.restart();
        const bool done = rig.run(reading ? QStringLiteral("READ FILE bench.txt") : write);
        wallNs += wall.nsecsElapsed();
        if (!done) {
            state.SkipWithError("the transfer did not finish in time");
            return;
        }
        exchanges += rig.exchanges - exchangesBefore;
        wireBytes += rig.wireBytes - wireBefore;
    }
    const double runs = double(state.iterations());
    const double wireSeconds = double(wireBytes) * kBitsPerByte / kBaud;
    state.SetBytesProcessed(qint64(stored * runs));
    state.counters["stored_bytes"] = stored;
    state.counters["exchanges_per_file"] = double(exchanges) / runs;
    state.counters["wall_bytes_per_second"] = stored * runs / (double(wallNs) / 1e9);
    state.counters["wire_bytes_per_second"] = stored * runs / wireSeconds;
}

BENCHMARK(FileTransfer)
    ->ArgNames({"read", "chars", "baud"})
    ->Args({0, 4000, 0})
    ->Args({1, 4000, 0})
    ->Args({0, 4000, 38400})
    ->Args({1, 4000, 38400})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv);
}
