/*
 * Runs one configured instrument: it owns its log, noise floors, client sessions, command queue
 * and pipeline, and hands link operations to the pipeline's connection. Loading restores the debug
 * and instrument settings and then starts the client listener. Client commands go into the queue,
 * and executeQueue passes them to the pipeline. The one-second tick checks, in order, the client
 * time-out, idle parking, the emission time-out and temperature polling. A reply reaches a client
 * only while ClientSessions::socketOf still finds its connection.
 */
#include "server/TformServer.h"

#include "base/Clock.h"
#include "commands/TarnCommands.h"
#include "config/XmlDocument.h"
#include "diagnostics/ScriptRunner.h"
#include "diagnostics/TemperatureControl.h"
#include "engine/ConnectionSequence.h"
#include "engine/Pipeline.h"
#include "formats/DateTimeFormat.h"
#include "formats/TextFormat.h"
#include "log/InstrumentLog.h"
#include "measure/NoiseFloors.h"
#include "server/ClientSessions.h"
#include "texts/Messages.h"

#include <QTcpSocket>

// Members are built in declaration order, so floors and queue exist before pump takes references
// to them; scriptRunner and temperature come after the instrument's own log.
TformServer::TformServer(QObject* parent)
    : QObject(parent)
    , logFile(std::make_unique<InstrumentLog>([this] { return settings.DetailedLog; },
                                              [this] { return debug.LogRawCommands; }))
    , floors(std::make_unique<TNoiseFloors>())
    , clients(std::make_unique<ClientSessions>())
    , queue(std::make_unique<TTarnCommands>())
    , pump(std::make_unique<TPipeline>(*this, *queue, *floors))
    , scriptRunner(std::make_unique<TScriptRunner>(static_cast<DiagnosticsHost&>(*this)))
    , temperature(std::make_unique<TTemperatureControl>(static_cast<DiagnosticsHost&>(*this))) {
    // Idle parking counts from the start, not from the beginning of time.
    lastClientActivity = lastManualAction = Clock::current().now();
    wireSessions();
    connect(this, &TformServer::sessionReset, pump.get(), [this] { pump->sessionReset(); });
    connect(this, &TformServer::clientOutputDrained, pump.get(), &TPipeline::clientOutputDrained);
    connect(this, &TformServer::clientsChanged, pump.get(), &TPipeline::clientsChanged);
    // Each SET the queue reports replaces the entry for that name, so the grid keeps only the last
    // parameters and time per name.
    connect(queue.get(), &TTarnCommands::setCommand, this,
            [this](const QString& name, const QString& parameters, double time) {
                latestSet[name] = {parameters, time};
                emit latestSetChanged();
            });
}

TformServer::~TformServer() = default;

void TformServer::log(const QString& text, int kind) {
    logFile->log(text, kind);
}
void TformServer::logError(const QString& text) {
    logFile->logError(text);
    // The script runner is told of every logged error once it exists; before that, only the log
    // file gets it.
    if (scriptRunner) scriptRunner->errorLogged();
}
void TformServer::logDetail(const QString& text) {
    logFile->logDetail(text);
}

// --- configuration -------------------------------------------------------------------------

void TformServer::loadDebugSettings(TxmlNode& server) {
    TDebugSettings stored;
    restoreRecord(*server.findChild(QStringLiteral("Debug_Settings"), true), stored.fields(), true);
    // A record still at version 0 gets noise compensation switched on; saveDebugSettings always
    // writes version 1, so a record it saved is never changed here.
    if (stored.Version == 0) stored.NoiseCompensation = true;
    degasEnabled = stored.DegasEnabled;
    // Without "Remember All Debug Settings" the menu keeps its own defaults.
    if (stored.RememberAllDebugSettings) debug = stored;
    // degasEnabled is read from the record in every case and copied back after the optional full
    // copy. Degas therefore follows the record even when the other ticks keep the menu's defaults.
    debug.DegasEnabled = degasEnabled;
}

void TformServer::loadInstrumentNode(TxmlNode& server) {
    loadDebugSettings(server);
    // Version is cleared first so a value from an earlier load cannot let this node's floors load;
    // only a node restored as version 1 or later loads them.
    settings.Version = 0;
    restoreRecord(server, settings.fields(), true);
    settings.applyLoadDefaults();
    settings.applyControlLimits();
    if (settings.Version >= 1) floors->loadFromServerNode(server);
    storedPlacement = restoreFormPlacement(server, QStringLiteral("form"));
    // Until the window is first shown, saving keeps the stored placement instead of a blank one.
    if (storedPlacement) windowPlacement = *storedPlacement;
    // The retry count, peak table and DAC alignment are in place, and the log is open under the
    // instrument's name, before the listener starts, so clients arrive only after all of this.
    queue->setDefaultRetries(settings.DefaultRetries);
    emit statusChanged();
    if (isVirtual()) pump->virtualHead().loadPeakTable();
    pump->massDac.loadDacAlignment(settings.DACAlignment);
    logFile->openLogFile(settings.Name);
    startServer();
}

void TformServer::saveDebugSettings(TxmlNode& server) {
    TDebugSettings record = debug;
    record.DegasEnabled = degasEnabled;
    record.Version = 1;
    storeRecord(*server.findChild(QStringLiteral("debug_settings"), true), record.fields(), true);
}

void TformServer::saveInstrumentNode(TxmlNode& server) {
    saveDebugSettings(server);
    // Saving always writes version 1, which makes the next load read the floors back.
    settings.Version = 1;
    storeRecord(server, settings.fields(), true);
    server.findChild(QStringLiteral("floors"), true);
    storeFormPlacement(server, windowPlacement, QStringLiteral("form"));
    floors->saveToNode(server);
}

// --- listener ------------------------------------------------------------------------------

bool TformServer::isListening() const {
    return clients->isListening();
}
int TformServer::activeClientCount() const {
    return clients->activeClientCount();
}

void TformServer::startServer() {
    // Ports below 2 mean no listener. Values above 65535 are refused before the quint16 cast,
    // which would otherwise turn 65537 into 1. statusChanged is emitted in every case.
    if (settings.IP_Port >= 2 && !clients->isListening()) {
        log(Messages::text("strtc_ConnectingToPort") + QString::number(settings.IP_Port));
        const QString failure =
            settings.IP_Port > 65535
                ? QStringLiteral("The port %1 is out of range").arg(settings.IP_Port)
                : clients->listen(quint16(settings.IP_Port));
        if (failure.isEmpty()) {
            log(Messages::text("strtc_ServerListening"));
        } else {
            logError(Messages::text("strtc_ServerFailed"));
            logError(failure);
        }
    }
    emit statusChanged();
}

void TformServer::stopServer() {
    // Only a running listener is stopped. Closing drops every client, and the session then goes
    // back to its start.
    if (!clients->isListening()) return;
    log(Messages::text("strtc_ServerStopped"));
    clients->close();
    resetSession();
    emit statusChanged();
}

void TformServer::restartServer() {
    stopServer();
    startServer();
}

// --- link ----------------------------------------------------------------------------------

bool TformServer::connectInstrument(bool handshake) {
    return pump->connection().connectInstrument(handshake);
}

bool TformServer::disconnectInstrument(bool park) {
    return pump->connection().disconnectInstrument(park);
}

bool TformServer::isConnected() const {
    return pump->connection().isConnected();
}

void TformServer::parkHead() {
    pump->connection().parkHead();
}

void TformServer::waitUntilIdle() {
    pump->connection().waitUntilIdle();
}

void TformServer::testRfBoard() {
    noteManualAction();
    pump->connection().testRfBoard();
}

const LinkState& TformServer::linkState() const {
    return pump->linkState();
}

bool TformServer::isBusy() const {
    return pump->linkState().busy;
}

InstrumentHost* TformServer::otherInstrument(const QString& serial) {
    // While instrumentWithSerial is unset, no other instrument is ever found.
    return instrumentWithSerial ? instrumentWithSerial(serial) : nullptr;
}

// A command's client is the connection its line came on, for as long as that connection lives.
bool TformServer::hasClient(const QObject* client) const {
    return ClientSessions::socketOf(client) != nullptr;
}

bool TformServer::isPrimaryClient(const QObject* client) const {
    return isPrimary(ClientSessions::socketOf(client));
}

void TformServer::replyTo(QObject* client, qint32 tag, const QString& text) {
    // A reply for a connection that has gone is dropped without notice; sendRawTo returns -1 in
    // that case.
    if (QTcpSocket* socket = ClientSessions::socketOf(client)) sendReply(socket, tag, text);
}

int TformServer::sendRawTo(QObject* client, const QString& text) {
    QTcpSocket* socket = ClientSessions::socketOf(client);
    return socket ? sendRaw(socket, text) : -1;
}

bool TformServer::isBacklogged(const QObject* client) const {
    return outputBacklogged(ClientSessions::socketOf(client));
}

// --- housekeeping --------------------------------------------------------------------------

void TformServer::noteManualAction() {
    lastManualAction = Clock::current().now();
}

void TformServer::checkClientTimeout(double now) {
    if (clients->activeClientCount() == 0) return;
    // Times are in days and ClientTimeout is in minutes, so a 10-minute time-out allows 10 *
    // kMinuteInDays since the last client activity.
    if (now - lastClientActivity <= settings.ClientTimeout * kMinuteInDays) return;
    const QString text = Messages::text("strtc_ClientTimeout");
    // The text is logged and sent before the primary is dropped. Only the primary goes per
    // time-out; resetting the activity mark gives the next client a full time-out of its own.
    log(text);
    sendAsyncNotice(text);
    if (QTcpSocket* primary = clients->primary()) clients->drop(primary);
    lastClientActivity = Clock::current().now();
}

void TformServer::tickSecond() {
    // A tick that comes inside a wait of a command's handling leaves the queue and the link to
    // that command; the next tick does the rest.
    if (pump->isLooping()) {
        checkClientTimeout(Clock::current().now());
        return;
    }
    // When disconnectWhenPending returns true, the rest of the housekeeping waits for a later
    // tick.
    if (pump->disconnectWhenPending()) return;
    const double now = Clock::current().now();
    checkClientTimeout(now);
    parkWhenIdle(now);
    // A tick that switched the head off ends here, skipping the temperature poll and the status
    // signal.
    if (switchOffAfterEmissionTimeout(now)) return;
    pollTemperatures(now);
    if (windowShowing) emit statusChanged();
}

bool TformServer::needsHousekeeping() const {
    if (windowShowing || pendingClose || isBusy() || queue->count() > 0 ||
        clients->activeClientCount() > 0 || pump->linkState().pendingDisconnect)
        return true;
    if (!isConnected()) return false;
    // A connected head is watched (temperatures, the emission time-out); a virtual one only
    // until it is parked.
    return !isVirtual() || pump->currentMass() > 0 || pump->semVoltage() > 0 ||
           pump->safety.degasOn;
}

// Nobody has used the head for a while: mass and SEM go to rest.
void TformServer::parkWhenIdle(double now) {
    // Only a connected head with an idle link, an empty queue and no clients is parked. Client
    // activity is not compared here, because any client at all blocks parking.
    if (isBusy() || queue->count() > 0 || !isConnected() || clients->activeClientCount() > 0)
        return;
    if (now - lastManualAction <= settings.ClientTimeout * kMinuteInDays) return;
    if (pump->currentMass() > 0 || pump->semVoltage() > 0) parkHead();
    if (pump->safety.degasOn) {
        // Degas goes off through the queue as an internal command, and the queue runs at once.
        queue->addInternal(QStringLiteral("SET DEGAS 0"));
        executeQueue();
    }
}

// Emission and high tension are not left on for a head nobody talks to.
bool TformServer::switchOffAfterEmissionTimeout(double now) {
    const double limit = settings.EmissionTimeout * kMinuteInDays;
    // The operator and the clients must both have been quiet for longer than EmissionTimeout;
    // virtual heads are never switched off this way.
    if (!isConnected() || isVirtual() || now - lastManualAction <= limit ||
        now - lastClientActivity <= limit)
        return false;
    // The steps run in order: park, emission off (with a notice only when it was on), HT off. The
    // queue is then run and waited out, and the link is closed without parking, since the head was
    // already parked.
    parkHead();
    if (isEmissionOn()) {
        queue->addInternal(QStringLiteral("SET EMISSION 0 0"));
        sendEmissionOffNotice();
    }
    queue->addInternal(QStringLiteral("SET HT OFF"));
    executeQueue();
    waitUntilIdle();
    disconnectInstrument(false);
    // Restarting the listener drops every client, so none stays attached to the disconnected head.
    if (clients->activeClientCount() > 0) {
        stopServer();
        startServer();
    }
    return true;
}

void TformServer::pollTemperatures(double now) {
    // A HAL host is polled only while its mass spectrometer is on.
    if (!isConnected() || isVirtual() || (isHalHost() && !linkState().massSpecOn)) return;
    // If any of the three times is within the last minute, the poll is skipped. Temperatures are
    // therefore read at most once a minute, and only after a minute with no operator or client
    // activity.
    for (const double last : {lastManualAction, lastClientActivity, lastTemperaturePoll})
        if (now - last <= kMinuteInDays) return;
    queue->addInternal(QStringLiteral("READ TEMP"));
    queue->addInternal(QStringLiteral("READ RF_TEMP"));
    lastTemperaturePoll = now;
    // While the RF is locked, each poll renews its lock time.
    if (pump->safety.rfLocked) pump->safety.lastLockedTime = now;
    executeQueue();
}

void TformServer::shutdownServer() {
    // First stage of closing: EmissionAlwaysON is cleared before the pipeline stops, the listener
    // closes, and pendingClose marks that finishShutdown still has to run.
    debug.EmissionAlwaysON = false;
    pump->stop();
    temperature->shutdown();
    stopServer();
    pendingClose = true;
    setWindowShowing(false);
}

void TformServer::setWindowShowing(bool showing) {
    if (windowShowing == showing) return;
    windowShowing = showing;
    emit windowShowingChanged(showing);
}

void TformServer::finishShutdown() {
    // On a busy link this returns with pendingClose still set, so the call can be made again
    // later.
    if (isBusy()) return;
    pendingClose = false;
    log(Messages::text("strtc_Closing"));
    // The head is parked on disconnect unless ConnectionSequence::sessionEnding is set.
    if (isConnected()) disconnectInstrument(!ConnectionSequence::sessionEnding);
}

// --- texts ---------------------------------------------------------------------------------

QString TformServer::serialText() const {
    return isVirtual() ? Messages::text("strtc_Virtual") : settings.Serial;
}

QString TformServer::columnText(int column) const {
    switch (column) {
    case 0:
        return settings.Name;
    case 1:
        return serialText();
    case 2:
        return Messages::text(isConnected() ? "strtc_Connected" : "strtc_Notconnected");
    case 3:
        // Emission has no state to show without a link, so the column shows "?".
        if (!isConnected()) return QStringLiteral("?");
        return Messages::text(isEmissionOn() ? "strtc_ON" : "strtc_OFF");
    case 4:
        return QString::number(settings.IP_Port);
    case 5:
        return isListening()
                   ? formatText(Messages::text("strtc_Connections"), {qint64(activeClientCount())})
                   : Messages::text("strtc_Inactive");
    default:
        return {};
    }
}

QString TformServer::linkStatusText() const {
    QString text = isConnected() ? QStringLiteral("Instrument: online")
                                 : QStringLiteral("Instrument: offline");
    const LinkState& link = linkState();
    if (link.packetErrors + link.packetTimeouts > 0) {
        // Time-outs can come before any packet did; no packet then means no error share yet.
        const double percent =
            link.packetsReceived > 0 ? 100.0 * link.packetErrors / link.packetsReceived : 0.0;
        // For example, 4 errors among 200 received packets show as 2%.
        text += formatText(QStringLiteral(" (%d packet errors (%0.0f%%) %d timeouts)"),
                           {qint64(link.packetErrors), percent, qint64(link.packetTimeouts)});
    }
    if (link.busy) text += QStringLiteral(" ***");
    return text;
}

QString TformServer::listenerStatusText() const {
    if (!isListening()) return Messages::text("strtc_ServerInactive");
    if (activeClientCount() > 0)
        return formatText(Messages::text("strtc_ConnectionsActive"), {qint64(activeClientCount())});
    return Messages::text("strtc_ServerListening");
}

QString TformServer::caption() const {
    return formatText(Messages::text("strtc_FormTitle"), {settings.Name, serialText()});
}

// --- command queue (grows with the pipeline) ------------------------------------------------

void TformServer::executeQueue() {
    pump->executeQueue();
}

void TformServer::queueClientCommand(const QString& command, QTcpSocket* connection) {
    // A line of character-28 pieces must not put more in the queue than its bound allows.
    if (command.count(QChar(28)) >= maxQueuedCommands) {
        // A line with 999 separators makes 1000 pieces and is accepted; one with 1000 separators
        // is refused whole. The refusal goes back under the current messageId.
        const QString text = lineRefusal(command);
        logError(text);
        return sendReply(connection, messageId, text);
    }
    // The command carries messageId as its reply tag and the connection as the client its reply
    // goes to.
    queue->add(command, messageId, connection);
    executeQueue();
}

// Any client may take the instrument down safely: the others are dropped, the queue is cut to
// what is already running, and the head is switched off before the requester gets its "OK".
void TformServer::forceControlShutdown(const QString& command, QTcpSocket* connection) {
    // closingOthers is true only while the other clients are being dropped.
    closingOthers = true;
    const std::vector<QTcpSocket*> others = clients->clients();
    // The loop walks a copy from the back, because dropping shrinks the live list. A primary that
    // is not the requester is dropped last.
    for (auto other = others.rbegin(); other != others.rend(); ++other)
        if (*other != connection) clients->drop(*other);
    closingOthers = false;
    // Everything after the command in flight is deleted, and that command loses its retries.
    if (queue->count() > 1) queue->deleteRange(1, queue->count() - 1);
    if (TTarnCommand* first = queue->current()) first->Retries = 0;
    log(QStringLiteral("Forcing a shutdown"));
    TTarnCommand* forced = queue->add(command, messageId, connection);
    // If the queue refuses the forced command, the other clients stay dropped and nothing more is
    // queued.
    if (!forced) return;
    forced->DisconnectAfterReply = true;
    // Each step is inserted just before the forced command, so they run in the listed order: SEM
    // voltage, DACs, emission, HT, then the client's command, which disconnects after its reply.
    for (const char* step :
         {"SET SEM_VOLTAGE 0", "SET DACS 0 2000", "SET EMISSION 0 0", "SET HT OFF"}) {
        TTarnCommand* inserted = queue->insertBefore(QString::fromLatin1(step), forced);
        inserted->Parent = forced;
        inserted->ShowInLog = true;
    }
    if (!isPrimary(connection)) sendEmissionOffNotice();
    pump->endHold();
    executeQueue();
}

bool TformServer::currentCommandLabel(qint32& tag, QString& text) const {
    const TTarnCommand* command = queue->current();
    if (!command) return false;
    tag = command->ReplyTag;
    text = command->Text;
    return true;
}

bool TformServer::currentCommandProgress(int& progress) const {
    const TTarnCommand* command = queue->current();
    if (!command) return false;
    progress = command->Progress;
    return true;
}

// The operator gives up the command in flight: its next wait for an answer ends at once.
void TformServer::abortCommand() {
    if (TTarnCommand* current = queue->current()) current->Timeout = 0;
}

void TformServer::abortAllCommands() {
    // Unlike abortCommand, this also deletes everything queued after the command in flight and
    // marks that command Failed.
    if (queue->count() > 1) queue->deleteRange(1, queue->count() - 1);
    if (TTarnCommand* current = queue->current()) {
        current->Timeout = 0;
        current->State = CommandState::Failed;
    }
    emit queueChanged();
}

bool TformServer::isEmissionOn() const {
    return pump->safety.emissionOn;
}
