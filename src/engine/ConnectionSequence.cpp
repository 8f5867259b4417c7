// Bringing the link to a head up and down, the handshake, and what the head's identity answers
// establish.
#include "engine/ConnectionSequence.h"

#include "base/Clock.h"
#include "base/Operator.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "engine/InstrumentHost.h"
#include "engine/LinkState.h"
#include "engine/Pipeline.h"
#include "engine/TransactionEngine.h"
#include "formats/HexForm.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "link/HeadLink.h"
#include "link/SerialLink.h"
#include "texts/Messages.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

namespace {
// Formats the first six ID bytes as uppercase hex, two digits per byte, so six bytes give twelve
// characters. A shorter answer gives a shorter text.
QString serialOf(const QByteArray& id) {
    return QString::fromLatin1(id.left(6).toHex().toUpper());
}

// Reads one packed BCD byte as a decimal number, with an index past the end giving 0. Byte 0x59
// gives 5 * 10 + 9 = 59.
int bcd(const QByteArray& bytes, int index) {
    const int value = index < bytes.size() ? quint8(bytes.at(index)) : 0;
    return (value >> 4) * 10 + (value & 0x0F);
}

// Shows the low four bits of value as eight zero-padded binary digits, so 5 gives "00000101".
QString binaryNibble(int value) {
    return QStringLiteral("%1").arg(value & 0x0F, 8, 2, QLatin1Char('0'));
}
} // namespace

// Shared by every instance: while it is set, disconnects skip parking, and DISCONNECT commands get
// no park steps.
bool ConnectionSequence::sessionEnding = false;
// The pause before a reset link comes back. It is static, so every instrument uses the same value.
int ConnectionSequence::delayedRestartMs = 5000;

ConnectionSequence::ConnectionSequence(InstrumentHost& owner, TTarnCommands& commands,
                                       TPipeline& pipeline, LinkState& linkState)
    : host(owner)
    , queue(commands)
    , pump(pipeline)
    , state(linkState) {
    // An unattended console leaves an emitting head safe.
    HeadlessOperator::answerYesWhen(
        [](const QString& text) { return text == Messages::text("strtc_ConfirmEmissionOff"); });
}

ConnectionSequence::~ConnectionSequence() = default;

const TInstrumentConfig& ConnectionSequence::settings() const {
    return host.instrumentConfig();
}

const TDebugSettings& ConnectionSequence::debug() const {
    return host.debugSettings();
}

bool ConnectionSequence::isConnected() const {
    // A virtual instrument counts as connected without any link.
    return settings().isVirtual() || (link && link->isUp());
}

void ConnectionSequence::resetConnectionState() {
    // The protocol level goes back to 0 until a READ SOFTVER answer sets it in versionAnswer.
    queue.ProtocolLevel = 0;
    // A scan that needs the link (its first SET MASS connects) keeps its values; an aborted one
    // stays aborted, so a scan cut by a head reset ends instead of running on as a trend at 0.
    if (!scanQueued()) queue.Scan = ScanState();
    pump.connectionStarted();
}

bool ConnectionSequence::scanQueued() const {
    for (int i = 0; i < queue.count(); ++i)
        if (queue.commandAt(i)->Kind == CommandKind::ScanStep) return true;
    return false;
}

bool ConnectionSequence::connectInstrument(bool handshake) {
    // A call made while a connect is under way starts no second one and only reports the current
    // state.
    if (state.connecting) return isConnected();
    resetConnectionState();
    if (settings().isVirtual()) return true;
    host.log(Messages::text("strtc_ConnectingToInstrument"));
    // Clearing the cached version and ID leaves them empty until this head's READ SOFTVER and READ
    // ID answers fill them.
    state.cachedVersion.clear();
    state.cachedId.clear();
    state.connecting = true;
    if (TTarnCommand* current = queue.current()) {
        // The command that caused the connect shows progress 10 while the link opens.
        current->Progress = 10;
        host.sendProgress(Messages::text("strtc_ConnectingToInstrument"));
    }
    // A fresh transport each time, so it takes the port, speed or host set since the last one.
    if (link) {
        if (link->isUp()) link->close(true);
        // release() hands the old link to deleteLater, which frees it once control returns to the
        // event loop instead of at once.
        link.release()->deleteLater();
    }
    // linkFactory, when set, supplies the transport; otherwise makeHeadLink does. The transaction
    // engine is attached before the link opens.
    link = linkFactory ? linkFactory(host) : makeHeadLink();
    pump.transactions().attach(link.get());
    const bool up = link && link->open();
    if (up) state.portFailed = false;
    if (up && handshake) {
        host.log(Messages::text("strtc_ConnectionEstablished"));
        pump.gain.handshakeLinkUp();
        // With the Handshake debug setting off, no handshake commands are queued, but gain still
        // goes through both handshake calls.
        if (debug().Handshake) queueHandshake();
        pump.gain.handshakeQueued();
        // connecting is cleared before the queue runs, so a connectInstrument call made during
        // that run is not turned away by the check at the top.
        state.connecting = false;
        pump.executeQueue();
    }
    if (!up) host.logError(Messages::text("strtc_ConnectionFailed"));
    state.connecting = false;
    host.noteStatusChanged();
    return isConnected();
}

void ConnectionSequence::queueHandshake() {
    const TTurboGainDecimation& tgd = pump.gain.tgd;
    QStringList steps = {QStringLiteral("READ SOFTVER"),
                         QStringLiteral("READ ID"),
                         QStringLiteral("SET AMP_GAIN 100M"),
                         formatText(QStringLiteral("SET TGD %d %d %d"),
                                    {qint64(tgd.Turbo), qint64(tgd.Gain), qint64(tgd.Decimation)}),
                         QStringLiteral("READ TEMP"),
                         QStringLiteral("READ EMISSION"),
                         QStringLiteral("SET RF_GAIN LOW"),
                         QStringLiteral("SET SEM_VOLTAGE 0"),
                         QStringLiteral("SET ADC_INPUT 0"),
                         QStringLiteral("READ RF_TEMP"),
                         QStringLiteral("READ RF_TEMP")};
    // The handshake steps are queued with the connecting status text. On a HAL host, a READ
    // MASS_SPEC with full progress goes before the current command, and its answer sets massSpecOn
    // in adapterAnswer.
    queue.prependList(steps, Messages::text("strtc_ConnectingToInstrument"));
    if (settings().isHalHost()) {
        TTarnCommand* power =
            queue.insertBefore(QStringLiteral("HAL>READ MASS_SPEC"), queue.current());
        power->Progress = 100;
        power->StatusText = Messages::text("strtc_ConnectingToInstrument");
    }
}

void ConnectionSequence::waitUntilIdle() {
    // Reached from inside a turn of the queue loop (a wait below us pumped events), the queue
    // cannot move until we return: waiting would only hang.
    if (pump.isLooping()) return;
    // Commands end by their answers or time-outs, which arrive while this loop runs; the bound
    // only guards against a queue that never empties.
    QDeadlineTimer deadline(10 * 60 * 1000);
    // Polls every 10 ms, pumping events so that answers and time-outs are handled, until nothing
    // is busy and the queue is empty, or until ten minutes have passed.
    while ((state.busy || queue.count() > 0) && !deadline.hasExpired()) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
    }
}

void ConnectionSequence::parkHead() {
    // Parking is skipped only on a HAL host whose mass spectrometer is off. The queue runs either
    // way.
    if (!(settings().isHalHost() && !state.massSpecOn)) {
        queue.addInternal(QStringLiteral("SET SEM_VOLTAGE 0"));
        queue.addInternal(QStringLiteral("SET MASS 0"));
        host.log(Messages::text("strtc_MassSEMParked"));
    }
    pump.executeQueue();
}

bool ConnectionSequence::disconnectInstrument(bool park) {
    if (!isConnected() || settings().isVirtual()) return true;
    // The park steps and the emission question run only when parking is asked for and the session
    // is not ending. waitUntilIdle lets them finish before the link closes.
    if (park && !sessionEnding) {
        parkHead();
        // With emission always on, HT is switched off without a question. Otherwise the operator
        // is asked, unless the port failed or the HAL adapter is off.
        if (debug().EmissionAlwaysON && !state.portFailed)
            queue.addInternal(QStringLiteral("SET HT OFF"));
        if (!debug().EmissionAlwaysON && !state.portFailed &&
            !(settings().isHalHost() && !state.massSpecOn))
            askToSwitchEmissionOff();
        waitUntilIdle();
    }
    if (link) link->close();
    pump.fat.Clear();
    host.noteStatusChanged();
    // Returns true when the link is down after closing.
    return !isConnected();
}

// A client's DISCONNECT parks the head and asks about emission through steps put in front of it,
// so the queue it heads keeps moving; its completion then only closes the link. The steps do not
// bind it: a failed park step never keeps the link up.
bool ConnectionSequence::parkBeforeDisconnect(TTarnCommand& command) {
    // Arg1 holds the phase on the command itself: 0 before parking, 1 once the park steps are in
    // front of it, and 2 once the emission question has been handled. Each call moves one phase
    // on.
    if (settings().isVirtual() || !isConnected() || sessionEnding) return false;
    const bool adapterOff = settings().isHalHost() && !state.massSpecOn;
    const bool askEmission = !debug().EmissionAlwaysON && !state.portFailed && !adapterOff;
    const auto before = [&](const char* text) {
        queue.insertBefore(QString::fromLatin1(text), &command)->Parent = CommandRef();
    };
    if (command.Arg1 == 0) {
        command.Arg1 = 1;
        if (!adapterOff) {
            before("SET SEM_VOLTAGE 0");
            before("SET MASS 0");
            host.log(Messages::text("strtc_MassSEMParked"));
        }
        if (debug().EmissionAlwaysON && !state.portFailed) before("SET HT OFF");
        // READ EMISSION refreshes safety.emissionOn, which the second phase reads before asking.
        if (askEmission) before("READ EMISSION");
        pump.executeQueue();
        return true;
    }
    // Any Arg1 other than 0 or 1 means both phases are done, so nothing more is inserted.
    if (command.Arg1 != 1) return false;
    command.Arg1 = 2;
    // No question is asked when asking is ruled out, emission is off, or the last command failed.
    // In those cases nothing is inserted and the method returns false.
    if (!askEmission || !pump.safety.emissionOn || state.lastCommandFailed) return false;
    const auto answer = Operator::current().ask(Messages::text("strtc_ConfirmEmissionOff"),
                                                Operator::Buttons::YesNo, 0,
                                                [this](const QString& line) { host.log(line); });
    // The steps are inserted only when the operator said Yes and the DISCONNECT is still in the
    // queue after the question.
    if (answer != Operator::Answer::Yes || !queue.contains(&command)) return false;
    host.sendEmissionOffNotice();
    // Each step goes directly before the DISCONNECT, so they run in call order: emission off
    // first, then HT off.
    before("SET EMISSION 0 0");
    before("SET HT OFF");
    pump.executeQueue();
    return true;
}

void ConnectionSequence::applyLineSpeed() {
    // Only a serial transport takes the configured baud rate; other links are left as they are.
    if (auto* serial = dynamic_cast<SerialLink*>(link.get()))
        serial->setBaudRate(settings().BaudRate);
}

void ConnectionSequence::askToSwitchEmissionOff() {
    // The emission state is read and the queue drained first. That way the question depends on a
    // fresh emissionOn and on that read not having failed.
    queue.addInternal(QStringLiteral("READ EMISSION"));
    pump.executeQueue();
    waitUntilIdle();
    if (!pump.safety.emissionOn || state.lastCommandFailed) return;
    host.bringWindowForward();
    const auto answer = Operator::current().ask(Messages::text("strtc_ConfirmEmissionOff"),
                                                Operator::Buttons::YesNo, 0,
                                                [this](const QString& line) { host.log(line); });
    if (answer != Operator::Answer::Yes) return;
    host.sendEmissionOffNotice();
    queue.addInternal(QStringLiteral("SET EMISSION 0 0"));
    queue.addInternal(QStringLiteral("SET HT OFF"));
    pump.executeQueue();
    waitUntilIdle();
}

// The queue holds from now on: nothing may go out on a link whose head has just reset.
void ConnectionSequence::requestDelayedRestart() {
    // restartPending is set at once, and the restart runs later through a queued call. The caller
    // therefore returns before the link is torn down.
    state.restartPending = true;
    QMetaObject::invokeMethod(this, &ConnectionSequence::delayedRestart, Qt::QueuedConnection);
}

// The pause holds only this instrument: its queue waits, everything else keeps running.
// A scan the reset cut ends; what else was queued runs once the link is back.
void ConnectionSequence::delayedRestart() {
    // The scan is aborted so that it ends instead of resuming when the link returns. The
    // disconnect does not park, because the head has just reset.
    queue.Scan.Abort = true;
    host.stopListener();
    disconnectInstrument(false);
    state.busy = false; // an exchange still out ended with the link
    // restartPending is set again here, so the queue stays held for the whole pause.
    state.restartPending = true;
    // After delayedRestartMs, 5000 by default, the hold lifts and the listener and queue restart,
    // unless the host is closing.
    QTimer::singleShot(delayedRestartMs, this, [this] {
        state.restartPending = false;
        if (host.isClosing()) return; // shut down meanwhile
        host.startListener();
        pump.executeQueue();
    });
}

void ConnectionSequence::closeLinkQuietly() {
    // Closes the link without parking and clears busy, so the queue is no longer held by an
    // exchange that was still out.
    if (link) link->close(true);
    state.busy = false;
    host.noteStatusChanged();
}

// What an accepted head answer means; an empty result fails the command.
std::optional<QString> ConnectionSequence::interpretAnswer(TTarnCommand& command) {
    const QByteArray& bytes = command.AnswerBytes;
    // Raw adapter lines go to adapterAnswer before any opcode is looked at.
    if (command.isRawAdapterLine()) return adapterAnswer(command);
    switch (command.Opcode) {
    case HeadOp::ReadVersion:
        return versionAnswer(command);
    case HeadOp::ReadID:
        return idAnswer(command);
    case HeadOp::ReadRFSoftVer: {
        // The RF version is the answer up to its first NUL byte. A text of one character or less,
        // or one that does not parse as an integer, is logged as bad but still returned.
        state.rfVersion = QString::fromLatin1(
            bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')));
        if (state.rfVersion.size() <= 1 || !parseInteger(state.rfVersion))
            host.logError(QStringLiteral("Bad RF software version!"));
        return state.rfVersion;
    }
    case HeadOp::ReadRFID:
        state.rfId = serialOf(bytes);
        return state.rfId;
    case HeadOp::GetADCInput:
        // An empty answer gives 0; otherwise the first byte is read as an unsigned number.
        return QString::number(bytes.isEmpty() ? 0 : quint8(bytes.at(0)));
    case HeadOp::ReadDate:
        // The three BCD bytes are printed in reverse order, with 2000 added to byte 0 and no zero
        // padding.
        return formatText(QStringLiteral("%d/%d/%d"), {qint64(bcd(bytes, 2)), qint64(bcd(bytes, 1)),
                                                       qint64(bcd(bytes, 0) + 2000)});
    case HeadOp::ReadTime:
        // The three BCD bytes are printed in order without zero padding, so 0x09, 0x05, 0x30 give
        // "9:5:30".
        return formatText(QStringLiteral("%d:%d:%d"),
                          {qint64(bcd(bytes, 0)), qint64(bcd(bytes, 1)), qint64(bcd(bytes, 2))});
    case HeadOp::ReadStreamsPumps: {
        const int value = bytes.isEmpty() ? 0 : quint8(bytes.at(0));
        // Prints the high nibble, then the low one, each as eight binary digits, so 0xA3 gives
        // "00001010 00000011".
        return binaryNibble(value >> 4) + ' ' + binaryNibble(value);
    }
    default:
        // Other opcodes give an empty text for a plain OK reply and the raw answer otherwise.
        return command.OkReply ? QString() : command.Answer;
    }
}

std::optional<QString> ConnectionSequence::versionAnswer(TTarnCommand& command) {
    state.cachedVersion = command.Answer;
    QString text = state.cachedVersion;
    // Leading CR and LF characters are dropped and the text is cut at its first NUL. What remains
    // must be longer than one character, or the command fails.
    while (text.startsWith('\r') || text.startsWith('\n'))
        text.remove(0, 1);
    if (const qsizetype zero = text.indexOf(QChar(0)); zero >= 0) text.truncate(zero);
    if (text.size() <= 1) return std::nullopt;
    // The protocol level is the integer after the first colon. Levels below 8 log a warning but
    // are still used.
    if (const qsizetype colon = text.indexOf(':'); colon >= 0) {
        const QString after = text.mid(colon + 1).trimmed();
        if (const auto level = parseInteger(after)) {
            queue.ProtocolLevel = int(*level);
            if (*level < 8)
                host.log(formatText(QStringLiteral("Warning: protocol %d is not the latest one"),
                                    {*level}));
        } else {
            host.log(QStringLiteral("Unable to parse version string!"));
        }
    }
    // The reply puts the program's own version line before the head's answer. Client commands
    // leave the log untouched.
    const QString reply =
        QStringLiteral(TARN_VERSION) + QStringLiteral("\r\n") + state.cachedVersion;
    if (!command.Client) {
        host.log(Messages::text("strtc_SoftwareVersion") + reply);
        host.log(state.cachedVersion);
    }
    return reply;
}

std::optional<QString> ConnectionSequence::idAnswer(TTarnCommand& command) {
    if (command.AnswerBytes.size() < 6) {
        command.Answer = QStringLiteral("!The head answered its ID with fewer than six bytes");
        return std::nullopt;
    }
    const QString serial = serialOf(command.AnswerBytes);
    // With no remembered serial, any head is accepted. A different serial needs
    // acceptsOtherSerial's consent, or the READ ID fails.
    if (!settings().Serial.isEmpty() && settings().Serial != serial &&
        !acceptsOtherSerial(command, serial))
        return std::nullopt;
    // The accepted serial becomes the remembered one, so the next connection is compared against
    // it.
    state.cachedId = command.AnswerBytes.left(6);
    host.instrumentConfig().Serial = serial;
    if (!command.Client) host.log(Messages::text("strtc_ECUSerial") + serial);
    host.noteStatusChanged();
    return serial;
}

// A head whose serial differs from the remembered one: a client is refused at once, the operator
// is asked (the question answers No by itself after ten seconds).
bool ConnectionSequence::acceptsOtherSerial(TTarnCommand& command, const QString& serial) {
    // A serial configured under another instrument goes to offerOtherConfiguration, which returns
    // false on every path.
    if (InstrumentHost* other = host.otherInstrument(serial); other && other != &host)
        return offerOtherConfiguration(command, serial, *other);
    command.Answer =
        '!' +
        formatText(QStringLiteral("The encountered serial number (%s) does not match the serial "
                                  "number detected on prior connection(s) (%s)."),
                   {serial, settings().Serial});
    // Silent is set before the operator is asked and stays set only when the operator does not say
    // Yes.
    command.Silent = true;
    if (command.Client) return false;
    const QString question = formatText(
        QStringLiteral(
            "The encountered serial number (%s) does not match the serial number detected on "
            "prior connection(s) (%s). This could mean that you are trying to connect to the "
            "wrong instrument. Are you sure you want to proceed?"),
        {serial, settings().Serial});
    const bool yes = Operator::current().ask(question, Operator::Buttons::YesNo, 10,
                                             [this](const QString& line) { host.log(line); }) ==
                     Operator::Answer::Yes;
    command.Silent = !yes;
    return yes;
}

std::optional<QString> ConnectionSequence::adapterAnswer(TTarnCommand& command) {
    QString value = command.Answer.trimmed();
    // Only the part after the first colon is compared, so "MASS_SPEC: ON" reads as "ON".
    if (const qsizetype colon = value.indexOf(':'); colon >= 0)
        value = value.mid(colon + 1).trimmed();
    const QString text = command.Text.trimmed().toUpper();
    // Only the power commands change massSpecOn. A read sets it from an ON answer, switching on
    // sets it to whether the answer was OK, and switching off clears it on OK.
    if (text == "HAL>READ MASS_SPEC" || text == "HAL>GET MASS_SPEC")
        state.massSpecOn = value == "ON";
    else if (text == "HAL>WRITE MASS_SPEC ON" || text == "HAL>SET MASS_SPEC ON")
        state.massSpecOn = value == "OK";
    else if ((text == "HAL>WRITE MASS_SPEC OFF" || text == "HAL>SET MASS_SPEC OFF") &&
             value == "OK")
        state.massSpecOn = false;
    if (!command.Client) host.log(command.Answer.trimmed());
    return command.Answer.trimmed();
}

// The head belongs to another configured instrument: this instrument fails its READ ID (and so
// disconnects); the operator may hand this connection over to that instrument.
bool ConnectionSequence::offerOtherConfiguration(TTarnCommand& command, const QString& serial,
                                                 InstrumentHost& other) {
    command.Silent = true;
    command.Answer =
        '!' + formatText(QStringLiteral("The encountered serial number (%s) is configured under a "
                                        "different instrument name (%s)"),
                         {serial, other.instrumentConfig().Name});
    const auto logLine = [this](const QString& line) { host.log(line); };
    const QString question =
        formatText(QStringLiteral("The encountered serial number (%s) is configured under a "
                                  "different instrument name (%s), would you like to switch "
                                  "to that configuration?"),
                   {serial, other.instrumentConfig().Name});
    if (Operator::current().ask(question, Operator::Buttons::YesNo, 10, logLine) !=
        Operator::Answer::Yes)
        return false;
    if (Operator::current().ask(
            QStringLiteral("Would you like to alter the connection parameters to match the "
                           "current connection?"),
            Operator::Buttons::YesNo, 10, logLine) == Operator::Answer::Yes) {
        // Copying the link fields lets the other instrument reach this head with the settings now
        // in use.
        TInstrumentConfig& config = other.instrumentConfig();
        config.ConnectionType = settings().ConnectionType;
        config.COM_Port = settings().COM_Port;
        config.BaudRate = settings().BaudRate;
        config.InstrumentHost = settings().InstrumentHost;
        config.IP_Port = settings().IP_Port;
        other.noteStatusChanged();
    }
    // The other instrument's window is shown and this one's hidden whether or not the settings
    // were copied. Returning false still fails this READ ID.
    other.setWindowShowing(true);
    host.setWindowShowing(false);
    host.noteStatusChanged();
    return false;
}

// The Instrument menu's "Test": the RF board's software version and temperature, judged.
void ConnectionSequence::testRfBoard() {
    // Clearing the version and setting the raw temperature to -1 let finishRfBoardTest tell a
    // missing answer from a real one.
    state.rfVersion.clear();
    pump.safety.rawRfTemperature = -1;
    queue.addInternal(QStringLiteral("READ RF_SOFTVER"));
    queue.addInternal(QStringLiteral("READ RF_TEMP"))->StepKind = 2;
    pump.executeQueue();
}

void ConnectionSequence::finishRfBoardTest() {
    host.log(QStringLiteral("Test finished"));
    // The version passes when it is non-empty and its first character is not 0xFF.
    if (!state.rfVersion.isEmpty() && state.rfVersion.at(0) != QChar(0xFF))
        host.log(QStringLiteral("RF software version OK: ") + state.rfVersion);
    else
        host.logError(QStringLiteral("Bad RF software version"));
    const TEmissionSafety& safety = pump.safety;
    // A raw value still at -1 means no RF temperature arrived, so no verdict on it is logged.
    if (safety.rawRfTemperature == -1) return;
    // To pass, the raw value must be neither 0 nor 16777215, and the converted temperature must be
    // at most 55.
    if (safety.rawRfTemperature != 0 && safety.rawRfTemperature != 16777215 &&
        safety.rfTemperature <= 55)
        host.log(formatText(QStringLiteral("RF temperature OK: %0.2f"), {safety.rfTemperature}));
    else
        host.logError(formatText(QStringLiteral("Bad or high RF temeparture: %0.2f"),
                                 {safety.rfTemperature}));
}
