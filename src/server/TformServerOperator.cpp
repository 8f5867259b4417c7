// The operator's commands of the instrument window and the settings it edits.
#include "server/TformServer.h"

#include "base/Clock.h"
#include "base/Operator.h"
#include "base/TarnError.h"
#include "commands/TarnCommands.h"
#include "engine/ConnectionSequence.h"
#include "engine/LinkState.h"
#include "engine/Pipeline.h"
#include "engine/TransactionEngine.h"
#include "formats/DateTimeFormat.h"

// Each flag is derived from the connection, listening, busy and service-mode state. For example, a
// network link with a host set but still connecting has no target, so connect stays off.
InstrumentEnabling TformServer::enabling() const {
    InstrumentEnabling on;
    const bool connected = isConnected();
    const bool listening = isListening();
    const bool hasTarget =
        (isSerial() && !settings.COM_Port.isEmpty()) ||
        (isNetwork() && !settings.InstrumentHost.isEmpty() && !linkState().connecting);
    // A virtual head is never connected or disconnected from the window.
    on.connect = !isVirtual() && !connected && hasTarget;
    on.disconnect = connected && !isVirtual() && !isBusy();
    on.comPortLibrary = !connected;
    on.startServer = !listening;
    on.stopServer = on.restartServer = listening;
    on.ipPort = !listening;
    on.connectionType = !connected || isVirtual();
    on.comPort = !(isSerial() && connected);
    const bool realHead = connected && !isVirtual();
    // Outside service mode the time can always be set; in service mode only with a connected real
    // head.
    on.setTime = !inServiceMode || realHead;
    on.headFileTools = inServiceMode && realHead;
    on.serviceHeadPanel = inServiceMode && connected;
    on.instrumentSettings = !isVirtual();
    return on;
}

void TformServer::operatorConnect() {
    noteManualAction();
    connectInstrument(true);
}

void TformServer::operatorDisconnect() {
    noteManualAction();
    disconnectInstrument(true);
}

bool TformServer::forceDisconnect() {
    const QString question = QStringLiteral(
        "Warning: forcing a disconnect does not park SEM/RF and does not check if emission is on. "
        "It simply disconnects. Are you sure you want to proceed?");
    if (Operator::current().ask(question, Operator::Buttons::YesNo) != Operator::Answer::Yes)
        return false;
    noteManualAction();
    // Passes false where operatorDisconnect passes true.
    disconnectInstrument(false);
    return true;
}

void TformServer::operatorReset() {
    // Connects first if needed, without the manual flag, so the queued RESET has a link to run on.
    if (!isConnected()) connectInstrument(false);
    queue->addInternal(QStringLiteral("RESET"));
    executeQueue();
}

void TformServer::emissionOff() {
    noteManualAction();
    queue->addInternal(QStringLiteral("SET EMISSION 0 0"));
    executeQueue();
    // The notice follows the queueing and reaches a client only in a framed session while a
    // command is current.
    sendEmissionOffNotice();
}

// Runs with the next pass of the queue, as any other queued command.
void TformServer::clearNoiseFloorCache() {
    noteManualAction();
    queue->addInternal(QStringLiteral("CLEAR FLOORS"));
    emit queueChanged();
}

void TformServer::setHeadTime() {
    noteManualAction();
    // Clock time is kept in days and fromDays turns it into a QDateTime. The fields go out
    // unpadded: hour 7 is sent as 7, not 07.
    const QDateTime now = fromDays(Clock::current().now());
    const QString stamp = QStringLiteral("%1 %2 %3 %4 %5 %6")
                              .arg(now.date().year())
                              .arg(now.date().month())
                              .arg(now.date().day())
                              .arg(now.time().hour())
                              .arg(now.time().minute())
                              .arg(now.time().second());
    queue->addInternal(QStringLiteral("SET DATETIME ") + stamp);
    executeQueue();
}

void TformServer::simulateOneError() {
    pump->transactions().simulateOneError = true;
}

void TformServer::operatorCommand(const QString& text) {
    noteManualAction();
    // Blank input is dropped after the manual action is noted but before anything is logged or
    // queued.
    if (text.trimmed().isEmpty()) return;
    operatorLine = text;
    log(text);
    // Every command added from index before onward came from this line, since the loop runs right
    // after the add.
    const int before = queue->count();
    queue->addInternal(text);
    // A line of several commands gives several; each one's reply goes to the log.
    for (int index = before; index < queue->count(); ++index)
        queue->commandAt(index)->ShowInLog = true;
    executeQueue();
}

bool TformServer::saveLogToFile() {
    const QString target = Operator::current().chooseFile(
        QStringLiteral("Save To File"), QStringLiteral("Text Files (*.txt)"), true);
    // An empty choice means the operator cancelled; no message is shown then.
    if (target.isEmpty()) return false;
    if (logFile->saveCopyTo(target)) return true;
    Operator::current().showMessage(QStringLiteral("Unable to save the log to ") + target);
    return false;
}

void TformServer::applySettings(const TInstrumentConfig& edited) {
    const bool wasVirtual = isVirtual();
    const QString lineSpeed = settings.BaudRate;
    // Changing the connection type drops a real link before the new settings apply; a virtual head
    // is left alone.
    if (edited.ConnectionType != settings.ConnectionType && isConnected() && !wasVirtual)
        disconnectInstrument(true);
    // What the head and the clients told the instrument is not the window's to change.
    TInstrumentConfig next = edited;
    next.Serial = settings.Serial;
    next.DACAlignment = settings.DACAlignment;
    next.Interlock = settings.Interlock;
    next.Version = settings.Version;
    // A serial line always has a speed: the usual one until another is chosen.
    if (next.isSerial() && !TInstrumentConfig::baudRates.contains(next.BaudRate))
        next.BaudRate = QStringLiteral("38400");
    settings = next;
    // Retries and line speed are applied only after settings is replaced. The link is touched only
    // when the speed actually changed, such as an invalid entry falling back to 38400.
    queue->setDefaultRetries(settings.DefaultRetries);
    if (settings.BaudRate != lineSpeed) pump->connection().applyLineSpeed();
    // Only a switch into virtual mode reloads the peak table. A load error is logged and the new
    // settings stay in place.
    if (isVirtual() && !wasVirtual) {
        try {
            pump->virtualHead().loadPeakTable();
        } catch (const TarnError& error) {
            logError(error.message());
        }
    }
    emit statusChanged();
}

void TformServer::applyDebugSettings(const TDebugSettings& edited) {
    // The degas flag has no switch in the window; it keeps what was read.
    const bool degas = debug.DegasEnabled;
    debug = edited;
    debug.DegasEnabled = degas;
    emit statusChanged();
}

void TformServer::setDetailedLog(bool on) {
    settings.DetailedLog = on;
}

// CRLF is replaced before lone CRs, so 'a\r\nb' gives 'a<CRLF>b' and not 'a<CR>\nb'. Tabs become
// spaces and lone LFs are left as they are.
QString TformServer::latestSetText(const QString& parameters) {
    QString text = parameters;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("<CRLF>"));
    text.replace(QLatin1Char('\r'), QStringLiteral("<CR>"));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}
