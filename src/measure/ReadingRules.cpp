/*
 * Turns the head's ADC answers into readings. Before a reading command is sent, ReadingStep
 * commands are inserted ahead of it and the pump is restarted. Each step's answer is fed into the
 * buffer when the step completes, and once the buffer is complete the reading command is answered
 * from its average, converted to the selected units. Settle reads are also inserted after ADC
 * input and SEM voltage changes, set commands are recorded into settings, and the floor in use is
 * dropped on gain or bandwidth changes or when it proves implausible. The buffer, settings and
 * short-answer count persist across commands, while instrument facts come through
 * ReadingInstrument and the queue, log and clock through MeasureContext.
 */
#include "measure/ReadingRules.h"

#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"

#include <QObject>
#include <cmath>

namespace {
constexpr double kSpikeLimit = 1048576; // a sixteenth of the ADC range

bool isReadingCommand(int kind) {
    return kind == CommandKind::ReadElectrometer || kind == CommandKind::ReadElectrometerVoltage ||
           kind == CommandKind::ReadElectrometerRaw || kind == CommandKind::ScanReadStep;
}

QString integerText(qint64 value) {
    return formatText(QStringLiteral("%d"), {value});
}

QString hex6(double value) {
    // The value is rounded half to even and then printed as six upper-case hex digits: 2.5 gives
    // "000002" and 3.5 gives "000004".
    return formatText(QStringLiteral("%06X"), {qint64(roundHalfEven(value))});
}
} // namespace

TReadingRules::TReadingRules(TNoiseFloors& floors, ReadingInstrument& owner)
    : noiseFloors(floors)
    , instrument(owner) {}

TReadingRules::~TReadingRules() {
    // The stop lambda captures this, so it is disconnected before the object goes away.
    QObject::disconnect(stopConnection);
}

QString TReadingRules::gainName(int gainIndex) {
    static const QStringList names = {QStringLiteral("100G"), QStringLiteral("10G"),
                                      QStringLiteral("1G"), QStringLiteral("100M")};
    // An index outside 0..3 gives an empty name, which leaves the table cell blank.
    return gainIndex >= 0 && gainIndex < names.size() ? names[gainIndex] : QString();
}

void TReadingRules::watchStops(TTarnCommands& queue) {
    // The previous connection is dropped first, so watching a new queue never leaves two
    // connections.
    QObject::disconnect(stopConnection);
    stopConnection = QObject::connect(&queue, &TTarnCommands::stopRequested,
                                      [this] { buffer.acceptAsComplete = true; });
}

void TReadingRules::stopReached() {
    buffer.acceptAsComplete = true;
    // The flag is set before the reset, so the buffer is emptied with accept-as-complete already
    // on.
    buffer.reset();
}

void TReadingRules::sessionReset() {
    buffer.sessionReset();
    // Pressure alignment returns to factor 1 and offset 0, which leaves readings unchanged.
    settings.pressureFactor = 1;
    settings.pressureOffset = 0;
}

void TReadingRules::connectionStarted() {
    buffer.reset();
    buffer.requestSettling();
}

void TReadingRules::gainChanged() {
    noiseFloors.dropFloorInUse();
    buffer.requestSettling();
}

void TReadingRules::bandwidthChanged() {
    noiseFloors.dropFloorInUse();
}

RuleResult TReadingRules::preExecute(TTarnCommand& command, MeasureContext& context) {
    const bool real = !context.isVirtual();
    // Every branch here needs a real head except the noise-floor measurement, which runs on
    // virtual heads as well.
    if (isReadingCommand(command.Kind) && real) return readingCommand(command, context);
    if (command.Kind == CommandKind::ReadingStep && real) return readingStep(command, context);
    // Executions == 1 limits this to the first execution, so retries of the input command add no
    // more settle reads.
    if (command.Kind == HeadOp::SetADCInput && real && command.Executions == 1) {
        // Bound to the input command: when it fails, its settle reads go with it.
        insertSettleRead(context.queue(), command, false, 5)->Parent = &command;
        return RuleResult::Continue;
    }
    if (command.Kind == CommandKind::ReadFloors && real) return readFloors(command, context);
    if (command.Kind == CommandKind::NoiseFloorMeasurement)
        return startFloorMeasurement(command, context);
    return RuleResult::NotMine;
}

RuleResult TReadingRules::readingCommand(TTarnCommand& command, MeasureContext& context) {
    // Only the first execution clears the buffer; when the command comes back after its steps ran,
    // the values they gathered are kept.
    if (command.Executions == 1) buffer.reset();
    if (logAdcDetails) context.logDetail(buffer.describe());
    // With an empty buffer the reading itself is not sent: a step goes in front of it, the pump
    // restarts, and the command is reached again once the step has filled the buffer. The
    // autocentre flag moves to the step, which is what starts the autocentre.
    if (buffer.count() == 0) {
        TTarnCommand* step = context.queue().insertStepBefore(CommandKind::ReadingStep, &command);
        step->Autocenter = command.Autocenter;
        context.executeQueue();
        return RuleResult::Handled;
    }
    if (compensatesSpike(command, context)) return RuleResult::Handled;
    // The scan's read step is answered from the buffer, not by one more head read.
    command.Opcode = -1;
    command.State = CommandState::Done;
    return RuleResult::Continue;
}

// A reading far from the last one is read again, measured from the middle of the two.
bool TReadingRules::compensatesSpike(TTarnCommand& command, MeasureContext& context) {
    const double last = buffer.lastAverage();
    if (buffer.adcInput != AdcInput::Electrometer || !context.debug().SpikeCompensation ||
        last == 0)
        return false;
    const double average = buffer.average();
    // With a last average of 2,000,000 and a new one of 3,100,000, the difference of 1,100,000
    // exceeds the limit: the buffer is cleared, the last average becomes 2,550,000 and a fresh
    // step is inserted. A difference exactly at the limit is accepted.
    if (std::abs(average - last) <= kSpikeLimit) return false;
    buffer.reset();
    buffer.setLastAverage((average + last) / 2);
    context.queue().insertStepBefore(CommandKind::ReadingStep, &command);
    context.executeQueue();
    return true;
}

RuleResult TReadingRules::readingStep(TTarnCommand& command, MeasureContext& context) {
    // A negative input means no ADC input has been selected yet, so input 0 is set before the step
    // reads.
    if (buffer.adcInput < 0) {
        // Bound to the step, so that a head refusing the input fails the reading instead of
        // asking for the input again and again.
        TTarnCommand* input =
            context.queue().insertBefore(QStringLiteral("SET ADC_INPUT 0"), &command);
        if (input) input->Parent = &command;
        context.executeQueue();
        return RuleResult::Handled;
    }
    // Only a settle read accepts a partly filled buffer as complete; a normal step clears that
    // flag.
    buffer.acceptAsComplete = command.SettleRead;
    // The first step after a SEM voltage change puts five settle reads in front of itself and
    // stops here. The flag is then cleared, so this happens once per change.
    if (settings.semJustSet) {
        if (!command.SettleRead) buffer.requestSettling();
        settings.semJustSet = false;
        insertSettleRead(context.queue(), command, true, 5);
        context.executeQueue();
        return RuleResult::Handled;
    }
    if (command.Autocenter) instrument.startAutocenter(command);
    if (logAdcDetails) context.logDetail(QStringLiteral("before read ADC: ") + buffer.describe());
    return RuleResult::Continue;
}

TTarnCommand* TReadingRules::insertSettleRead(TTarnCommands& queue, const TTarnCommand& at,
                                              bool before, int repeats) {
    TTarnCommand* settle = before ? queue.insertKindBefore(CommandKind::ReadingStep, &at)
                                  : queue.insertKindAfter(CommandKind::ReadingStep, &at);
    settle->SettleRead = true;
    settle->RepeatCount = repeats;
    return settle;
}

bool TReadingRules::complete(TTarnCommand& command, QString& answer, MeasureContext& context) {
    // A command that failed adds nothing to the readings or settings.
    if (!command.ErrorText.isEmpty()) return false;
    const bool real = !context.isVirtual();
    if (command.Kind == CommandKind::ReadingStep && real) {
        completeReadingStep(command, context);
        return true;
    }
    if (isReadingCommand(command.Kind) && real) {
        // A scan's read step keeps the answer it already has; every other reading is answered from
        // the buffer.
        if (command.Kind != CommandKind::ScanReadStep) answer = readingReply(command, context);
        if (command.Autocenter) answerAutocenter(answer, context);
        addTableRow(command, context);
        // Each reply empties the buffer, so the next reading starts from no values.
        buffer.reset();
        return true;
    }
    if (completeFloors(command, answer, context)) return true;
    return completeSetting(command, context);
}

void TReadingRules::completeReadingStep(TTarnCommand& command, MeasureContext& context) {
    buffer.removeZeroSpikes = context.debug().RemoveZeroSpikes;
    const IntakeConditions conditions = intakeConditions(context);
    const IntakeResult result = buffer.intakeAnswer(command.AnswerBytes, conditions);
    if (result.bufferWasFull) context.log(QStringLiteral("Max readings reached, resetting"), 1);
    // The implausible floor is deleted from the cache and dropped from use, so later readings run
    // without a floor until another is chosen.
    if (result.floorImplausible) {
        noiseFloors.removeFloor(conditions.floor->Gain, conditions.floor->Rate);
        noiseFloors.dropFloorInUse();
    }
    if (!result.taken) {
        // A full buffer always repeats the step. Otherwise the short answer is counted, and the
        // step repeats until failsAfterShortAnswers gives up; with a full buffer that count is not
        // advanced.
        if (result.bufferWasFull || !failsAfterShortAnswers(command)) ++command.RepeatCount;
        return;
    }
    shortAnswers = 0;
    // When autorange takes over, the step ends without another repeat.
    if (instrument.autorange(command)) return;
    if (!buffer.isComplete()) {
        ++command.RepeatCount;
        sendReadingProgress(command, context);
        return;
    }
    // The autocentre only advances on a completed normal read, never on a settle read.
    if (instrument.autocenterActive() && !command.SettleRead) instrument.autocenterStep(command);
}

// A head that keeps answering without a value would otherwise hold the queue for ever.
bool TReadingRules::failsAfterShortAnswers(TTarnCommand& command) {
    // With Retries 2, the first two short answers repeat the step and the third fails it. The
    // count is shared across commands and returns to 0 when a value is taken or after a failure.
    if (++shortAnswers <= command.Retries) return false;
    shortAnswers = 0;
    command.ErrorText = QStringLiteral("No ADC value in the head's answer");
    if (TTarnCommand* parent = command.Parent.get()) {
        parent->State = CommandState::Failed;
        // Setting Attempts past Retries keeps the bound parent, such as the reading or the input
        // command, from being tried again.
        parent->Attempts = parent->Retries + 1;
        parent->Answer = command.ErrorText;
    }
    return true;
}

void TReadingRules::sendReadingProgress(TTarnCommand& command, MeasureContext& context) {
    if (buffer.averaging() < 2) {
        command.Progress = 50;
        command.StatusText = QStringLiteral("Getting readings...");
    } else {
        // With averaging 8 and 3 values held, integer division gives 37 percent.
        command.Progress = buffer.count() * 100 / buffer.averaging();
        command.StatusText = QStringLiteral("Averaging...");
    }
    context.sendProgress(command.StatusText);
}

QString TReadingRules::readingReply(const TTarnCommand& command,
                                    const MeasureContext& context) const {
    const double average = buffer.average();
    switch (command.Kind) {
    case CommandKind::ReadElectrometerVoltage:
        // The average is mapped linearly, 0 to 20 and the full range to 0, so half the range
        // answers 10.
        return formatNumber(QStringLiteral("%0.8e"), 20 - average / kAdcFullRange * 20);
    case CommandKind::ReadElectrometerRaw:
        return formatNumber(context.resultFormat(), average);
    default:
        return formatNumber(context.resultFormat(), toUnits(average, context));
    }
}

bool TReadingRules::completeSetting(TTarnCommand& command, MeasureContext& context) {
    switch (command.Kind) {
    case CommandKind::SetUnits: {
        static const QStringList words = {QStringLiteral("PERCENTAGE"), QStringLiteral("VOLTS"),
                                          QStringLiteral("PRESSURE"), QStringLiteral("RAW"),
                                          QStringLiteral("AMPS")};
        const qsizetype index = words.indexOf(command.paramString(0, false).toUpper());
        // An unknown word leaves the units unchanged, but the command still counts as handled; the
        // words' order matches ReadingUnits.
        if (index >= 0) settings.units = ReadingUnits(index);
        return true;
    }
    case CommandKind::SetSettlingTime:
        settings.settlingTimeMs = command.paramInt(0, false);
        settings.settlingThreshold = command.paramFloat(1, false);
        // Auto settling is on only when the third parameter is "AUTO", in any case.
        buffer.autoSettling = command.paramString(2, false).toUpper() == QLatin1String("AUTO");
        return true;
    case CommandKind::SetAveraging:
        // Averaging below 1, zero included, becomes 1.
        buffer.setAveraging(std::max(command.paramInt(0, false), 1));
        return true;
    case CommandKind::SetTempAutoSettling:
        buffer.requestSettling();
        return true;
    case CommandKind::SetPressureAlignment:
        // Without parameters the factor is 1.
        settings.pressureFactor = command.ParamCount > 0 ? command.paramFloat(0) : 1;
        settings.pressureOffset = command.paramFloat(1, false);
        return true;
    case HeadOp::SetADCInput:
        buffer.adcInput = command.paramInt(0, false);
        return true;
    default:
        break;
    }
    // SEM_VOLTAGE is matched by name, since its Kind is not one of the cases above.
    if (command.isSet() && command.Name == QLatin1String("SEM_VOLTAGE")) {
        semVoltageSet(command);
        return true;
    }
    Q_UNUSED(context);
    // False tells the caller the command was not a setting of the readings.
    return false;
}

void TReadingRules::semVoltageSet(TTarnCommand& command) {
    // The state follows what the head was sent, which the translation limits to 0..2500 V.
    settings.semVoltage = std::clamp(command.paramInt(0, false), 0, 2500);
    settings.semOn = settings.semVoltage != 0;
    settings.semJustSet = true;
    TTarnCommands* queue = command.Queue;
    // Without a queue, only the state changes and no settle reads are added.
    if (!queue) return;
    insertSettleRead(*queue, command, false, 5);
    // At a nonzero mass, settling is also requested and one more single settle read follows the
    // command.
    if (instrument.currentMass() != 0) {
        buffer.requestSettling();
        insertSettleRead(*queue, command, false, 1);
    }
}

IntakeConditions TReadingRules::intakeConditions(const MeasureContext& context) const {
    const TDebugSettings& debug = context.debug();
    IntakeConditions conditions;
    conditions.semOn = settings.semOn;
    conditions.invertedFaraday = debug.InvertedFaradayReadings;
    conditions.invertUserChannel = {debug.InvertUserChannel1, debug.InvertUserChannel2,
                                    debug.InvertUserChannel3};
    conditions.maskLowFaraday = debug.MaskLowFaraday;
    conditions.floor = noiseFloors.floorInUse();
    conditions.mass = instrument.currentMass();
    // now and massSetTime are in days, so dividing by a second in days and multiplying by 1000
    // gives milliseconds: a quarter second since the mass was set is 250.
    const double sinceMassSet = (context.now() - instrument.massSetTime()) / kSecondInDays * 1000;
    // A settling time of 0 turns the window off. Otherwise the window covers the settling time
    // after a mass step at least as large as the threshold.
    conditions.insideSettlingWindow = settings.settlingTimeMs > 0 &&
                                      instrument.lastMassStep() >= settings.settlingThreshold &&
                                      sinceMassSet < settings.settlingTimeMs;
    return conditions;
}

UnitConditions TReadingRules::unitConditions(const MeasureContext& context) const {
    UnitConditions conditions;
    conditions.units = settings.units;
    conditions.mass = instrument.currentMass();
    conditions.semVoltage = settings.semVoltage;
    conditions.gainIndex = instrument.gainIndex();
    conditions.dspGain = instrument.dspGain();
    conditions.floor = noiseFloors.floorInUse();
    conditions.floorValue = noiseFloors.floorValue();
    conditions.referenceFloorMinimum = noiseFloors.referenceMinimum;
    conditions.noiseCompensation = context.debug().NoiseCompensation;
    conditions.pressureFactor = settings.pressureFactor;
    conditions.pressureOffset = settings.pressureOffset;
    // The buffer calls back through this during conversion, so the instrument's alignment is
    // applied at that moment.
    conditions.align = [this](int sem, int gain, int dsp, double raw) {
        return instrument.align(sem, gain, dsp, raw);
    };
    return conditions;
}

double TReadingRules::toUnits(double raw, const MeasureContext& context) const {
    return buffer.toUnits(raw, unitConditions(context));
}

double TReadingRules::lastAverageInUnits(const MeasureContext& context) const {
    return toUnits(buffer.lastAverage(), context);
}

void TReadingRules::addTableRow(const TTarnCommand& command, MeasureContext& context) {
    const TDebugSettings& debug = context.debug();
    // Rows are logged only in service mode with table logging on, and during a benchmark only when
    // benchmark logging is also on.
    if (!debug.LogReadingsinTable || !instrument.serviceMode()) return;
    if (instrument.benchmarkRunning() && !debug.LogReadingsInBenchmarks) return;
    const double average = buffer.average();
    const int gain = instrument.gainIndex();
    const auto entry = instrument.alignmentEntry(settings.semVoltage, gain, instrument.dspGain());
    // The average appears three ways: as a time-stamped hex code, on the same 0..20 scale as the
    // voltage reply, and next to the gain, SEM voltage, input, mass, DAC codes, the alignment pair
    // when there is one, and the command id.
    table.add({timeOfDay(fromDays(context.now()).time()), hex6(average),
               formatFixed(average / kAdcFullRange * 20, 6), gainName(gain), instrument.tgdText(),
               integerText(settings.semVoltage), integerText(buffer.adcInput),
               formatFixed(instrument.currentMass(), 2), integerText(instrument.rfCode()),
               integerText(instrument.dac1Code()), QString(),
               entry ? formatFixed(entry->first, 6) : QString(),
               entry ? formatFixed(entry->second, 6) : QString(),
               integerText(qint64(command.id()))});
}

// READ ADC_SET_MASS and READ ADC_SET_DACS read the point at the DACs in force and then set new
// ones: the reading is taken like a reading step's and replied at once. False when autorange
// changed the gain and the command runs again.
bool TReadingRules::takeReadAndSet(TTarnCommand& command, QString& answer,
                                   MeasureContext& context) {
    buffer.removeZeroSpikes = context.debug().RemoveZeroSpikes;
    const IntakeResult result = buffer.intakeAnswer(command.AnswerBytes, intakeConditions(context));
    // Autorange is consulted only when the answer gave a value; otherwise the reply is still made
    // from what the buffer holds.
    if (result.taken && instrument.autorange(command)) return false;
    answer = formatNumber(context.resultFormat(), toUnits(buffer.average(), context));
    addTableRow(command, context);
    buffer.reset();
    return true;
}

// An autocentre reading answers the value at the centre it found and that centre's mass.
void TReadingRules::answerAutocenter(QString& answer, const MeasureContext& context) {
    const auto centre = instrument.finishAutocenter(buffer.average());
    // Without a centre, the ordinary reading reply stays in place.
    if (!centre) return;
    // The value in units is followed by a space and the mass to two decimals, so a mass of 28.004
    // adds " 28.00".
    answer = formatNumber(context.resultFormat(), toUnits(centre->first, context)) +
             formatText(QStringLiteral(" %0.2f"), {centre->second});
}
