/*
 * Guards filament emission against missing high tension, a failed RF test and overheating, and
 * decodes the head's emission, filament, interlock and temperature answers. preExecute runs before
 * a command is carried out. It can queue prerequisite commands ahead of that command, linked
 * through Parent, and re-run the queue, or it can complete the command with an error. complete
 * runs on each answer, updates the shared emission, HT, filament and temperature state, and
 * returns true when it has filled the reply. The ECU and RF temperature readings call safetyCheck,
 * which sets the temperature lock that refuseWhenHot and setEmission enforce and queues an
 * emission shutdown.
 */
#include "measure/EmissionSafety.h"

#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "formats/DateTimeFormat.h"
#include "formats/HexForm.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "log/InstrumentLog.h"
#include "texts/Messages.h"

#include <cmath>

namespace {
constexpr double fullScale = 16777215.0;
const QString highTemperature = QStringLiteral("High temperature");

int byteAt(const QByteArray& bytes, int index) {
    // Missing bytes read as 0, so a short answer decodes as zeros.
    return index < bytes.size() ? quint8(bytes.at(index)) : 0;
}

bool isSet(const TTarnCommand& command, const char* name) {
    return command.isSet() && command.Name == QLatin1String(name);
}

void completeWithError(TTarnCommand& command, const QString& error) {
    command.ErrorText = error;
    command.State = CommandState::Done;
    // The command is finished locally with its error text, with no head operation left.
    command.Opcode = -1;
}

// Heads below protocol level 7 lack the RF temperature operations: the translator keeps the
// kind and leaves the command without an operation code, and the answer is completed here.
int operationOf(const TTarnCommand& command) {
    const bool answeredHere =
        command.Opcode < 0 && command.ErrorText.isEmpty() &&
        (command.Kind == HeadOp::ReadRFTemp || command.Kind == HeadOp::SetRFTemp);
    // For these commands the kind serves as the operation in complete's switch.
    return answeredHere ? command.Kind : command.Opcode;
}

QString hexPairs(const QByteArray& bytes, std::initializer_list<int> indexes) {
    QByteArray picked;
    for (const int index : indexes)
        picked.append(char(byteAt(bytes, index)));
    // Bytes are taken in the listed order, so {5, 4, 3} shows the most significant byte first.
    return hexForm(picked);
}
} // namespace

void TEmissionSafety::connectionStarted(double now) {
    rfTestState = RfTestNotDone;
    // Starting the lock timer now keeps an unlocked RF from counting as unlocked too long right
    // after connecting.
    lastLockedTime = now;
}

QString TEmissionSafety::statusText() const {
    if (!emissionOn) return Messages::text("strtc_EmissionOff");
    // A filament number of 0 means unknown and shows as "?".
    return Messages::text("strtc_EmissionOn") + QStringLiteral(" @ ") +
           Messages::text("strtc_Filament") + QStringLiteral(" #") +
           (filament > 0 ? QString::number(filament) : QStringLiteral("?"));
}

RuleResult TEmissionSafety::preExecute(TTarnCommand& command, MeasureContext& context) {
    // The checks run in this order: a SET HT that does not say ON while emission is on first gets
    // SET EMISSION 0 0 queued ahead of it, unless EmissionAlwaysON is set.
    if (command.Opcode == HeadOp::SetEmission) return setEmission(command, context);
    if (command.Kind == CommandKind::ReadRfTest) return rfTest(command, context);
    if (command.Kind == CommandKind::ReadFilMonitorAdc) return oldFilamentMonitor(command, context);
    if (command.Opcode == HeadOp::SetHT && !htParamOn(command) && emissionOn &&
        !context.debug().EmissionAlwaysON) {
        TTarnCommand* off =
            context.queue().insertBefore(QStringLiteral("SET EMISSION 0 0"), &command);
        off->Parent = &command;
        context.sendEmissionOffNotice();
        context.executeQueue();
        return RuleResult::Handled;
    }
    return refuseWhenHot(command);
}

bool TEmissionSafety::htParamOn(const TTarnCommand& command) {
    // The comparison ignores case; a missing parameter counts as off.
    return command.Params.value(0).toUpper() == QLatin1String("ON");
}

// Under the temperature lock nothing that would heat the head further or read at a mass runs.
RuleResult TEmissionSafety::refuseWhenHot(TTarnCommand& command) const {
    if (!temperatureLock) return RuleResult::NotMine;
    const bool semUp = isSet(command, "SEM_VOLTAGE") && command.paramInt(0, false) > 0;
    // Only a SEM voltage above 0 or a reading at a set mass is refused; Continue passes on the
    // already completed command.
    if (!semUp && command.Kind != CommandKind::ReadAdcSetMass) return RuleResult::NotMine;
    completeWithError(command, highTemperature);
    return RuleResult::Continue;
}

RuleResult TEmissionSafety::setEmission(TTarnCommand& command, MeasureContext& context) {
    const int p0 = command.paramInt(0, false);
    const int p1 = command.paramInt(1, false);
    // Emission counts as requested only when both parameters are at least 1; SET EMISSION 0 0 goes
    // straight through.
    emissionRequested = p0 >= 1 && p1 >= 1;
    if (emissionRequested && !htOn) {
        // The parent link makes a failing HT step fail this command instead of asking again.
        context.queue().insertBefore(QStringLiteral("SET HT ON"), &command)->Parent = &command;
        context.executeQueue();
        return RuleResult::Handled;
    }
    if (emissionRequested && temperatureLock) {
        completeWithError(command, highTemperature);
        return RuleResult::Continue;
    }
    if (emissionRequested && context.debug().UseRFTest && !context.isVirtual()) {
        // A failed test is retried only after 10 seconds; times are in days, hence kSecondInDays.
        const bool stale =
            rfTestState == RfTestFailed && context.now() - rfTestTime > 10 * kSecondInDays;
        if (rfTestState == RfTestNotDone || stale) {
            context.queue().insertBefore(QStringLiteral("READ RF_TEST"), &command)->Parent =
                &command;
            context.executeQueue();
            return RuleResult::Handled;
        }
    }
    // Any failed state that was not retried above, including with the RF test off or on the
    // virtual head, refuses emission with the stored frequency.
    if (emissionRequested && rfTestState == RfTestFailed) {
        completeWithError(
            command,
            formatText(QStringLiteral("RF test failed at %0.2fHz - please try re-tuning the "
                                      "RF frequency."),
                       {rfFrequency}));
        return RuleResult::Continue;
    }
    filament = p0;
    return RuleResult::Continue;
}

RuleResult TEmissionSafety::rfTest(TTarnCommand& command, MeasureContext& context) {
    if (command.Executions > 1) return RuleResult::Continue; // the readings are in: evaluate
    // Without a frequency the test fails at once; the time stamp makes the next attempt wait the
    // 10 seconds.
    if (rfFrequency == 0) {
        rfTestState = RfTestFailed;
        rfTestTime = context.now();
        completeWithError(command, QStringLiteral("RF Frequency not set"));
        return RuleResult::Continue;
    }
    TTarnCommands& queue = context.queue();
    // The test reads ADC input 1 at SEM 0 with low RF gain and fixed DACs and TGD. It queues a
    // settle step repeated 9 times and two electrometer reads ahead of the test, then restores ADC
    // input 0 after it.
    queue.insertListBefore({QStringLiteral("SET SEM_VOLTAGE 0"), QStringLiteral("SET RF_GAIN LOW"),
                            QStringLiteral("SET ADC_INPUT 1"),
                            QStringLiteral("SET DACS $4000 $2000"),
                            QStringLiteral("SET TGD 2 2 2000"), QStringLiteral("SET HT ON")},
                           &command);
    TTarnCommand* settle = queue.insertKindBefore(CommandKind::ReadingStep, &command);
    settle->SettleRead = true;
    settle->RepeatCount = 9;
    queue.insertListBefore(
        {QStringLiteral("READ ELECTROMETER"), QStringLiteral("READ ELECTROMETER")}, &command);
    queue.insertAfter(QStringLiteral("SET ADC_INPUT 0"), &command);
    context.executeQueue();
    return RuleResult::Handled;
}

bool TEmissionSafety::complete(TTarnCommand& command, QString& answer, MeasureContext& context) {
    // A failed SET RF_FREQ leaves the stored frequency unchanged.
    if (command.Opcode == HeadOp::SetRFFreq && command.ErrorText.isEmpty()) {
        rfFrequency = command.paramFloat(0, false);
        // Without the RF test nothing else would switch the high tension on.
        if (context.debug().EmissionAlwaysON || !context.debug().UseRFTest)
            context.queue().insertAfter(QStringLiteral("SET HT ON"), &command);
    }
    if (context.isVirtual()) {
        // The virtual head keeps no temperatures; only the switches are followed.
        if (command.Opcode == HeadOp::SetEmission && command.ErrorText.isEmpty())
            emissionOn = command.paramInt(0, false) >= 1 && command.paramInt(1, false) >= 1;
        if (command.Opcode == HeadOp::SetHT) htOn = htParamOn(command);
        return false;
    }
    const QByteArray& bytes = command.AnswerBytes;
    // Cases returning true have filled answer here; the others leave the reply alone.
    switch (operationOf(command)) {
    case HeadOp::SetEmission:
        completeSetEmission(command, answer, context);
        return true;
    case HeadOp::SetHT:
        htOn = htParamOn(command);
        return false;
    case HeadOp::ReadEmission:
        answer = readEmission(bytes, command, context);
        return true;
    case HeadOp::ReadFilament:
        filament = byteAt(bytes, 0);
        answer = QString::number(filament);
        return true;
    case HeadOp::FilamentTest:
        answer = Messages::text(byteAt(bytes, 0) == 1 ? "strtc_OK" : "strtc_Failed");
        return true;
    case HeadOp::ReadInterlock:
        // The interlock counts as closed for byte value 1 or the character '1'.
        interlockText = byteAt(bytes, 0) == 1 || byteAt(bytes, 0) == '1' ? QStringLiteral("1")
                                                                         : QStringLiteral("0");
        answer = interlockText;
        return true;
    case HeadOp::ReadFilMonitor:
        answer = filamentMonitor(command, context);
        return true;
    case HeadOp::SetDegas:
        degasOn = command.paramInt(0, false) == 1;
        // Switching degas off also records emission as off.
        if (!degasOn) emissionOn = false;
        return false;
    case HeadOp::ReadTemp:
        answer = readTemperature(bytes, command, context);
        return true;
    case HeadOp::ReadRFTemp:
        answer = readRfTemperature(command, context);
        return true;
    case HeadOp::SetRFTemp:
        rfTarget = command.paramInt(0, false);
        // targetCopy is the target that safetyCheck compares temperatures against.
        targetCopy = rfTarget;
        return false;
    default:
        break;
    }
    if (command.Kind == CommandKind::ReadRfTest && command.ErrorText.isEmpty()) {
        // Only an error-free RF test is evaluated; one that already carries an error passes on as
        // is.
        finishRfTest(command, context);
        return false;
    }
    if (command.Kind == CommandKind::ReadFilMonitorAdc) {
        const double x = context.debug().EmissionAlwaysON ? 0 : lastAverage() * 20 / fullScale;
        // With x the average in volts (0..20), the current is -(x - 10) × 1.7 / 2.1: 10 V gives 0
        // and 0 V gives about 8.095.
        filamentCurrent = -(x - 10) * 1.7 / 2.1;
        answer = context.debug().EmissionAlwaysON ? QStringLiteral("1.555")
                                                  : formatFixed(filamentCurrent, 4);
        return true;
    }
    return false;
}

void TEmissionSafety::completeSetEmission(TTarnCommand& command, QString& answer,
                                          MeasureContext& context) {
    emissionRequested = false;
    if (!command.ErrorText.isEmpty()) return; // the pipeline replies with the error
    emissionOn = command.paramInt(0, false) >= 1 && command.paramInt(1, false) >= 1;
    if (emissionOn) {
        // The filament number comes from the second parameter.
        filament = command.paramInt(1, false);
        context.log(Messages::text("strtc_EmissionOn"));
        TTarnCommand* monitor = context.queue().insertKindAfter(HeadOp::ReadFilMonitor, &command);
        // Each switch-on is followed by a filament monitor read with timeout 30.
        monitor->Timeout = 30;
    } else {
        context.log(Messages::text("strtc_EmissionOff"));
    }
    answer = Messages::text("strtc_OK");
}

QString TEmissionSafety::readEmission(const QByteArray& bytes, const TTarnCommand& command,
                                      MeasureContext& context) {
    // Little-endian 16 bits; above 2420 emission counts as on, and the shown value is (v - 2048) /
    // 375, so v = 2798 gives 2.0000.
    const int v = byteAt(bytes, 0) + 256 * byteAt(bytes, 1);
    emissionOn = v > 2420;
    // Emission found off means the RF test must run again before the next switch-on.
    if (!emissionOn) rfTestState = RfTestNotDone;
    // EmissionAlwaysON forces the state on only after the RF test reset, so the reset still
    // happens when the head reports off.
    if (context.debug().EmissionAlwaysON) emissionOn = true;
    const QString reply =
        (emissionOn ? QStringLiteral("ON ") : QStringLiteral("OFF ")) +
        formatText(QStringLiteral("%0.4f %d"), {(v - 2048) / 375.0, qint64(filament)});
    // Only readings without a client are logged.
    if (!command.Client)
        context.log(Messages::text("strtc_Emission") + QStringLiteral(": ") + reply);
    return reply;
}

QString TEmissionSafety::readTemperature(const QByteArray& bytes, const TTarnCommand& command,
                                         MeasureContext& context) {
    // A 15-bit magnitude in steps of 0.0625: bytes 90 01 give 0x190 = 400, that is 25.0.
    double value = forceTemperature ? forcedTemperature
                                    : ((byteAt(bytes, 1) & 0x7F) * 256 + byteAt(bytes, 0)) * 0.0625;
    // Sign and magnitude, not two's complement.
    if (byteAt(bytes, 1) & 0x80) value = -value;
    ecuTemperature = value;
    ecuTemperatureTime = context.now();
    const QString reply = formatGeneral(value);
    if (!command.Client) context.log(Messages::text("strtc_ECUInternalTemp") + reply);
    // The check runs after every ECU reading, forced values included.
    safetyCheck(context);
    return reply;
}

QString TEmissionSafety::readRfTemperature(TTarnCommand& command, MeasureContext& context) {
    // Below protocol level 7 the reply is the last ECU temperature followed by lock flag 1.
    if (context.protocolLevel() < 7) return formatText(QStringLiteral("%0.2f 1"), {ecuTemperature});
    const QByteArray& b = command.AnswerBytes;
    if (b.size() < 17) return QStringLiteral("!RF temperature answer too short");
    const int pwm = byteAt(b, 2);
    // A 20-bit value built from bytes 3, 4 and the low nibble of byte 5; (raw - 307200) / 4096
    // puts 409600 at 25.0.
    rawRfTemperature = byteAt(b, 3) + 256 * byteAt(b, 4) + 65536 * (byteAt(b, 5) & 0x0F);
    rfTemperature = forceRfTemperature ? forcedRfTemperature : (rawRfTemperature - 307200) / 4096.0;
    rfTemperatureTime = context.now();
    targetCopy = rfTarget;
    // ForceLocked reports locked, Normal mode is locked when byte 9 equals 1, and any other mode
    // reports unlocked.
    rfLocked = lockMode == RfLockMode::ForceLocked ||
               (lockMode == RfLockMode::Normal && byteAt(b, 9) == 1);
    if (rfLocked) lastLockedTime = context.now();
    // Bytes 10 to 12 count at 250 per second.
    const int lockSeconds = (byteAt(b, 10) + 256 * byteAt(b, 11) + 65536 * byteAt(b, 12)) / 250;
    const QString detail =
        formatText(QStringLiteral("V=%0.2f  T=%0.2f  pwm=%d"),
                   {rawRfTemperature * 2.56 / 1048575, rfTemperature, qint64(pwm)}) +
        QStringLiteral("   ") +
        formatText(
            QStringLiteral("V=%s   Target=%s i.e. %0.1f   locked=%s  lock_time=%ds  derivative=%s"),
            {hexPairs(b, {5, 4, 3}), hexPairs(b, {8, 7, 6}), targetCopy,
             rfLocked ? QStringLiteral("yes") : QStringLiteral("no"), qint64(lockSeconds),
             hexPairs(b, {16, 15, 14, 13})});
    // Above 65 the detail line goes to the error log.
    if (rfTemperature > 65)
        context.logError(detail);
    else
        context.logDetail(detail);
    safetyCheck(context);
    // The reply is the temperature with two decimals, a blank, then 1 or 0 for locked.
    return formatText(QStringLiteral("%0.2f "), {rfTemperature}) + (rfLocked ? '1' : '0');
}

// Level 7 heads measure the filament current directly; it is read up to three times while
// it settles and only the last reading replies.
QString TEmissionSafety::filamentMonitor(TTarnCommand& command, MeasureContext& context) {
    if (context.debug().EmissionAlwaysON) return QStringLiteral("1.555");
    const QByteArray& b = command.AnswerBytes;
    const double c = byteAt(b, 0) * 65536.0 + byteAt(b, 1) * 256.0 + byteAt(b, 2);
    // The 24-bit answer is inverted against full scale and scaled to 0..20 V, then converted as in
    // the ADC path of complete.
    const double x = (fullScale - c) * 20 / fullScale;
    filamentCurrent = -(x - 10) * 1.7 / 2.1;
    const int readings = command.Arg2; // readings taken before this one
    // Arg2 counts earlier reads: with 0 or 1 the read repeats, and at 2 it stops, so there are at
    // most three reads. A current above 1, or emission off, stops at once.
    if (readings > 1 || filamentCurrent > 1 || !emissionOn) {
        if (filamentMonitorSettling > 0) {
            TTarnCommand* settle =
                context.queue().insertKindAfter(CommandKind::ReadingStep, &command);
            settle->SettleRead = true;
            settle->RepeatCount = filamentMonitorSettling;
        }
    } else {
        TTarnCommand* again =
            context.queue().insertAfter(QStringLiteral("READ FIL_MONITOR"), &command);
        again->Client = command.Client;
        again->ReplyTag = command.ReplyTag;
        again->ShowInLog = command.ShowInLog;
        again->Arg2 = readings + 1;
        // The repeat takes over the client and reply tag, so only the last read answers.
        command.Client = nullptr;
    }
    return formatFixed(filamentCurrent, 4);
}

void TEmissionSafety::finishRfTest(TTarnCommand& command, MeasureContext& context) {
    rfTestTime = context.now();
    const double average = lastAverage();
    // Passing needs a non-zero average at or below 15,099,493.5, which is 90% of full scale.
    if (average != 0 && average <= 15099493.5) {
        rfTestState = RfTestPassed;
        return;
    }
    // The rounded average is logged as 8 upper-case hex digits.
    context.logError(QStringLiteral("RF test reading ") +
                     QStringLiteral("%1")
                         .arg(qint64(roundHalfEven(average)) & 0xFFFFFFFF, 8, 16, QLatin1Char('0'))
                         .toUpper());
    command.ErrorText = QStringLiteral("Unexpected RF test reading!");
    // The failed state, stamped with rfTestTime, blocks emission until the 10-second retry.
    rfTestState = RfTestFailed;
}

void TEmissionSafety::safetyCheck(MeasureContext& context) {
    const double e = ecuTemperature;
    const double r = rfTemperature;
    // A temperature of 0 counts as not yet read and clears the lock.
    if (e == 0 || r == 0) {
        temperatureLock = false;
        return;
    }
    const double now = context.now();
    // Unlocked too long means no lock for over 5 minutes while the RF temperature was read within
    // the last 4.
    const bool unlockedTooLong = !rfLocked && now - lastLockedTime > 5 * kMinuteInDays &&
                                 now - rfTemperatureTime < 4 * kMinuteInDays;
    // With a target of 40, an ECU reading above 45 or an RF reading above 43 trips the check.
    const bool over = e > targetCopy + 5 || r > targetCopy + 3 || unlockedTooLong;
    if (!over) {
        temperatureLock = false;
        return;
    }
    // With emission already off, the lock stays as it is and nothing is queued.
    if (!emissionOn) return;
    // Restarting the lock timer keeps the unlocked condition from tripping again at once.
    lastLockedTime = now;
    context.logError(formatText(
        QStringLiteral("High temperature, emission will be shut down. %0.2f %0.2f"), {e, r}));
    temperatureLock = true;
    // SET EMISSION 0 0 is queued right after the queue's current command.
    context.queue().insertAfter(QStringLiteral("SET EMISSION 0 0"), context.queue().current());
    context.sendEmissionOffNotice();
}

// Heads before protocol 7 measure the filament current on ADC input 5 at 2 Hz; the settings in
// force are put back afterwards.
RuleResult TEmissionSafety::oldFilamentMonitor(TTarnCommand& command, MeasureContext& context) {
    // On the second execution the reading is done and passes on; under EmissionAlwaysON nothing is
    // switched.
    if (command.Executions > 1 || context.debug().EmissionAlwaysON) return RuleResult::Continue;
    const int oldBandwidth = bandwidth();
    const int oldInput = adcInput();
    QStringList before;
    if (oldBandwidth != 2) before << QStringLiteral("SET AMP_BANDWIDTH 2");
    if (oldInput != 5) before << QStringLiteral("SET ADC_INPUT 5");
    // Already at bandwidth 2 and input 5, the command runs as is.
    if (before.isEmpty()) return RuleResult::Continue;
    context.queue().insertListBefore(before, &command);
    // Negative previous values are not restored; each restore is queued after the read.
    if (oldInput != 5 && oldInput >= 0)
        context.queue().insertAfter(QStringLiteral("SET ADC_INPUT ") + QString::number(oldInput),
                                    &command);
    if (oldBandwidth != 2 && oldBandwidth >= 0)
        context.queue().insertAfter(
            QStringLiteral("SET AMP_BANDWIDTH ") + QString::number(oldBandwidth), &command);
    context.executeQueue();
    return RuleResult::Handled;
}
