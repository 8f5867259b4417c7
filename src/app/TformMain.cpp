/*
 * Runs the server's main object. create seeds and loads the XML configuration into records and
 * instruments, starts discovery, bug reports and the fatal-signal report, then starts a one-second
 * tick. The instruments vector owns each TformServer, while TServerForms lists the instruments
 * that count; load, save, tick and shutdown walk that list. The tick stops when no instrument
 * needs housekeeping, and any status, client, queue or window change wakes it. Shutdown has two
 * stages: shutdown saves and shuts the instruments down, and the next tick finishes pending closes
 * and asks for the close.
 */
#include "app/TformMain.h"

#include "app/TarnApplication.h"
#include "app/TestFault.h"

#include "base/Clock.h"
#include "base/Folders.h"
#include "base/Operator.h"
#include "base/TarnError.h"
#include "engine/ConnectionSequence.h"
#include "formats/DateTimeFormat.h"
#include "formats/TextFormat.h"
#include "log/InstrumentLog.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "shell/AddressMail.h"
#include "shell/BugReporter.h"
#include "shell/DiscoveryRequest.h"
#include "shell/DiscoveryResponder.h"
#include "shell/FatalSignalReport.h"
#include "shell/LogPurge.h"
#include "texts/Messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>

namespace {
// Key under which the instrument list's placement is both restored and stored.
const QString instrumentListPath = QStringLiteral("formMain_lvInstruments");

// Runs one step of the housekeeping so that a failure in one instrument spares the others.
template <class Step> void guarded(TformServer& server, Step step) {
    try {
        step();
    } catch (const TarnError& error) {
        // TarnError is caught before std::exception so that its message() is logged rather than
        // what(); any other exception still escapes to the application's guard.
        server.logError(error.message());
    } catch (const std::exception& error) {
        server.logError(QString::fromLocal8Bit(error.what()));
    }
}
constexpr int kTickMs = 1000;

// A port from the file that no socket can have goes back to its default.
void keepPortInRange(qint32& port, qint32 fallback) {
    // For example, 70000 or -1 goes back to the fallback, while 0 and 65535 are kept.
    if (port < 0 || port > 65535) port = fallback;
}
} // namespace

// serverForms must exist before the responder and reporter receive it; this holds because members
// initialise in declaration order and serverForms is declared before both.
TformMain::TformMain(QObject* parent)
    : QObject(parent)
    , serverForms(std::make_unique<TServerForms>())
    , discovery(std::make_unique<DiscoveryResponder>(*serverForms))
    , reporter(std::make_unique<BugReporter>(*serverForms, bugReportChoices))
    , mail(std::make_unique<AddressMail>()) {
    timer.setInterval(kTickMs);
    connect(&timer, &QTimer::timeout, this, &TformMain::tick);
    connect(discovery.get(), &DiscoveryResponder::logLine, this, &TformMain::notice);
    connect(reporter.get(), &BugReporter::logLine, this, &TformMain::notice);
    connect(mail.get(), &AddressMail::logLine, this, &TformMain::notice);
}

TformMain::~TformMain() {
    // Cleared first because the handler captures this and calls the reporter, which is released
    // next.
    setUnexpectedErrorHandler(nullptr);
    discovery.reset();
    reporter.reset();
    // The list refers to the instruments; let it go before they do.
    serverForms.reset();
}

void TformMain::create() {
    QDir().mkpath(Folders::logFolder());
    configPath = Folders::configFile();
    // Seeding runs before the exists check, so a copy taken from the program folder is loaded at
    // once; with neither file only defaults apply, and configurationLoaded is still emitted.
    seedConfigurationFile();
    if (QFile::exists(configPath)) loadConfiguration();
    startAround();
    emit configurationLoaded();
    tickPhase.start();
    timer.start();
}

// Discovery, bug reports and the report of a fatal signal start with the main object.
void TformMain::startAround() {
    TxmlDocument given;
    for (const auto& [element, value] : networkOverrides)
        given.root().setChildValue(element, value);
    networkSettings.restoreFrom(given.root());
    // The ports are checked after the overrides are applied, so an out-of-range port from the file
    // or the command line falls back to a fresh TNetworkSettings default.
    keepPortInRange(networkSettings.DiscoveryPort, TNetworkSettings().DiscoveryPort);
    keepPortInRange(networkSettings.SMTP_Port, TNetworkSettings().SMTP_Port);

    const QString bind = networkSettings.DiscoveryBindAddress;
    // An empty bind address listens on every IPv4 interface.
    discovery->start(bind.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(bind),
                     networkSettings.DiscoveryPort);

    reporter->bugReportHost = networkSettings.BugReportHost;
    reporter->reportFile = Folders::dataFile(QStringLiteral("TSBugReport.txt"));
    // "Shutdown Program" of the bug report: out at once, nothing saved.
    reporter->shutdownNow = [] { QCoreApplication::exit(1); };
    setUnexpectedErrorHandler(
        [this](const QString& text, const QString& where) { reporter->report(text, where); });
    const BugReport program = BugReport::make({}, {});
    fatalReportProgram = QStringLiteral("Tarn Server %1, process %2, started %3\r\n")
                             .arg(program.field(QStringLiteral("version")))
                             .arg(QCoreApplication::applicationPid())
                             .arg(program.time) +
                         program.fieldsText();
    // Installed before armTestFault, so a provoked SIGSEGV or abort already finds the report in
    // place.
    FatalSignalReport::install(reporter->reportFile, fatalReportProgram);
    armTestFault();
}

void TformMain::refreshFatalReport() {
    BugReport instruments;
    instruments.addInstrumentFields(*serverForms, Clock::current().now());
    FatalSignalReport::setHeader(fatalReportProgram + instruments.fieldsText());
}

void TformMain::mailAddress(const QString& password) {
    mail->send(mailConfig, password, networkSettings.SMTP_Port, Discovery::hostAddress());
}

// The tick keeps the phase it had when it ran all the time.
void TformMain::wakeHousekeeping() {
    if (timer.isActive() || !tickPhase.isValid()) return;
    // Restarts on the old one-second grid. With 2350 ms elapsed, 2350 % 1000 = 350, so the timer
    // fires after 650 ms; tick then sets the interval back to 1000.
    timer.start(int(kTickMs - tickPhase.elapsed() % kTickMs));
}

void TformMain::seedConfigurationFile() {
    const QString seed = Folders::programFile(QStringLiteral("TarnServerConfig.xml"));
    // An existing configuration is never overwritten.
    if (!QFile::exists(configPath) && QFile::exists(seed)) QFile::copy(seed, configPath);
}

TformServer* TformMain::createInstrument() {
    // The instrument is appended to the vector and then to the list, so loadInstrument can undo
    // both with remove and pop_back.
    instruments.push_back(std::make_unique<TformServer>());
    TformServer* server = instruments.back().get();
    connect(&server->instrumentLog(), &InstrumentLog::lineLogged, this,
            [this, server](const QString& line, int kind) {
                emit instrumentLogLine(server, line, kind);
            });
    serverForms->add(server);
    for (auto change :
         {&TformServer::statusChanged, &TformServer::clientsChanged, &TformServer::queueChanged})
        connect(server, change, this, &TformMain::wakeHousekeeping);
    // A showing window is refreshed by the tick.
    connect(server, &TformServer::windowShowingChanged, this, &TformMain::wakeHousekeeping);
    // Searches only the listed instruments, so a removed one is never found; the first serial
    // match wins, and nullptr means there is none.
    server->instrumentWithSerial = [this](const QString& serial) {
        for (int i = 0; i < serverForms->count(); ++i)
            if (serverForms->server(i)->settings.Serial == serial) return serverForms->server(i);
        return static_cast<TformServer*>(nullptr);
    };
    return server;
}

TformServer* TformMain::addInstrument() {
    // The port is chosen before createInstrument puts the new instrument into the list.
    const int port = serverForms->firstFreePort();
    TformServer* server = createInstrument();
    server->settings.IP_Port = port;
    return server;
}

void TformMain::removeInstrument(TformServer* server) {
    // An instrument that is not listed is ignored, so a second Remove does nothing.
    if (!serverForms->contains(server)) return;
    serverForms->remove(server);
    server->shutdownServer();
}

QString TformMain::caption() {
    return formatText(Messages::text("strtc_AppTitle"), {QStringLiteral(TARN_VERSION)});
}

QString TformMain::helpFile() {
    const QString help = Folders::programFile(QStringLiteral("tarnserver.html"));
    return QFile::exists(help) ? help : QString();
}

void TformMain::loadConfiguration() {
    try {
        loadSequence();
    } catch (const std::exception& error) {
        // A TarnError gives its own message; any other std::exception gives its what() text.
        const QString failure = dynamic_cast<const TarnError*>(&error)
                                    ? static_cast<const TarnError&>(error).message()
                                    : QString::fromLocal8Bit(error.what());
        keepCorruptFile(failure);
    }
}

void TformMain::loadSequence() {
    config.loadFromFile(configPath);
    checkSettingsWereRead();
    restoreRecord(*config.getNode(QStringLiteral("settings/mailconfig"), true), mailConfig.fields(),
                  true);
    restoreRecord(*config.root().findChild(QStringLiteral("BugReportSettings"), true),
                  bugReportChoices.fields(), true);
    if (auto placement = restoreListView(
            *config.getNode(QStringLiteral("settings/lvInstruments"), true), instrumentListPath))
        instrumentListPlacement = *placement;
    restoreRecord(*config.getNode(QStringLiteral("settings/main"), true), mainSettings.fields(),
                  true);
    // The main window is requested here, before any instrument is loaded, unless the settings say
    // start in the tray.
    if (!mainSettings.StartInTray) {
        mainWindowVisible = true;
        emit showMainWindowRequested();
    }
    TxmlNode* servers = config.getNode(QStringLiteral("settings/servers"), true);
    // Instruments load in file order; the first one that throws ends the loop, and the error
    // reaches loadConfiguration.
    for (int i = 0; i < servers->count(); ++i)
        loadInstrument(*servers->child(i));
    // Last: a value it cannot read stops the load after the instruments, not before them.
    if (TxmlNode* network = config.getNode(QStringLiteral("settings/network")))
        networkSettings.restoreFrom(*network);
}

// An instrument whose settings could not be read is not kept half-loaded: a save would write
// its defaults over what the file said.
void TformMain::loadInstrument(TxmlNode& node) {
    // Created first so it is listed while it loads; on failure it is unlisted, destroyed as the
    // vector's last element, and the error is rethrown.
    TformServer* server = createInstrument();
    try {
        server->loadInstrumentNode(node);
    } catch (...) {
        serverForms->remove(server);
        instruments.pop_back();
        throw;
    }
}

// The first save would replace a file that gave nothing. A blank one is only kept; any other is
// corrupt, since instruments in it were not read.
void TformMain::checkSettingsWereRead() {
    TxmlNode& root = config.root();
    if (root.name.isEmpty()) {
        QFile file(configPath);
        // A file that is empty or blank within its first maxInputBytes is copied aside, and
        // loading goes on with defaults.
        if (file.open(QIODevice::ReadOnly) &&
            TxmlDocument::isBlankText(file.read(TxmlDocument::maxInputBytes))) {
            keepCopyOfFile();
            return;
        }
        throw TarnError(QStringLiteral("No XML element was found."));
    }
    // A file saved without instruments still holds "settings"; one holding neither section is
    // not a configuration file.
    if (!root.findChild(QStringLiteral("settings")) &&
        !root.findChild(QStringLiteral("BugReportSettings")))
        throw TarnError(
            QStringLiteral("The element \"%1\" holds no server settings.").arg(root.name));
}

QString TformMain::keepCopyOfFile() const {
    // The name is the config path plus ".bad-" and a stamp of the current time; a copy with that
    // name is removed first because QFile::copy does not overwrite.
    const QString copy =
        configPath + QStringLiteral(".bad-") + fileStamp(fromDays(Clock::current().now()));
    QFile::remove(copy);
    return QFile::copy(configPath, copy) ? copy : QString();
}

// A later save rebuilds the instrument list from what was read, so the file as it was is kept.
void TformMain::keepCorruptFile(const QString& failure) {
    const QString copy = keepCopyOfFile();
    QString text =
        QStringLiteral("Server configuration file \"%1\" seems to be corrupt.\r\rError: %2")
            .arg(configPath, failure);
    if (!copy.isEmpty())
        text += QStringLiteral("\r\rThe file as it was is kept as \"%1\".").arg(copy);
    Operator::current().showMessage(text);
}

void TformMain::saveConfiguration() {
    // The root is renamed on every save, so a file read under another root name is written back
    // under this one.
    config.root().name = QStringLiteral("TARN_Server_settings");
    TxmlNode* servers = config.getNode(QStringLiteral("settings/servers"), true);
    TxmlNode* settings = config.getNode(QStringLiteral("settings"), true);
    storeFormPlacement(*settings, mainPlacement, QStringLiteral("formMain"));
    storeListView(*config.getNode(QStringLiteral("settings/lvInstruments"), true),
                  instrumentListPath, instrumentListPlacement);
    storeRecord(*config.getNode(QStringLiteral("settings/main"), true), mainSettings.fields(),
                false);
    // Written in full, so that a cleared mail field does not keep its old value.
    storeRecord(*config.getNode(QStringLiteral("settings/mailconfig"), true), mailConfig.fields(),
                false);
    TxmlNode* bugReport = config.root().findChild(QStringLiteral("BugReportSettings"), true);
    bugReport->clear();
    storeRecord(*bugReport, bugReportChoices.fields(), true);
    // The server nodes are rebuilt from the list, so removed instruments and instruments that
    // failed to load drop out of the file.
    servers->clear();
    for (int i = 0; i < serverForms->count(); ++i)
        serverForms->server(i)->saveInstrumentNode(*servers->addChild(QStringLiteral("Server")));
    // A TarnError thrown while writing goes to the caller; shutdown catches it and still shuts the
    // instruments down.
    config.saveToFile(configPath);
}

void TformMain::shutdown(ShutdownTrigger trigger) {
    if (trigger == ShutdownTrigger::SessionEnd) ConnectionSequence::sessionEnding = true;
    // Every trigger except the button shows the main window, even when a shutdown is already
    // pending.
    if (trigger != ShutdownTrigger::Button) {
        mainWindowVisible = true;
        emit showMainWindowRequested();
    }
    // A repeated request only shows the window; saving and shutting down happen once.
    if (shutdownPending) return;
    try {
        saveConfiguration();
    } catch (const TarnError& error) {
        // The instruments still go down safely; the operator learns why nothing was saved.
        Operator::current().showMessage(error.message());
    }
    for (int i = 0; i < serverForms->count(); ++i)
        serverForms->server(i)->shutdownServer();
    shutdownPending = true;
    emit shutdownStarted();
    // Starts the tick again if it had stopped because every instrument was idle, so stage two
    // runs.
    wakeHousekeeping();
}

void TformMain::tick() {
    const double now = Clock::current().now();
    // A tick still flagged as running after more than a minute counts as stuck. An exception that
    // guarded does not catch leaves the flag set, and this check clears it.
    if (tickRunning && now - tickStart > kMinuteInDays) tickRunning = false;
    if (tickRunning) return;
    tickRunning = true;
    tickStart = now;
    if (!purgeDone) {
        purgeDone = true;
        runLogPurge(Folders::logFolder(), 10, mainSettings.AutoPurgeLogFiles);
    }
    if (shutdownPending) {
        // Stage two stops the timer for good, finishes each pending close, with one failure
        // sparing the rest, and asks for the close.
        timer.stop();
        shutdownPending = false;
        for (int i = 0; i < serverForms->count(); ++i) {
            TformServer* server = serverForms->server(i);
            if (server->isClosePending()) guarded(*server, [server] { server->finishShutdown(); });
        }
        emit closeRequested();
        return;
    }
    // Restores the one-second period after wakeHousekeeping started the timer with a shorter first
    // interval.
    if (timer.interval() != kTickMs) timer.setInterval(kTickMs);
    bool needed = false;
    for (int i = 0; i < serverForms->count(); ++i) {
        TformServer* server = serverForms->server(i);
        guarded(*server, [server] { server->tickSecond(); });
        // Once one instrument needs housekeeping, the rest are not asked, but their tickSecond
        // still runs.
        needed = needed || server->needsHousekeeping();
    }
    refreshFatalReport();
    tickRunning = false;
    // Idle instruments cost nothing: the next change of one of them starts the tick again.
    if (!needed) timer.stop();
}

void TformMain::wake(const QString& argument) {
    mainWindowVisible = true;
    emit woken(argument);
    emit showMainWindowRequested();
}
