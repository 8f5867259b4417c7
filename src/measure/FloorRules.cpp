// The noise-floor side of the reading rules: measuring a floor once per gain and rate, using it
// and answering READ FLOORS.
#include "commands/TarnCommands.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "measure/ReadingRules.h"
#include "texts/Messages.h"

namespace {
// Rounds half to even and prints at least six upper-case hex digits, zero-padded; for example,
// 255.5 rounds to 256 and prints as "000100".
QString hex6(double value) {
    return formatText(QStringLiteral("%06X"), {qint64(roundHalfEven(value))});
}
} // namespace

// A cached floor for the current gain index and bandwidth lets the command go on at once.
// Otherwise, on its first run, a noise-floor measurement and a SET AMP_GAIN of the current gain
// are queued ahead of the command. Both are parented to it, and the queue is run.
RuleResult TReadingRules::readFloors(TTarnCommand& command, MeasureContext& context) {
    if (noiseFloors.findFloor(instrument.gainIndex(), instrument.bandwidth()))
        return RuleResult::Continue;
    if (command.Executions > 1) {
        // One measurement per request: a floor that still is not there will not come by measuring
        // again.
        command.ErrorText = Messages::text("strtc_CantCalcNoiseFloor");
        return RuleResult::Continue;
    }
    TTarnCommands& queue = context.queue();
    // The Parent link ties a failure of the measurement to this READ FLOORS. The gain step's
    // pointer is checked before use, and the measurement's is not.
    queue.insertKindBefore(CommandKind::NoiseFloorMeasurement, &command)->Parent = &command;
    if (TTarnCommand* gain = queue.insertBefore(
            QStringLiteral("SET AMP_GAIN ") + gainName(instrument.gainIndex()), &command))
        gain->Parent = &command;
    context.executeQueue();
    // Handled leaves the command waiting behind the inserted steps. When it runs again, Executions
    // is above 1, and the check above stops a second measurement.
    return RuleResult::Handled;
}

// Runs only on the first execution. It clears the readings buffer and its last average, so the
// floor stored later comes from this measurement's own reading, and it asks for settling.
RuleResult TReadingRules::startFloorMeasurement(TTarnCommand& command, MeasureContext& context) {
    if (command.Executions > 1) return RuleResult::Continue;
    buffer.reset();
    buffer.setLastAverage(0);
    buffer.requestSettling();
    TTarnCommands& queue = context.queue();
    const TInstrumentConfig& config = context.settings();
    // The averaging in force now is captured before the steps below change it, so it is restored
    // after the measurement.
    queue.insertAfter(formatText(QStringLiteral("SET AVERAGING %d"), {qint64(buffer.averaging())}),
                      &command);
    // Both restores go after the command, and SET MASS 0 is inserted last, directly after it.
    queue.insertAfter(QStringLiteral("SET MASS 0"), &command);
    // Averaging and mass are set from the instrument settings for the noise reading, then one
    // electrometer reading is taken.
    const QStringList steps = {
        formatText(QStringLiteral("SET AVERAGING %d"), {qint64(config.NoiseReadings)}),
        QStringLiteral("SET MASS ") + formatGeneral(config.NoiseMass),
        QStringLiteral("READ ELECTROMETER")};
    for (const QString& text : steps) {
        // Bound to the measurement, so that a failed step stores no floor.
        if (TTarnCommand* step = queue.insertBefore(text, &command)) {
            step->Parent = &command;
            // Autorange must not change the gain during the reading, because the floor is stored
            // under the gain index in force when the measurement completes.
            step->AutorangeAllowed = false;
        }
    }
    context.executeQueue();
    return RuleResult::Handled;
}

// Returns true for the four floor kinds and false for any other, so other rules can complete the
// command.
bool TReadingRules::completeFloors(TTarnCommand& command, QString& answer,
                                   MeasureContext& context) {
    switch (command.Kind) {
    case CommandKind::ReadFloors:
        useFloor(context);
        // Without a floor in use, the answer is the error text prefixed with '!'.
        answer = noiseFloors.floorInUse() ? floorsReply(context)
                                          : '!' + Messages::text("strtc_CantCalcNoiseFloor");
        return true;
    case CommandKind::NoiseFloorMeasurement:
        storeMeasuredFloor();
        return true;
    case CommandKind::ClearFloors:
        noiseFloors.clearFloors();
        return true;
    case CommandKind::SetFloorsType:
        // The instrument hears of the type only when setFloorType accepts the parameter.
        if (noiseFloors.setFloorType(command.paramString(0, false)))
            instrument.floorTypeChosen(TNoiseFloors::comboIndexOf(noiseFloors.floorType()));
        return true;
    default:
        return false;
    }
}

// The values the READ ELECTROMETER of the measurement kept at its reset.
void TReadingRules::storeMeasuredFloor() {
    // The maximum, average and minimum are rounded half to even. The stored floor becomes the one
    // in use.
    TNoiseFloorData floor;
    floor.Gain = quint8(instrument.gainIndex());
    floor.Rate = instrument.bandwidth();
    floor.RegisterC = instrument.registerC();
    floor.RegisterD = instrument.registerD();
    floor.MaxNoise = double(roundHalfEven(buffer.lastMaximum()));
    floor.AverageNoise = double(roundHalfEven(buffer.lastAverage()));
    floor.MinNoise = double(roundHalfEven(buffer.lastMinimum()));
    noiseFloors.useFloor(noiseFloors.storeFloor(floor));
}

void TReadingRules::useFloor(MeasureContext& context) {
    // A virtual head gets a floor that carries only the gain and rate, with its other fields left
    // at their defaults.
    if (context.isVirtual()) {
        TNoiseFloorData silent;
        silent.Gain = quint8(instrument.gainIndex());
        silent.Rate = instrument.bandwidth();
        noiseFloors.useFloor(silent, false);
        return;
    }
    const std::optional<TNoiseFloorData> found =
        noiseFloors.findFloor(instrument.gainIndex(), instrument.bandwidth());
    if (found) {
        // This range, from referenceMinimum up to kAdcFullRange, is only logged. Zero is replaced
        // with 1.
        double range = kAdcFullRange - noiseFloors.referenceMinimum;
        if (range == 0) range = 1;
        context.logDetail(QStringLiteral("Cached noise floor found"));
        context.logDetail(formatText(
            QStringLiteral("Noise for %s min=%s, average=%s, max=%s, aligned range = %s"),
            {gainName(instrument.gainIndex()), hex6(found->MinNoise), hex6(found->AverageNoise),
             hex6(found->MaxNoise), hex6(range)}));
    }
    // When nothing is cached, the empty optional is passed on as it is.
    noiseFloors.useFloor(found);
}

// Three numbers in %e form: the floor value, the fixed 16777210, and the spread max minus min,
// each converted to units. It needs a floor in use, which completeFloors checks before calling.
QString TReadingRules::floorsReply(const MeasureContext& context) const {
    const TNoiseFloorData& floor = *noiseFloors.floorInUse();
    return formatText(QStringLiteral("%e %e %e"),
                      {toUnits(noiseFloors.floorValue(), context), toUnits(16777210, context),
                       toUnits(floor.MaxNoise, context) - toUnits(floor.MinNoise, context)});
}
