// The measurement rules of the pump: safety, readings and noise floors, and the mass-to-DAC
// engine, called in one place before a command is sent and when it completes.
#include "engine/Pipeline.h"

#include "base/Clock.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "engine/InstrumentHost.h"

namespace {
// What the readings learn about the instrument from the other measurement parts.
class PipelineFacts : public ReadingInstrument {
public:
    // The pipeline creates and owns this object in wireMeasurement; every answer is read from the
    // pipeline's parts at the moment it is asked for, so nothing here goes stale.
    explicit PipelineFacts(TPipeline& owner)
        : pipeline(owner) {}
    double currentMass() const override { return pipeline.currentMass(); }
    double massSetTime() const override { return pipeline.massDac.massSetTime(); }
    double lastMassStep() const override { return pipeline.massDac.lastMassStep(); }
    int rfCode() const override { return pipeline.massDac.appliedDacs().rf; }
    int dac1Code() const override { return pipeline.massDac.appliedDacs().dac1; }
    bool serviceMode() const override { return pipeline.serverServiceMode(); }
    bool benchmarkRunning() const override { return pipeline.benchmarkRunning(); }
    int gainIndex() const override { return pipeline.gain.gainIndex; }
    int dspGain() const override { return pipeline.gain.dspGain(); }
    QString tgdText() const override { return pipeline.gain.tgd.text(); }
    int bandwidth() const override { return pipeline.gain.bandwidth; }
    int registerC() const override { return pipeline.gain.registers.value(12); }
    int registerD() const override { return pipeline.gain.registers.value(13); }
    // Only the value and the found flag of the gain's alignment are passed on to the readings.
    AlignedValue align(int sem, int gainIndex, int dspGain, double raw) const override {
        const GainAlignedValue aligned = pipeline.gain.align({sem, gainIndex, dspGain}, raw);
        return {aligned.value, aligned.found};
    }
    std::optional<std::pair<double, double>> alignmentEntry(int sem, int gainIndex,
                                                            int dspGain) const override {
        const TGainAlignmentItem* item =
            pipeline.gain.alignment.findAlignment({sem, gainIndex, dspGain});
        // With no alignment entry for this SEM voltage, gain index and DSP gain, the readings get
        // no multiplier or offset.
        if (!item) return std::nullopt;
        return std::pair{item->data.multiplier, item->data.offset};
    }
    void startAutocenter(TTarnCommand&) override { pipeline.massDac.startAutocenter(); }
    bool autocenterActive() const override { return pipeline.massDac.autocenterActive(); }
    // Each complete reading during the walk decides the next probe mass.
    void autocenterStep(TTarnCommand& step) override {
        TReadingRules& rules = *pipeline.readingRules;
        // The DAC engine picks the next probe from the average of the readings taken so far at the
        // current mass.
        const AutocenterScan::Step next =
            pipeline.massDac.autocenterStep(rules.readings().average(), step, pipeline);
        if (next.addTableRow || next.probe) rules.addTableRow(step, pipeline);
        // After a new probe the readings start over, so the next average covers only the new mass.
        if (next.probe) rules.readings().reset();
    }
    std::optional<std::pair<double, double>> finishAutocenter(double average) override {
        const TMassDacEngine::Centre centre =
            pipeline.massDac.finishAutocenter(average, pipeline.now());
        return std::pair{centre.value, centre.mass};
    }
    // A gain change puts a settle read and the gain command in front of the step, which then runs
    // once more in place.
    bool autorange(TTarnCommand& step) override {
        const TElectrometerReadings& readings = pipeline.readingRules->readings();
        AutorangeReading reading;
        reading.adcInput = readings.adcInput;
        reading.count = readings.count();
        reading.lastValue = readings.lastValue();
        reading.resetAverage = readings.lastAverage();
        reading.referenceFloorMinimum = pipeline.readingRules->floors().referenceMinimum;
        reading.lastMassStep = pipeline.massDac.lastMassStep();
        // The gain control decides from this snapshot of the readings, the reference floor and the
        // last mass step; returning false leaves the step to complete as it is.
        if (!pipeline.gain.autorange(step, reading, pipeline.semVoltage(), pipeline)) return false;
        // The raised repeat count makes the same step run once more after the gain change put its
        // commands in front.
        ++step.RepeatCount;
        return true;
    }

private:
    TPipeline& pipeline;
};
} // namespace

// Facts come first because the reading rules take them, and the reading rules must exist before
// any of these callbacks runs, since each one reads readingRules when called. The callbacks let
// safety, gain and the DAC engine reach the readings and the queue without knowing them.
void TPipeline::wireMeasurement() {
    facts = std::make_unique<PipelineFacts>(*this);
    readingRules = std::make_unique<TReadingRules>(floors, *facts);
    readingRules->watchStops(commands);
    safety.lastAverage = [this] { return readingRules->readings().lastAverage(); };
    safety.bandwidth = [this] { return gain.bandwidth; };
    safety.adcInput = [this] { return readingRules->readings().adcInput; };
    gain.gainChanged = [this] { readingRules->gainChanged(); };
    gain.bandwidthChanged = [this] { readingRules->bandwidthChanged(); };
    gain.semVoltage = [this] { return semVoltage(); };
    gain.resetReadings = [this] { readingRules->readings().reset(); };
    // Each DAC setting the engine makes is announced to the queue as a SET of that name and value.
    massDac.latestSet = [this](const QString& name, const QString& value) {
        commands.notifySet(name, value);
    };
    // An alignment the engine stores ends up in the instrument's configuration as text.
    massDac.alignmentStored = [this](const QString& text) {
        host.instrumentConfig().DACAlignment = text;
    };
    massDac.resetSettling = [this] {
        // Zeroing the last average and asking for settling makes the next readings wait out the
        // mass change.
        readingRules->readings().setLastAverage(0);
        readingRules->readings().requestSettling();
    };
}

void TPipeline::sessionReset() {
    readingRules->sessionReset();
}

bool TPipeline::serverServiceMode() const {
    return host.serviceMode();
}

double TPipeline::currentMass() const {
    // A virtual head keeps its own mass in virtualState; a real head's mass comes from the DAC
    // engine.
    return isVirtual() ? virtualState.currentMass : massDac.currentMass();
}

void TPipeline::connectionStarted() {
    virtualState.currentMass = -1;
    fat.Clear();
    massDac.connectionStarted();
    readingRules->connectionStarted();
    // Safety takes the connection's start time from the clock.
    safety.connectionStarted(Clock::current().now());
    gain.connectionStarted();
}

// Rules are asked in order (safety, gain, readings, then the DAC engine) and the first answer
// other than NotMine decides, so a command safety claims never reaches the gain or the readings. A
// virtual head never gets to the DAC engine.
RuleResult TPipeline::measurementRules(TTarnCommand& command) {
    for (const auto& rule :
         {std::function<RuleResult()>([&] { return safety.preExecute(command, *this); }),
          std::function<RuleResult()>([&] { return gain.preExecute(command, *this); }),
          std::function<RuleResult()>([&] { return readingRules->preExecute(command, *this); }),
          std::function<RuleResult()>([&] {
              return isVirtual() ? RuleResult::NotMine : massDac.preExecute(command, *this);
          })}) {
        const RuleResult result = rule();
        if (result != RuleResult::NotMine) return result;
    }
    return RuleResult::NotMine;
}

// Unlike the pre-send rules, safety, gain and readings all see every completion, in this order.
void TPipeline::completeMeasurement(TTarnCommand& command, QString& answer) {
    safety.complete(command, answer, *this);
    gain.complete(command, answer, *this);
    readingRules->complete(command, answer, *this);
    // Reading the ADC while setting the mass arrives either as its own kind or as the DAC-setting
    // operation sent with the READ verb.
    const bool readAndSet =
        command.Kind == CommandKind::ReadAdcSetMass ||
        (command.Opcode == HeadOp::ReadSetDacs && command.Verb == QLatin1String("READ"));
    if (readAndSet && !isVirtual() && command.ErrorText.isEmpty() &&
        !readingRules->takeReadAndSet(command, answer, *this)) {
        // When the readings do not take the answer of a real head's read-and-set, the step is
        // marked to run again after autoranging, and the DAC engine does not complete it.
        rerunAfterAutorange = true;
        return;
    }
    // A virtual head takes the DAC settings a client sends, though it has no DACs to set.
    const bool dacSetting =
        command.Kind == CommandKind::SetDacAlignment ||
        command.Kind == CommandKind::SetDcAlignment || command.Kind == CommandKind::SetDacMode ||
        command.Kind == CommandKind::SetEcuResolution || command.Kind == CommandKind::SetRfOnly;
    // On a real head the DAC engine completes every command; on a virtual head only these five
    // settings.
    if (!isVirtual() || dacSetting) massDac.complete(command, answer, *this);
}
