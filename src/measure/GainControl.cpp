/*
 * Keeps the server's record of amplifier gain, bandwidth, TGD, autorange, gain alignment and ADC
 * registers, and updates it from head commands. preExecute finishes SET AMP_BANDWIDTH, and SET TGD
 * when it is ignored or already known, on the server. complete updates the record from commands
 * without an error and returns false for commands it does not take, so other rules can complete
 * them. An autorange change is inserted around the reading step with a settle read after it, and
 * its id is marked so its completion sends a gain status notice. connectionStarted forgets
 * bandwidth and TGD, and handshakeLinkUp fills in defaults for whatever is still unknown.
 */
#include "measure/GainControl.h"

#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "formats/TextFormat.h"
#include "measure/AmpGain.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace {
// Error text set when a register answer is shorter than the registers read.
const QString notEnoughData = QStringLiteral("Not enough data in respose!");

// Names compare case-insensitively.
bool isNamed(const TTarnCommand& command, const char* name) {
    return command.Name.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// WRITE is SET by another word.
bool isSetNamed(const TTarnCommand& command, const char* name) {
    return command.isSet() && isNamed(command, name);
}

bool isReadNamed(const TTarnCommand& command, const char* name) {
    return command.Verb.compare(QLatin1String("READ"), Qt::CaseInsensitive) == 0 &&
           isNamed(command, name);
}

bool isSetTgd(const TTarnCommand& command) {
    // At old protocol levels SET TGD goes out as Write3Registers and keeps out of these rules.
    return command.Kind == HeadOp::SetTGD && command.Tgd.has_value();
}

// Only a gain index within AmpGain's range counts, so a command with an index of -1 is left to
// other rules.
bool isSetAmpGain(const TTarnCommand& command) {
    return command.Kind == HeadOp::SetGain && command.GainIndex >= 0 &&
           command.GainIndex < AmpGain::count;
}

bool isSetBandwidth(const TTarnCommand& command) {
    return command.Kind == HeadOp::SetBandwidth && isSetNamed(command, "AMP_BANDWIDTH");
}

// Marks the command done and sets its opcode to -1, logging why.
void doneOnServer(TTarnCommand& command, MeasureContext& context, const QString& logLine) {
    context.logDetail(logLine);
    command.State = CommandState::Done;
    command.Opcode = -1;
}

// The first word, with leading blanks skipped; for example, " on  x" gives "on".
QString firstWord(const QString& text) {
    static const QRegularExpression blanks(QStringLiteral("[ \\t]"));
    return text.section(blanks, 0, 0, QString::SectionSkipEmpty);
}

QString decimal(qint64 value) {
    return formatText(QStringLiteral("%d"), {value});
}

// A command that failed its translation may hold anything as its register.
int registerOf(const TTarnCommand& command) {
    try {
        return command.paramInt(0, false);
    } catch (const TarnError&) {
        return -1;
    }
}

// A single settle reading step is placed after the given command, so the next reading follows the
// change. The new step is returned.
TTarnCommand* insertSettleReadAfter(TTarnCommands& queue, const TTarnCommand* command) {
    TTarnCommand* settle = queue.insertKindAfter(CommandKind::ReadingStep, command);
    settle->SettleRead = true;
    settle->RepeatCount = 1;
    return settle;
}
} // namespace

// Every SET AMP_BANDWIDTH is done here; the log only tells whether it matched the recorded
// bandwidth.
RuleResult TGainControl::preExecute(TTarnCommand& command, MeasureContext& context) {
    if (isSetBandwidth(command)) {
        doneOnServer(command, context,
                     command.RequestedBandwidth == bandwidth
                         ? QStringLiteral("Bandwidth already set")
                         : QStringLiteral("Bandwidth ignored"));
        return RuleResult::Continue;
    }
    if (isSetTgd(command)) return setTgdRule(command, context);
    return RuleResult::NotMine;
}

RuleResult TGainControl::setTgdRule(TTarnCommand& command, MeasureContext& context) {
    if (context.debug().IgnoreBandwidth) {
        // The head keeps its rate, so the record must not take the one asked for.
        command.Tgd.reset();
        doneOnServer(command, context, QStringLiteral("TGD ignored"));
        return RuleResult::Continue;
    }
    // The TGD is skipped only when the record knows it, so after connectionStarted or
    // handshakeQueued the same TGD goes out again.
    if (tgd.isKnown() && *command.Tgd == tgd) {
        doneOnServer(command, context, QStringLiteral("TGD already set"));
        return RuleResult::Continue;
    }
    return RuleResult::NotMine;
}

bool TGainControl::complete(TTarnCommand& command, QString& answer, MeasureContext& context) {
    // A command with an error text changes nothing in the record.
    if (!command.ErrorText.isEmpty()) return false;
    if (isSetAmpGain(command)) {
        completeAmpGain(command, context);
        return true;
    }
    if (isSetBandwidth(command)) {
        bandwidth = command.RequestedBandwidth;
        bandwidthChanged();
        return true;
    }
    if (command.Kind == HeadOp::SetTGD && isSetNamed(command, "TGD")) {
        completeTgd(command, context);
        return true;
    }
    switch (command.Kind) {
    case CommandKind::SetAutorange:
        // Anything but a first word of "ON", in any case, turns autorange off; for example, "off"
        // or "1".
        autoRange.on = firstWord(command.ParamText).toUpper() == QLatin1String("ON");
        return true;
    case CommandKind::SetGainAlignment:
        completeGainAlignment(command);
        return true;
    case CommandKind::SetGainDspAlignment:
        completeGainDspAlignment(command);
        return true;
    default:
        break;
    }
    // The virtual head answers register reads with text of its own.
    if (context.isVirtual()) return false;
    // Only the READ REGISTER and READ 3REGISTERS forms are decoded here.
    if (command.Kind == HeadOp::ReadRegister && isReadNamed(command, "REGISTER")) {
        answer = completeRegisterRead(command, 1);
        return true;
    }
    if (command.Kind == HeadOp::Read3Registers && isReadNamed(command, "3REGISTERS")) {
        answer = completeRegisterRead(command, 3);
        return true;
    }
    return false;
}

void TGainControl::completeAmpGain(TTarnCommand& command, MeasureContext& context) {
    gainIndex = command.GainIndex;
    gainChanged();
    sendGainNoticeIfAutorange(command, context);
}

void TGainControl::completeTgd(TTarnCommand& command, MeasureContext& context) {
    if (!command.Tgd) return; // ignored by the debug option
    tgd = *command.Tgd;
    tgdChanged();
    sendGainNoticeIfAutorange(command, context);
    // With the debug option, the remembered calibration registers are rewritten after every TGD
    // change.
    if (context.debug().AutoResetCalRegisters) restoreCalibrationRegisters(command, context);
}

void TGainControl::completeGainAlignment(const TTarnCommand& command) {
    // Only an empty parameter clears the table; other text is not handled here.
    if (!command.ParamText.trimmed().isEmpty()) return;
    alignment.clearEntries();
    alignmentMemo.clear();
}

void TGainControl::completeGainDspAlignment(TTarnCommand& command) {
    try {
        alignment.load(command.ParamText);
        alignmentMemo = alignment.memoText();
    } catch (const TarnError& error) {
        // load has already left the list empty, so the memo is cleared to match, and the error
        // goes to the command.
        alignmentMemo.clear();
        command.ErrorText = error.message();
    }
}

// Each answer byte is stored at the base register plus its offset and printed in decimal. For
// example, base 10 with bytes 0x01 0xFF 0x20 stores registers 10 to 12 and answers "1 255 32".
QString TGainControl::completeRegisterRead(TTarnCommand& command, int count) {
    const QByteArray& bytes = command.AnswerBytes;
    if (bytes.size() < count) {
        command.ErrorText = notEnoughData;
        return {};
    }
    const int base = registerOf(command);
    QStringList values;
    for (int i = 0; i < count; ++i) {
        const auto value = quint8(bytes.at(i));
        registers.store(base + i, value);
        values << decimal(value);
    }
    return values.join(QLatin1Char(' '));
}

QString TGainControl::gainName() const {
    return AmpGain::name(gainIndex);
}

// Gain name, TGD gain factor, decimation and SEM volts, as in "G: <gain> x<factor> <decimation>d
// <volts>V".
QString TGainControl::gainNoticeText(int semVoltage) const {
    return formatText(
        QStringLiteral("G: %s x%d %dd %dV"),
        {gainName(), qint64(tgd.gainFactor()), qint64(tgd.Decimation), qint64(semVoltage)});
}

void TGainControl::sendGainNoticeIfAutorange(const TTarnCommand& command, MeasureContext& context) {
    // A notice goes out only for commands that autorange marked.
    if (takeAutorangeMark(command)) context.sendStatusNotice(gainNoticeText(semVoltage()));
}

void TGainControl::markAutorangeCommand(const TTarnCommand& command) {
    // Marks of commands that failed or were dropped are let go here, so the list stays short.
    std::erase_if(autorangeCommands, [](quint64 id) { return TTarnCommand::find(id) == nullptr; });
    autorangeCommands.push_back(command.id());
}

bool TGainControl::takeAutorangeMark(const TTarnCommand& command) {
    // All marks of the id are removed, so a second call for the same command returns false.
    return std::erase(autorangeCommands, command.id()) > 0;
}

AutorangeSetting TGainControl::autorangeSetting(int semVoltage) const {
    return {semVoltage, gainIndex, tgd.Gain, tgd.Decimation};
}

// The reading is judged with the step's own autorange and settle flags. Returns false when no
// change is decided, otherwise whether the step must run again.
bool TGainControl::autorange(TTarnCommand& step, const AutorangeReading& reading, int semVoltage,
                             MeasureContext& context) {
    AutorangeReading ofStep = reading;
    ofStep.commandAllowed = step.AutorangeAllowed;
    ofStep.settleRead = step.SettleRead;
    const AutorangeSetting setting = autorangeSetting(semVoltage);
    const AutorangeDecision decision = decideAutorange(autoRange, ofStep, setting, alignment);
    if (decision.change == AutorangeDecision::Change::None) return false;
    applyAutorange(step, decision, context);
    return decision.rerun;
}

void TGainControl::applyAutorange(TTarnCommand& step, const AutorangeDecision& decision,
                                  MeasureContext& context) {
    TTarnCommands& queue = context.queue();
    const QString text = decision.commandText(tgd.Decimation);
    // For a rerun, the change goes before the step, so the settle read lands between them.
    // Otherwise it goes after the step.
    TTarnCommand* change =
        decision.rerun ? queue.insertBefore(text, &step) : queue.insertAfter(text, &step);
    markAutorangeCommand(*change);
    insertSettleReadAfter(queue, change);
    if (!decision.rerun) return;
    // Setting the step back to New, with the readings reset, makes it run again after the change
    // and the settle read.
    step.State = CommandState::New;
    resetReadings();
}

void TGainControl::connectionStarted() {
    // -1 means the bandwidth is unknown until handshakeLinkUp.
    bandwidth = -1;
    tgd.clear();
}

void TGainControl::handshakeLinkUp() {
    // Defaults apply only to what is still unknown: bandwidth 2 and an initialised TGD.
    if (bandwidth == -1) bandwidth = 2;
    if (!tgd.isKnown()) tgd.initialise();
}

void TGainControl::handshakeQueued() {
    // Clearing the TGD keeps the next SET TGD from being skipped as already set.
    tgd.clear();
}

void TGainControl::restoreCalibrationRegisters(const TTarnCommand& after, MeasureContext& context) {
    TTarnCommands& queue = context.queue();
    TTarnCommand* first = queue.insertAfter(
        QStringLiteral("SET REGISTER 10 ") + decimal(calibrationRegister10), &after);
    // Inserted after the first, so the order is register 10, register 14, then the settle read.
    TTarnCommand* second = queue.insertAfter(
        QStringLiteral("SET REGISTER 14 ") + decimal(calibrationRegister14), first);
    insertSettleReadAfter(queue, second);
}

// The master switch and both switching kinds follow one flag.
void TGainControl::setAutorangeActive(bool active) {
    autoRange.on = active;
    autoRange.amplifierSwitching = active;
    autoRange.dspSwitching = active;
}

void TGainControl::registerReadFailed(const TTarnCommand& command, const QString& failedText) {
    // Only single-register reads record a failure against their register.
    if (command.Kind == HeadOp::ReadRegister) registers.markFailed(registerOf(command), failedText);
}

void TGainControl::readRegisters(MeasureContext& context) {
    // Queues a READ REGISTER for each readable register, then runs them together.
    for (int reg = 0; reg < TAdcRegisters::count; ++reg)
        if (TAdcRegisters::isReadable(reg))
            context.queue().addInternal(QStringLiteral("READ REGISTER ") + decimal(reg));
    context.executeQueue();
}

void TGainControl::writeRegister(int reg, const QString& hexValue, MeasureContext& context) {
    if (reg < 0 || reg >= TAdcRegisters::count)
        throw TarnError(formatText(QStringLiteral("Register %d does not exist"), {qint64(reg)}));
    // The command's own "$" form reads the hexadecimal digits and checks the byte range.
    TTarnCommand typed(QStringLiteral("SET REGISTER $") + hexValue.trimmed());
    typed.cut();
    const quint8 value = typed.paramByte(0);
    context.queue().addInternal(QStringLiteral("SET REGISTER ") + decimal(reg) + ' ' +
                                decimal(value));
    context.executeQueue();
}

void TGainControl::autoCalibrate(MeasureContext& context) {
    context.queue().addInternal(QStringLiteral("SET REGISTER 5 36"));
    context.executeQueue();
}

void TGainControl::setDataRate(MeasureContext& context) {
    context.queue().addInternal(dataRate.commandText());
    context.executeQueue();
}

void TGainControl::queueAmplifierGain(int index, MeasureContext& context) {
    const QString name = AmpGain::name(index);
    if (name.isEmpty())
        throw TarnError(
            formatText(QStringLiteral("Gain index %d does not exist"), {qint64(index)}));
    // An unknown index gives an empty name and throws before anything is queued.
    context.queue().addInternal(QStringLiteral("SET AMP_GAIN ") + name)->ShowInLog = true;
    context.executeQueue();
}
