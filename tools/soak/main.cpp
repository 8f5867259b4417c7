// tarn-soak: runs the real tarnserver for a long while against several instruments at once and
// checks what an unattended server must keep true. Two runs, each on a server of its own:
//   soak:  framed clients on four instruments, two of them on tarn-headsim with faults injected
//          at a set rate; every command must get exactly one reply, the instruments without
//          faults must not wait on the faulty ones, memory and open files must stay flat;
//   storm: thousands of clients connect, send part of a line and vanish while one primary
//          client keeps being served.
// Only 127.0.0.1 is used; every wait is bounded, and the program ends by itself.
#include "Clients.h"
#include "ProcessProbe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// One stream on standard output, shared by every report line and check result.
QTextStream out(stdout);

// Defaults here match those given to the parser; parseOptions overwrites every number from the
// command line.
struct Options {
    QString server;
    QString headsim;
    int durationS = 600;
    int faultIntervalMs = 1500;
    int stormClients = 5000;
    int stormConcurrency = 200;
    int stormRounds = 3;
    int stormKiBPerClient = 4;
    int maxCleanWaitMs = 2000;
    int rssSlackMiB = 8;
    int fdSlack = 4;
    int commandGapMs = 5;
    bool soak = true;
    bool storm = true;
};

// One server entry in the generated config; port is where the soak clients reach the server,
// comPort is used only for type 0 and headPort only for type 1.
struct Instrument {
    QString name;
    quint16 port = 0;
    int connectionType = 2; // 0 serial, 1 TCP, 2 virtual
    QString comPort;
    quint16 headPort = 0;
    bool faulty = false;
};

// Runs the Qt event loop so the clients' sockets and the timers make progress; done is tested
// before each wait, and each wait lasts at most 50 ms, so the loop ends soon after done turns
// true.
void pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// With a condition that is never true, this runs the loop for the whole time.
void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

// The two branches add the link details each type needs: type 0 gets the pty path, type 1 the
// head's loopback port, and type 2 neither.
QByteArray configFor(const QList<Instrument>& instruments) {
    QString servers;
    for (const Instrument& instrument : instruments) {
        servers += QStringLiteral("<Server><Name>%1</Name><IP_Port>%2</IP_Port>"
                                  "<ConnectionType>%3</ConnectionType><Version>1</Version>"
                                  "<BaudRate>38400</BaudRate><DefaultRetries>3</DefaultRetries>")
                       .arg(instrument.name)
                       .arg(instrument.port)
                       .arg(instrument.connectionType);
        if (instrument.connectionType == 0)
            servers += QStringLiteral("<COM_Port>%1</COM_Port>").arg(instrument.comPort);
        if (instrument.connectionType == 1)
            servers += QStringLiteral("<InstrumentHost>127.0.0.1</InstrumentHost>"
                                      "<InstrumentPort>%1</InstrumentPort>")
                           .arg(instrument.headPort);
        servers += QStringLiteral("</Server>");
    }
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TARN_Server_settings>"
                          "<settings><servers>%1</servers><main><AutoPurgeLogFiles>false"
                          "</AutoPurgeLogFiles></main></settings></TARN_Server_settings>\r\n")
        .arg(servers)
        .toUtf8();
}

// 1536 KiB gives "1.5 MiB".
QString mib(qint64 kib) {
    return QString::number(double(kib) / 1024.0, 'f', 1) + " MiB";
}
// 2500000 ns gives "2.5 ms".
QString ms(qint64 ns) {
    return QString::number(double(ns) / 1e6, 'f', 1) + " ms";
}

// Collects failed checks; the exit code is 1 when there is one.
class Verdict {
public:
    void check(bool ok, const QString& what) {
        out << (ok ? "  ok    " : "  FAIL  ") << what << Qt::endl;
        if (!ok) ++failures;
    }
    int failures = 0;
};

// Starts the server on a fresh data folder with these instruments.
std::unique_ptr<ServerUnderTest> startServer(const Options& options, QTemporaryDir& folder,
                                             const QList<Instrument>& instruments) {
    // To read the instrument logs after a failed run.
    if (qEnvironmentVariableIsSet("TARN_SOAK_KEEP")) {
        // The folder then outlives this run so the instrument logs can be read after it.
        folder.setAutoRemove(false);
        out << "data folder kept: " << folder.path() << Qt::endl;
    }
    const QString data = folder.filePath(QStringLiteral("data"));
    const QString instance = folder.filePath(QStringLiteral("instance"));
    QDir().mkpath(data);
    QDir().mkpath(instance);
    // The server is started with --data-dir on this folder and reads this file from there.
    QFile config(data + QStringLiteral("/TarnServerConfig.xml"));
    if (!config.open(QIODevice::WriteOnly)) return nullptr;
    config.write(configFor(instruments));
    config.close();
    auto server = std::make_unique<ServerUnderTest>(options.server, data, instance);
    // Up to 20 s for one listening line per instrument.
    if (!server->start(int(instruments.size()), 20000)) {
        out << "server did not start:\n" << server->output() << Qt::endl;
        return nullptr;
    }
    return server;
}

void printClient(const FramedClient& client) {
    // QString::arg fills the lowest-numbered placeholder left, so %7 gets the last argument,
    // restarts, though it is written earlier; -12 pads the name left-aligned to 12 characters.
    out << QStringLiteral("  %1: %2 commands, %3 replies (%4 errors), %7 restarts, worst %5, "
                          "mean %6")
               .arg(client.name, -12)
               .arg(client.commands)
               .arg(client.replies)
               .arg(client.errorReplies)
               .arg(ms(client.worstNs))
               .arg(ms(client.replies ? client.totalNs / client.replies : 0))
               .arg(client.restarts)
        << Qt::endl;
    // Each distinct error text is printed with how often it came.
    for (auto it = client.errorTexts.cbegin(); it != client.errorTexts.cend(); ++it)
        out << "      " << it.value() << " x " << it.key() << Qt::endl;
}

// resets: how many times the head was told to reset, each of which may restart the instrument.
void checkEveryCommandAnswered(Verdict& verdict, const FramedClient& client, int resets = 0) {
    // Commands cut by a restart count as neither answered nor lost, e.g. 100 sent, 97 replies and
    // 3 cut passes; restarts may not exceed the resets told to that client's head.
    verdict.check(client.commands == client.replies + client.cutByRestart &&
                      client.duplicates == 0 && client.strangers == 0 && !client.lostConnection &&
                      client.restarts <= resets,
                  QStringLiteral("%1: every command got exactly one reply (%2 sent, %3 replies, "
                                 "%4 cut by %5 restarts after %6 head resets, %7 second replies, "
                                 "%8 unknown ids%9)")
                      .arg(client.name)
                      .arg(client.commands)
                      .arg(client.replies)
                      .arg(client.cutByRestart)
                      .arg(client.restarts)
                      .arg(resets)
                      .arg(client.duplicates)
                      .arg(client.strangers)
                      .arg(client.lostConnection ? ", connection lost" : ""));
}

void checkFlat(Verdict& verdict, const Options& options, const ProcessSample& before,
               const ProcessSample& after) {
    // With the default 8 MiB, RSS may grow by at most 8192 KiB between the two samples.
    verdict.check(after.rssKiB <= before.rssKiB + options.rssSlackMiB * 1024,
                  QStringLiteral("memory flat: RSS %1 -> %2 (allowed growth %3 MiB)")
                      .arg(mib(before.rssKiB), mib(after.rssKiB))
                      .arg(options.rssSlackMiB));
    verdict.check(after.openFiles <= before.openFiles + options.fdSlack,
                  QStringLiteral("open files flat: %1 -> %2 (allowed growth %3)")
                      .arg(before.openFiles)
                      .arg(after.openFiles)
                      .arg(options.fdSlack));
}

// Returns 1 only when setup fails; failed checks go into the verdict and it still returns 0.
int runSoak(const Options& options, Verdict& verdict) {
    out << "== soak: " << options.durationS << " s, a fault every " << options.faultIntervalMs
        << " ms" << Qt::endl;
    QTemporaryDir folder;
    // Two heads get faults and one stays clean, to show a clean instrument isn't held up by the
    // others.
    HeadSim faultyPty(options.headsim), faultyTcp(options.headsim), cleanPty(options.headsim);
    const QString ptyA = faultyPty.start({});
    const QString tcpB = faultyTcp.start({QStringLiteral("--tcp"), QStringLiteral("0")});
    const QString ptyC = cleanPty.start({});
    // The instrument list below depends on these prefixes: mid(8) strips "device: " to leave the
    // pty path, and the text after the last ':' is the TCP port.
    if (!ptyA.startsWith("device: ") || !tcpB.startsWith("tcp: ") || !ptyC.startsWith("device: ")) {
        out << "tarn-headsim did not start: " << ptyA << " / " << tcpB << " / " << ptyC << Qt::endl;
        return 1;
    }
    // "close" drops a TCP link; a pty has no connection to close, so one faulty head is on TCP.
    QList<Instrument> instruments = {
        {"Faulty pty", freeLoopbackPort(), 0, ptyA.mid(8), 0, true},
        {"Faulty tcp", freeLoopbackPort(), 1, {}, quint16(tcpB.section(':', -1).toUInt()), true},
        {"Clean pty", freeLoopbackPort(), 0, ptyC.mid(8), 0, false},
        {"Virtual", freeLoopbackPort(), 2, {}, 0, false},
    };
    auto server = startServer(options, folder, instruments);
    if (!server) return 1;

    // Each client cycles through these six commands in order.
    const QStringList script = {"READ ID",   "SET MASS 28",  "READ ELECTROMETER",
                                "READ TEMP", "SET MASS 4.5", "READ ELECTROMETER"};
    std::vector<std::unique_ptr<FramedClient>> clients;
    for (const Instrument& instrument : instruments) {
        clients.push_back(std::make_unique<FramedClient>(instrument.name, instrument.port, script,
                                                         options.commandGapMs));
        if (!clients.back()->connectNow(5000)) {
            out << "could not connect to " << instrument.name << Qt::endl;
            return 1;
        }
        clients.back()->startSending();
    }
    QElapsedTimer elapsed;
    elapsed.start();
    // A tenth of the run, held between 5 and 30 s: 600 s gives 30 s, 100 s gives 10 s.
    const int warmUpMs = std::clamp(options.durationS * 100, 5000, 30000);
    pumpFor(warmUpMs);
    // The baseline is taken after warm-up so the memory the server needs at startup isn't counted
    // as growth.
    const ProcessSample start = sampleProcess(server->pid());
    for (auto& client : clients)
        client->worstNs = 0; // the first connection to a head is slow
    out << "after warm-up: RSS " << mib(start.rssKiB) << ", " << start.openFiles << " open files"
        << Qt::endl;

    const QStringList faults = {"drop 1",  "corrupt 1", "nak 1", "reset", "drop 3",
                                "noise 1", "corrupt 2", "nak 3", "close"};
    int injected = 0;
    int resets[2] = {0, 0};
    QTimer faultTimer;
    QObject::connect(&faultTimer, &QTimer::timeout, [&] {
        // Each fault goes first to the pty head, then to the TCP head: injected 0 sends "drop 1"
        // to the pty, 1 sends "drop 1" to TCP, 2 sends "corrupt 1" to the pty.
        const QString fault = faults.at((injected / 2) % faults.size());
        HeadSim& head = injected % 2 == 0 ? faultyPty : faultyTcp;
        // resets[0] belongs to the pty head and resets[1] to the TCP head, matching the first two
        // clients.
        if (fault == "reset") ++resets[injected % 2];
        // The pty head has no connection to close; it gets another drop instead.
        head.control(fault == "close" && &head == &faultyPty ? QStringLiteral("drop 2") : fault);
        ++injected;
    });
    faultTimer.start(options.faultIntervalMs);
    QTimer drain; // the server's standard output is kept short in memory
    // Each call reads the server's output and trims the kept tail.
    QObject::connect(&drain, &QTimer::timeout, [&] { server->output(); });
    drain.start(1000);
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        const ProcessSample now = sampleProcess(server->pid());
        qint64 served = 0;
        for (auto& client : clients)
            served += client->replies;
        out << "  " << elapsed.elapsed() / 1000 << " s: " << served << " replies, " << injected
            << " faults, RSS " << mib(now.rssKiB) << ", " << now.openFiles << " open files"
            << Qt::endl;
    });
    // A tenth of the run, but at least 10 s: 600 s reports every 60 s, 50 s every 10 s.
    progress.start(std::max(10, options.durationS / 10) * 1000);
    // Ends early if the server dies; the extra second keeps the bound from cutting the run short.
    pumpUntil(
        [&] { return elapsed.elapsed() >= qint64(options.durationS) * 1000 || !server->running(); },
        options.durationS * 1000 + 1000);
    // Faults stop before the drain so the commands still in flight can finish.
    faultTimer.stop();
    progress.stop();
    for (auto& client : clients)
        client->stopSending();
    // A command in flight on a faulty head may still go through its retries.
    pumpUntil(
        [&] {
            // Waits until every client has no command in flight, or 60 s.
            return std::all_of(clients.begin(), clients.end(),
                               [](const auto& c) { return c->idle(); });
        },
        60000);
    // Sampled after the clients went idle, so buffers for commands in flight don't show as growth.
    const ProcessSample end = sampleProcess(server->pid());
    // Each control line gets one answer line, so the "ok" answers are compared with the faults
    // sent.
    const int acknowledged = faultyPty.answered("ok") + faultyTcp.answered("ok");

    qint64 commands = 0, replies = 0, cut = 0;
    for (auto& client : clients) {
        commands += client->commands;
        replies += client->replies;
        cut += client->cutByRestart;
    }
    out << "commands served: " << replies << " of " << commands << " in "
        << elapsed.elapsed() / 1000 << " s" << Qt::endl;
    out << "faults injected: " << injected << " (" << acknowledged << " taken by the heads)"
        << Qt::endl;
    out << "replies per command: "
        << QString::number(commands ? double(replies) / double(commands) : 0, 'f', 4) << " (" << cut
        << " commands were in flight when a head reset closed their client)" << Qt::endl;
    out << "RSS at start " << mib(start.rssKiB) << ", at end " << mib(end.rssKiB) << "; open files "
        << start.openFiles << " -> " << end.openFiles << Qt::endl;
    for (auto& client : clients)
        printClient(*client);

    verdict.check(server->running(), "server still running");
    // The faulty heads are the first two clients, in the order of resets[].
    for (size_t i = 0; i < clients.size(); ++i)
        checkEveryCommandAnswered(verdict, *clients.at(i), i < 2 ? resets[i] : 0);
    // Clients were created in instrument order, so index i names the same instrument in both
    // lists.
    for (size_t i = 0; i < clients.size(); ++i) {
        if (instruments.at(int(i)).faulty) continue;
        const FramedClient& client = *clients.at(i);
        // The default 2000 ms allows 2000000000 ns.
        verdict.check(client.worstNs <= qint64(options.maxCleanWaitMs) * 1000000 &&
                          client.errorReplies == 0,
                      QStringLiteral("%1 never waited on the faulty heads: worst reply %2 "
                                     "(allowed %3 ms), %4 errors")
                          .arg(client.name, ms(client.worstNs))
                          .arg(options.maxCleanWaitMs)
                          .arg(client.errorReplies));
    }
    // A run shorter than one fault interval injects nothing and fails this check.
    verdict.check(injected > 0 && acknowledged == injected,
                  QStringLiteral("every fault was taken by its head (%1 of %2)")
                      .arg(acknowledged)
                      .arg(injected));
    checkFlat(verdict, options, start, end);
    // stop gives -1 when the server had to be killed or crashed, which fails the check below.
    const int exitCode = server->stop(30000);
    verdict.check(exitCode == 0,
                  QStringLiteral("SIGTERM ended the server with code %1").arg(exitCode));
    // Failed checks are counted in the verdict, not in this return value.
    return 0;
}

// Three virtual instruments, so the storm tests the server's connection handling and no head or
// link is involved.
int runStorm(const Options& options, Verdict& verdict) {
    out << "== storm: " << options.stormClients << " clients, at most " << options.stormConcurrency
        << " at once" << Qt::endl;
    QTemporaryDir folder;
    QList<Instrument> instruments;
    for (int i = 0; i < 3; ++i)
        instruments.append(
            {QStringLiteral("Virtual %1").arg(i + 1), freeLoopbackPort(), 2, {}, 0, false});
    auto server = startServer(options, folder, instruments);
    if (!server) return 1;

    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&] { server->output(); });
    drain.start(1000);
    // One command repeated with no gap between a reply and the next command.
    FramedClient primary(QStringLiteral("Primary"), instruments.first().port, {"READ ID"});
    if (!primary.connectNow(5000)) return 1;
    primary.startSending();
    // Two seconds of service before the baseline, so the primary's first connection isn't in it.
    pumpFor(2000);
    const ProcessSample before = sampleProcess(server->pid());
    primary.worstNs = 0;

    QList<quint16> ports;
    for (const Instrument& instrument : instruments)
        ports.append(instrument.port);
    // The first storms raise the resident size to a level that the allocator keeps (the heap
    // in use falls back after each storm; the freed pages are not all given back), and each
    // later storm adds less. A leak adds the same for every storm, so the last storm's growth
    // per client is what is bounded.
    QList<ProcessSample> afterRound;
    int stormsDone = 0, connected = 0;
    bool allFinished = true;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int round = 0; round < options.stormRounds && server->running(); ++round) {
        // ConnectionStorm seeds its generator with a fixed value, so every round makes the same
        // random choices.
        ConnectionStorm storm(ports, options.stormClients, options.stormConcurrency);
        storm.start();
        // Bounded at ten minutes per round; a dead server ends the wait at once.
        pumpUntil([&] { return storm.finished() || !server->running(); }, 600000);
        // The server learns of the last vanished clients a moment later.
        pumpFor(2000);
        // One sample per round, after the settling, so the growth of each storm can be told apart.
        afterRound.append(sampleProcess(server->pid()));
        stormsDone += storm.done;
        connected += storm.connected;
        allFinished = allFinished && storm.finished();
        out << "  storm " << round + 1 << ": " << storm.done << " clients (" << storm.connected
            << " connected), RSS " << mib(afterRound.last().rssKiB) << ", "
            << afterRound.last().openFiles << " open files, primary worst reply so far "
            << ms(primary.worstNs) << Qt::endl;
    }
    // The time includes the two seconds of settling after each round.
    const qint64 stormMs = elapsed.elapsed();
    primary.stopSending();
    pumpUntil([&] { return primary.idle(); }, 30000);
    // With no round run, as with zero rounds or a server that died first, the baseline stands in
    // for the end.
    const ProcessSample after = afterRound.isEmpty() ? before : afterRound.last();

    out << "storm clients: " << stormsDone << " in " << afterRound.size() << " storms ("
        << connected << " connected) in " << stormMs << " ms with the settling" << Qt::endl;
    out << "primary: " << primary.replies << " replies of " << primary.commands
        << " commands, worst reply " << ms(primary.worstNs) << ", mean "
        << ms(primary.replies ? primary.totalNs / primary.replies : 0) << Qt::endl;
    // value(0, before) gives the baseline when no round ran.
    out << "RSS before " << mib(before.rssKiB) << ", after the first storm "
        << mib(afterRound.value(0, before).rssKiB) << ", after the last " << mib(after.rssKiB)
        << "; open files " << before.openFiles << " -> " << after.openFiles << Qt::endl;

    verdict.check(server->running(), "server still running");
    verdict.check(allFinished, "every storm client came and went");
    checkEveryCommandAnswered(verdict, primary);
    // Growth is measured across the last storm only: from the sample after the second-to-last
    // round, or from the baseline when there was one round.
    const ProcessSample lastBefore =
        afterRound.size() >= 2 ? afterRound.at(afterRound.size() - 2) : before;
    const qint64 grownKiB = after.rssKiB - lastBefore.rssKiB;
    // With the defaults 4 KiB × 5000 clients allows 20000 KiB; the figure printed is in bytes, and
    // zero clients prints 0.
    verdict.check(grownKiB <= qint64(options.stormKiBPerClient) * options.stormClients,
                  QStringLiteral("memory flat: the last storm took RSS from %1 to %2, %3 bytes "
                                 "per client (allowed %4 KiB)")
                      .arg(mib(lastBefore.rssKiB), mib(after.rssKiB))
                      .arg(options.stormClients ? grownKiB * 1024 / options.stormClients : 0)
                      .arg(options.stormKiBPerClient));
    verdict.check(after.openFiles <= lastBefore.openFiles + options.fdSlack,
                  QStringLiteral("open files flat: %1 -> %2 (allowed growth %3)")
                      .arg(lastBefore.openFiles)
                      .arg(after.openFiles)
                      .arg(options.fdSlack));
    // Stricter than the slack check above: after all the storms there may be no more open files
    // than before them.
    verdict.check(after.openFiles <= before.openFiles,
                  QStringLiteral("no connection left open: %1 open files before the storms, %2 "
                                 "after")
                      .arg(before.openFiles)
                      .arg(after.openFiles));
    const int exitCode = server->stop(30000);
    verdict.check(exitCode == 0,
                  QStringLiteral("SIGTERM ended the server with code %1").arg(exitCode));
    return 0;
}

// A binary beside this program wins over the path built in.
QString besideMe(const QString& name, const char* built) {
    const QString beside = QCoreApplication::applicationDirPath() + '/' + name;
    return QFile::exists(beside) ? beside : QString::fromLocal8Bit(built);
}

// process exits the program on --help or an unknown option; false means a value was bad.
bool parseOptions(const QStringList& arguments, Options& options) {
    QCommandLineParser parser;
    parser.setApplicationDescription("Soak and connection-storm runs against the real tarnserver.");
    parser.addHelpOption();
    parser.addOptions({
        {"only", "Run only \"soak\" or \"storm\".", "RUN"},
        {"duration", "Length of the soak in seconds (default 600).", "S", "600"},
        {"fault-interval-ms", "Time between two injected faults (default 1500).", "MS", "1500"},
        {"storm-clients", "Clients of the storm (default 5000).", "N", "5000"},
        {"storm-rounds", "Storms one after the other (default 3).", "N", "3"},
        {"storm-kib-per-client", "Memory growth allowed per client of the last storm (default 4).",
         "KIB", "4"},
        {"storm-concurrency", "Storm clients open at once (default 200).", "N", "200"},
        {"max-clean-wait-ms", "Longest reply an instrument without faults may take (default 2000).",
         "MS", "2000"},
        {"rss-slack-mib", "Memory growth allowed from start to end (default 8).", "MIB", "8"},
        {"command-gap-ms",
         "Pause of each soak client between a reply and its next command "
         "(default 5).",
         "MS", "5"},
        {"fd-slack", "Growth of open files allowed from start to end (default 4).", "N", "4"},
        {"server", "The tarnserver to run (default: beside this program).", "PATH"},
        {"headsim", "The tarn-headsim to run (default: beside this program).", "PATH"},
    });
    parser.process(arguments);
    // A value that is not a number, or is negative, is refused; options left unset still parse
    // because each has a default value.
    const auto number = [&](const char* name, int& value) {
        bool ok = false;
        value = parser.value(name).toInt(&ok);
        if (!ok || value < 0) out << "--" << name << " needs a number" << Qt::endl;
        return ok && value >= 0;
    };
    // The first bad value stops parsing, so only that one is reported.
    if (!number("duration", options.durationS) ||
        !number("fault-interval-ms", options.faultIntervalMs) ||
        !number("storm-clients", options.stormClients) ||
        !number("storm-concurrency", options.stormConcurrency) ||
        !number("storm-rounds", options.stormRounds) ||
        !number("storm-kib-per-client", options.stormKiBPerClient) ||
        !number("max-clean-wait-ms", options.maxCleanWaitMs) ||
        !number("rss-slack-mib", options.rssSlackMiB) || !number("fd-slack", options.fdSlack) ||
        !number("command-gap-ms", options.commandGapMs))
        return false;
    // The fault timer needs at least 10 ms and the storm at least one client open at a time.
    options.faultIntervalMs = std::max(options.faultIntervalMs, 10);
    options.stormConcurrency = std::max(options.stormConcurrency, 1);
    options.server = parser.isSet("server") ? parser.value("server")
                                            : besideMe("tarnserver", TARN_SERVER_BINARY);
    options.headsim = parser.isSet("headsim") ? parser.value("headsim")
                                              : besideMe("tarn-headsim", TARN_HEADSIM_BINARY);
    if (parser.isSet("only")) {
        // Either flag turns false here, so --only runs just the named run.
        options.soak = parser.value("only") == "soak";
        options.storm = parser.value("only") == "storm";
        if (!options.soak && !options.storm) {
            out << "--only takes soak or storm" << Qt::endl;
            return false;
        }
    }
    return true;
}

} // namespace

// Exit code 2 for bad options, 1 for a setup failure or a failed check, 0 when every check passed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tarn-soak");
    Options options;
    if (!parseOptions(app.arguments(), options)) return 2;
    Verdict verdict;
    // The soak runs before the storm, and a setup failure in the soak skips the storm.
    if (options.soak && runSoak(options, verdict) != 0) return 1;
    if (options.storm && runStorm(options, verdict) != 0) return 1;
    // The count is printed only when there are failures.
    out << (verdict.failures == 0 ? "all checks passed" : "CHECKS FAILED: ")
        << (verdict.failures ? QString::number(verdict.failures) : QString()) << Qt::endl;
    return verdict.failures == 0 ? 0 : 1;
}
