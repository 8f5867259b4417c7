// Bringing the link to a head up and down, the handshake, and what the head's identity answers
// establish.
#include "base/Clock.h"
#include "base/Operator.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"
#include "engine/TransactionEngine.h"
#include "formats/HexForm.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "link/HeadLink.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace {
QString serialOf(const QByteArray& id) {
    return QString::fromLatin1(id.left(6).toHex().toUpper());
}

int bcd(const QByteArray& bytes, int index) {
    const int value = index < bytes.size() ? quint8(bytes.at(index)) : 0;
    return (value >> 4) * 10 + (value & 0x0F);
}

QString binaryNibble(int value) {
    return QStringLiteral("%1").arg(value & 0x0F, 8, 2, QLatin1Char('0'));
}
} // namespace

bool TformServer::isConnected() const {
    return isVirtual() || (link && link->isUp());
}

void TformServer::resetConnectionState() {
    queue->ProtocolLevel = 0;
    // A scan that needs the link (its first SET MASS connects) keeps its values; an aborted one
    // stays aborted, so a scan cut by a head reset ends instead of running on as a trend at 0.
    if (!scanQueued()) queue->Scan = ScanState();
    pump->connectionStarted();
}

bool TformServer::scanQueued() const {
    for (int i = 0; i < queue->count(); ++i)
        if (queue->commandAt(i)->Kind == CommandKind::ScanStep) return true;
    return false;
}

bool TformServer::connectInstrument(bool handshake) {
    if (connecting) return isConnected();
    resetConnectionState();
    if (isVirtual()) return true;
    log(Messages::text("strtc_ConnectingToInstrument"));
    cachedVersion.clear();
    cachedId.clear();
    connecting = true;
    if (TTarnCommand* current = queue->current()) {
        current->Progress = 10;
        sendProgress(Messages::text("strtc_ConnectingToInstrument"));
    }
    // A fresh transport each time, so it takes the port, speed or host set since the last one.
    if (link) {
        if (link->isUp()) link->close(true);
        link.release()->deleteLater();
    }
    link = linkFactory ? linkFactory(*this) : makeHeadLink();
    pump->transactions().attach(link.get());
    const bool up = link && link->open();
    if (up) portFailed = false;
    if (up && handshake) {
        log(Messages::text("strtc_ConnectionEstablished"));
        pump->gain.handshakeLinkUp();
        if (debug.Handshake) queueHandshake();
        pump->gain.handshakeQueued();
        connecting = false;
        pump->executeQueue();
    }
    if (!up) logError(Messages::text("strtc_ConnectionFailed"));
    connecting = false;
    emit statusChanged();
    return isConnected();
}

void TformServer::queueHandshake() {
    const TTurboGainDecimation& tgd = pump->gain.tgd;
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
    queue->prependList(steps, Messages::text("strtc_ConnectingToInstrument"));
    if (isHalHost()) {
        TTarnCommand* power =
            queue->insertBefore(QStringLiteral("HAL>READ MASS_SPEC"), queue->current());
        power->Progress = 100;
        power->StatusText = Messages::text("strtc_ConnectingToInstrument");
    }
}

void TformServer::waitUntilIdle() {
    // Reached from inside a turn of the queue loop (a wait below us pumped events), the queue
    // cannot move until we return: waiting would only hang.
    if (pump->isLooping()) return;
    // Commands end by their answers or time-outs, which arrive while this loop runs; the bound
    // only guards against a queue that never empties.
    QDeadlineTimer deadline(10 * 60 * 1000);
    while ((busy || queue->count() > 0) && !deadline.hasExpired()) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
    }
}

void TformServer::parkHead() {
    if (!(isHalHost() && !massSpecOn)) {
        queue->addInternal(QStringLiteral("SET SEM_VOLTAGE 0"));
        queue->addInternal(QStringLiteral("SET MASS 0"));
        log(Messages::text("strtc_MassSEMParked"));
    }
    executeQueue();
}

bool TformServer::disconnectInstrument(bool park) {
    if (!isConnected() || isVirtual()) return true;
    if (park && !sessionEnding) {
        parkHead();
        if (debug.EmissionAlwaysON && !portFailed) queue->addInternal(QStringLiteral("SET HT OFF"));
        if (!debug.EmissionAlwaysON && !portFailed && !(isHalHost() && !massSpecOn))
            askToSwitchEmissionOff();
        waitUntilIdle();
    }
    if (link) link->close();
    emit statusChanged();
    return !isConnected();
}

// A client's DISCONNECT parks the head and asks about emission through steps put in front of it,
// so the queue it heads keeps moving; its completion then only closes the link. The steps do not
// bind it: a failed park step never keeps the link up.
bool TformServer::parkBeforeDisconnect(TTarnCommand& command) {
    if (isVirtual() || !isConnected() || sessionEnding) return false;
    const bool adapterOff = isHalHost() && !massSpecOn;
    const bool askEmission = !debug.EmissionAlwaysON && !portFailed && !adapterOff;
    const auto before = [&](const char* text) {
        queue->insertBefore(QString::fromLatin1(text), &command)->Parent = CommandRef();
    };
    if (command.Arg1 == 0) {
        command.Arg1 = 1;
        if (!adapterOff) {
            before("SET SEM_VOLTAGE 0");
            before("SET MASS 0");
            log(Messages::text("strtc_MassSEMParked"));
        }
        if (debug.EmissionAlwaysON && !portFailed) before("SET HT OFF");
        if (askEmission) before("READ EMISSION");
        executeQueue();
        return true;
    }
    if (command.Arg1 != 1) return false;
    command.Arg1 = 2;
    if (!askEmission || !isEmissionOn() || lastCommandFailed) return false;
    const auto answer = Operator::current().ask(Messages::text("strtc_ConfirmEmissionOff"),
                                                Operator::Buttons::YesNo, 0,
                                                [this](const QString& line) { log(line); });
    if (answer != Operator::Answer::Yes || !queue->contains(&command)) return false;
    sendEmissionOffNotice();
    before("SET EMISSION 0 0");
    before("SET HT OFF");
    executeQueue();
    return true;
}

void TformServer::askToSwitchEmissionOff() {
    queue->addInternal(QStringLiteral("READ EMISSION"));
    executeQueue();
    waitUntilIdle();
    if (!isEmissionOn() || lastCommandFailed) return;
    const auto answer = Operator::current().ask(Messages::text("strtc_ConfirmEmissionOff"),
                                                Operator::Buttons::YesNo, 0,
                                                [this](const QString& line) { log(line); });
    if (answer != Operator::Answer::Yes) return;
    sendEmissionOffNotice();
    queue->addInternal(QStringLiteral("SET EMISSION 0 0"));
    queue->addInternal(QStringLiteral("SET HT OFF"));
    executeQueue();
    waitUntilIdle();
}

void TformServer::closeLinkQuietly() {
    if (link) link->close(true);
    busy = false;
    emit statusChanged();
}

// What an accepted head answer means; an empty result fails the command.
std::optional<QString> TformServer::interpretAnswer(TTarnCommand& command) {
    const QByteArray& bytes = command.AnswerBytes;
    if (command.isRawAdapterLine()) return adapterAnswer(command);
    switch (command.Opcode) {
    case HeadOp::ReadVersion:
        return versionAnswer(command);
    case HeadOp::ReadID:
        return idAnswer(command);
    case HeadOp::ReadRFSoftVer: {
        rfVersion = QString::fromLatin1(
            bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')));
        if (rfVersion.size() <= 1 || !parseInteger(rfVersion))
            logError(QStringLiteral("Bad RF software version!"));
        return rfVersion;
    }
    case HeadOp::ReadRFID:
        rfId = serialOf(bytes);
        return rfId;
    case HeadOp::GetADCInput:
        return QString::number(bytes.isEmpty() ? 0 : quint8(bytes.at(0)));
    case HeadOp::ReadDate:
        return formatText(QStringLiteral("%d/%d/%d"), {qint64(bcd(bytes, 2)), qint64(bcd(bytes, 1)),
                                                       qint64(bcd(bytes, 0) + 2000)});
    case HeadOp::ReadTime:
        return formatText(QStringLiteral("%d:%d:%d"),
                          {qint64(bcd(bytes, 0)), qint64(bcd(bytes, 1)), qint64(bcd(bytes, 2))});
    case HeadOp::ReadStreamsPumps: {
        const int value = bytes.isEmpty() ? 0 : quint8(bytes.at(0));
        return binaryNibble(value >> 4) + ' ' + binaryNibble(value);
    }
    default:
        return command.OkReply ? QString() : command.Answer;
    }
}

std::optional<QString> TformServer::versionAnswer(TTarnCommand& command) {
    cachedVersion = command.Answer;
    QString text = cachedVersion;
    while (text.startsWith('\r') || text.startsWith('\n'))
        text.remove(0, 1);
    if (const qsizetype zero = text.indexOf(QChar(0)); zero >= 0) text.truncate(zero);
    if (text.size() <= 1) return std::nullopt;
    if (const qsizetype colon = text.indexOf(':'); colon >= 0) {
        const QString after = text.mid(colon + 1).trimmed();
        if (const auto level = parseInteger(after)) {
            queue->ProtocolLevel = int(*level);
            if (*level < 8)
                log(formatText(QStringLiteral("Warning: protocol %d is not the latest one"),
                               {*level}));
        } else {
            log(QStringLiteral("Unable to parse version string!"));
        }
    }
    const QString reply = QStringLiteral(TARN_VERSION) + QStringLiteral("\r\n") + cachedVersion;
    if (!command.Client) {
        log(Messages::text("strtc_SoftwareVersion") + reply);
        log(cachedVersion);
    }
    return reply;
}

std::optional<QString> TformServer::idAnswer(TTarnCommand& command) {
    if (command.AnswerBytes.size() < 6) {
        command.Answer = QStringLiteral("!The head answered its ID with fewer than six bytes");
        return std::nullopt;
    }
    const QString serial = serialOf(command.AnswerBytes);
    if (!settings.Serial.isEmpty() && settings.Serial != serial &&
        !acceptsOtherSerial(command, serial))
        return std::nullopt;
    cachedId = command.AnswerBytes.left(6);
    settings.Serial = serial;
    if (!command.Client) log(Messages::text("strtc_ECUSerial") + serial);
    emit statusChanged();
    return serial;
}

// A head whose serial differs from the remembered one: a client is refused at once, the operator
// is asked (the question answers No by itself after ten seconds).
bool TformServer::acceptsOtherSerial(TTarnCommand& command, const QString& serial) {
    if (TformServer* other = instrumentWithSerial ? instrumentWithSerial(serial) : nullptr;
        other && other != this)
        return offerOtherConfiguration(command, serial, *other);
    command.Answer =
        '!' +
        formatText(QStringLiteral("The encountered serial number (%s) does not match the serial "
                                  "number detected on prior connection(s) (%s)."),
                   {serial, settings.Serial});
    command.Silent = true;
    if (command.Client) return false;
    const QString question = formatText(
        QStringLiteral(
            "The encountered serial number (%s) does not match the serial number detected on "
            "prior connection(s) (%s). This could mean that you are trying to connect to the "
            "wrong instrument. Are you sure you want to proceed?"),
        {serial, settings.Serial});
    const bool yes = Operator::current().ask(question, Operator::Buttons::YesNo, 10,
                                             [this](const QString& line) { log(line); }) ==
                     Operator::Answer::Yes;
    command.Silent = !yes;
    return yes;
}

std::optional<QString> TformServer::adapterAnswer(TTarnCommand& command) {
    QString value = command.Answer.trimmed();
    if (const qsizetype colon = value.indexOf(':'); colon >= 0)
        value = value.mid(colon + 1).trimmed();
    const QString text = command.Text.trimmed().toUpper();
    if (text == "HAL>READ MASS_SPEC" || text == "HAL>GET MASS_SPEC")
        massSpecOn = value == "ON";
    else if (text == "HAL>WRITE MASS_SPEC ON" || text == "HAL>SET MASS_SPEC ON")
        massSpecOn = value == "OK";
    else if ((text == "HAL>WRITE MASS_SPEC OFF" || text == "HAL>SET MASS_SPEC OFF") &&
             value == "OK")
        massSpecOn = false;
    if (!command.Client) log(command.Answer.trimmed());
    return command.Answer.trimmed();
}

// The head belongs to another configured instrument: this instrument fails its READ ID (and so
// disconnects); the operator may hand this connection over to that instrument.
bool TformServer::offerOtherConfiguration(TTarnCommand& command, const QString& serial,
                                          TformServer& other) {
    command.Silent = true;
    command.Answer =
        '!' + formatText(QStringLiteral("The encountered serial number (%s) is configured under a "
                                        "different instrument name (%s)"),
                         {serial, other.settings.Name});
    const auto logLine = [this](const QString& line) { log(line); };
    const QString question =
        formatText(QStringLiteral("The encountered serial number (%s) is configured under a "
                                  "different instrument name (%s), would you like to switch "
                                  "to that configuration?"),
                   {serial, other.settings.Name});
    if (Operator::current().ask(question, Operator::Buttons::YesNo, 10, logLine) !=
        Operator::Answer::Yes)
        return false;
    if (Operator::current().ask(
            QStringLiteral("Would you like to alter the connection parameters to match the "
                           "current connection?"),
            Operator::Buttons::YesNo, 10, logLine) == Operator::Answer::Yes) {
        other.settings.ConnectionType = settings.ConnectionType;
        other.settings.COM_Port = settings.COM_Port;
        other.settings.BaudRate = settings.BaudRate;
        other.settings.InstrumentHost = settings.InstrumentHost;
        other.settings.IP_Port = settings.IP_Port;
        emit other.statusChanged();
    }
    other.windowShowing = true;
    windowShowing = false;
    emit statusChanged();
    return false;
}

// The Instrument menu's "Test": the RF board's software version and temperature, judged.
void TformServer::testRfBoard() {
    noteManualAction();
    rfVersion.clear();
    pump->safety.rawRfTemperature = -1;
    queue->addInternal(QStringLiteral("READ RF_SOFTVER"));
    queue->addInternal(QStringLiteral("READ RF_TEMP"))->StepKind = 2;
    executeQueue();
}

void TformServer::finishRfBoardTest() {
    log(QStringLiteral("Test finished"));
    if (!rfVersion.isEmpty() && rfVersion.at(0) != QChar(0xFF))
        log(QStringLiteral("RF software version OK: ") + rfVersion);
    else
        logError(QStringLiteral("Bad RF software version"));
    const TEmissionSafety& safety = pump->safety;
    if (safety.rawRfTemperature == -1) return;
    if (safety.rawRfTemperature != 0 && safety.rawRfTemperature != 16777215 &&
        safety.rfTemperature <= 55)
        log(formatText(QStringLiteral("RF temperature OK: %0.2f"), {safety.rfTemperature}));
    else
        logError(formatText(QStringLiteral("Bad or high RF temeparture: %0.2f"),
                            {safety.rfTemperature}));
}
