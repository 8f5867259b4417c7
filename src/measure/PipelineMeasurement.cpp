// The measurement rules of the pump: safety, readings and noise floors, and the mass-to-DAC
// engine, called in one place before a command is sent and when it completes.
#include "measure/Pipeline.h"

#include "app/Clock.h"
#include "server/HeadOperations.h"
#include "server/TarnCommands.h"
#include "server/TformServer.h"

namespace {
// What the readings learn about the instrument from the other measurement parts.
class PipelineFacts : public ReadingInstrument {
public:
    // Each query is forwarded to the pipeline when it is asked, so the readings see the current
    // mass and DAC codes rather than a copy.
    explicit PipelineFacts(TPipeline& owner) : pipeline(owner) {}
    double currentMass() const override { return pipeline.currentMass(); }
    double massSetTime() const override { return pipeline.massDac.massSetTime(); }
    double lastMassStep() const override { return pipeline.massDac.lastMassStep(); }
    int rfCode() const override { return pipeline.massDac.appliedDacs().rf; }
    int dac1Code() const override { return pipeline.massDac.appliedDacs().dac1; }
    bool serviceMode() const override { return pipeline.serverServiceMode(); }

private:
    TPipeline& pipeline;
};
} // namespace

// facts must exist before TReadingRules takes a reference to it. The callbacks below dereference
// readingRules when they run, so they depend on it having been created here first.
void TPipeline::wireMeasurement() {
    facts = std::make_unique<PipelineFacts>(*this);
    readingRules = std::make_unique<TReadingRules>(server.noiseFloors(), *facts);
    readingRules->watchStops(commands);
    safety.lastAverage = [this] { return readingRules->readings().lastAverage(); };
    massDac.latestSet = [this](const QString& name, const QString& value) { commands.notifySet(name, value); };
    massDac.alignmentStored = [this](const QString& text) { server.settings.DACAlignment = text; };
    massDac.resetSettling = [this] {
        readingRules->readings().setLastAverage(0);
        readingRules->readings().requestSettling();
    };
    connect(&server, &TformServer::sessionReset, this, [this] { readingRules->sessionReset(); });
}

bool TPipeline::serverServiceMode() const { return server.serviceMode; }

double TPipeline::currentMass() const {
    // A virtual head has no mass-DAC engine; its mass is kept in virtualState.
    return server.isVirtual() ? virtualState.currentMass : massDac.currentMass();
}

void TPipeline::connectionStarted() {
    virtualState.currentMass = -1;
    massDac.connectionStarted();
    readingRules->connectionStarted();
    safety.connectionStarted(Clock::current().now());
}

RuleResult TPipeline::measurementRules(TTarnCommand& command) {
    // The rules are asked in a fixed order (safety, readings, mass-DAC), and the first answer
    // other than NotMine decides. Safety can therefore stop a command before the readings or the
    // DACs see it, and the mass-DAC rule is skipped on virtual heads.
    for (const auto& rule : {std::function<RuleResult()>([&] { return safety.preExecute(command, *this); }),
                             std::function<RuleResult()>([&] { return readingRules->preExecute(command, *this); }),
                             std::function<RuleResult()>([&] {
                                 return isVirtual() ? RuleResult::NotMine : massDac.preExecute(command, *this);
                             })}) {
        const RuleResult result = rule();
        if (result != RuleResult::NotMine) return result;
    }
    return RuleResult::NotMine;
}

// Unlike the pre-send rules, completion runs every part in turn, so each one can update its state
// and rewrite the answer.
void TPipeline::completeMeasurement(TTarnCommand& command, QString& answer) {
    safety.complete(command, answer, *this);
    readingRules->complete(command, answer, *this);
    // A virtual head takes the DAC settings a client sends, though it has no DACs to set.
    const bool dacSetting = command.Kind == CommandKind::SetDacAlignment || command.Kind == CommandKind::SetDcAlignment ||
                            command.Kind == CommandKind::SetDacMode || command.Kind == CommandKind::SetEcuResolution ||
                            command.Kind == CommandKind::SetRfOnly;
    if (!isVirtual() || dacSetting) massDac.complete(command, answer, *this);
    // A gain change drops the floor in use and requests settling; a bandwidth change only drops
    // the floor.
    if (command.Opcode == HeadOp::SetGain) readingRules->gainChanged();
    if (command.Name == QLatin1String("AMP_BANDWIDTH")) readingRules->bandwidthChanged();
}
