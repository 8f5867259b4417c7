#include "engine/Pipeline.h"

#include "base/Clock.h"
#include "base/Operator.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "config/ConfigRecords.h"
#include "engine/ConnectionSequence.h"
#include "engine/InstrumentHost.h"
#include "engine/TransactionEngine.h"
#include "formats/DateTimeFormat.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"
#include "link/Framing.h"
#include "texts/Messages.h"

#include <QHash>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <cmath>

namespace {
bool needsRetryOrFailure(const TTarnCommand& command) {
    return command.State == CommandState::TimedOut || command.State == CommandState::Failed ||
           command.State == CommandState::Error;
}

// The scan steps are run by the pipeline itself; everything else the virtual head answers.
bool answeredByPipeline(int kind) {
    switch (kind) {
    case CommandKind::Ascan:
    case CommandKind::ScanStep:
    case CommandKind::ScanFlush:
    case CommandKind::Stop:
    case CommandKind::Prompt:
    case CommandKind::Log:
    case CommandKind::Disconnect:
    case CommandKind::ForceControlShutdown:
    case CommandKind::SetPrecision:
    case CommandKind::SetClientType:
    case CommandKind::ReadTestPattern:
    case CommandKind::Unknown:
        return true;
    default:
        return false;
    }
}
} // namespace

TPipeline::TPipeline(InstrumentHost& owner, TTarnCommands& queue, TNoiseFloors& noiseFloors)
    : host(owner)
    , commands(queue)
    , floors(noiseFloors)
    , virtualInstrument(std::make_unique<VirtualInstrument>())
    , engine(std::make_unique<TransactionEngine>(owner, queue, *this, state))
    , sequence(std::make_unique<ConnectionSequence>(owner, queue, *this, state)) {
    wireMeasurement();
    pacingPhase.start();
    connect(&virtualTimer, &QTimer::timeout, this, [this] { pacingTick(); });
    holdTimer.setSingleShot(true);
    connect(&holdTimer, &QTimer::timeout, this, [this] {
        endHold();
        executeQueue();
    });
    connect(&commands, &TTarnCommands::stopRequested, this, [this] {
        // The loop runs when the STOP itself is queued a moment later.
        endHold();
        commands.Scan.Output.clear();
        commands.Scan.PointsInBlock = 0;
    });
}

TPipeline::~TPipeline() = default;

void TPipeline::stop() {
    commands.Scan.Abort = true;
    endHold();
    resumePending = false;
    heldThen = nullptr;
    commands.clear();
}

// An idle instrument costs nothing: the pacing timer runs only while a step is pending. Its ticks
// keep the phase of a timer that never stopped, so a command waits for its tick as long as ever.
void TPipeline::armPacing() {
    if (virtualTimer.isActive() || !virtualInstrument->pacer().stepPending()) return;
    const int interval = VirtualPacer::tickIntervalMs;
    virtualTimer.start(int(interval - pacingPhase.elapsed() % interval));
}

void TPipeline::pacingTick() {
    if (virtualTimer.interval() != VirtualPacer::tickIntervalMs)
        virtualTimer.setInterval(VirtualPacer::tickIntervalMs);
    const double sinceReply = (Clock::current().now() - host.lastReplyTime()) * 86400.0;
    pacedRun = true;
    virtualInstrument->pacer().tick(
        {isVirtual(), commands.Scan.Trend && !commands.Scan.Finished, sinceReply},
        [this] { executeQueue(); });
    pacedRun = false;
    // A step left pending by a head that is no longer virtual is picked up by the next gate.
    if (!virtualInstrument->pacer().stepPending() || !isVirtual()) virtualTimer.stop();
}

bool TPipeline::passesVirtualGate() {
    commands.ProtocolLevel = kVirtualProtocolLevel;
    const auto armAfter = qScopeGuard([this] { armPacing(); });
    // Commands arriving between steps only arm the pacer; the timer or the posted step answers,
    // so a burst of commands still completes at the paced rate.
    if (!pacedRun && virtualInstrument->pacer().stepPending()) return false;
    switch (virtualInstrument->pacer().gate(host.debugSettings().QuickVirtual)) {
    case VirtualPacer::Gate::Wait:
        return false;
    case VirtualPacer::Gate::WaitAndPostStep:
        QMetaObject::invokeMethod(
            this,
            [this] {
                pacedRun = true;
                virtualInstrument->pacer().postedStep();
                executeQueue();
                pacedRun = false;
            },
            Qt::QueuedConnection);
        return false;
    case VirtualPacer::Gate::Answer:
        return true;
    }
    return false;
}

bool TPipeline::waitsForDelay() {
    if (delayUntil == 0) return false;
    const double now = Clock::current().now();
    if (now >= delayUntil) {
        delayUntil = 0;
        delayPending = false;
        return false;
    }
    if (delayPending) return true;
    delayPending = true;
    const double seconds = (delayUntil - now) * 86400.0;
    host.logDetail(formatText(QStringLiteral("Delaying %0.2f seconds"), {seconds}));
    QTimer::singleShot(int(std::ceil(seconds * 1000)), this, [this] {
        delayPending = false;
        executeQueue();
    });
    return true;
}

TTarnCommand* TPipeline::translatedCurrent() {
    // Translation may put helpers in front; each new front command is translated in turn.
    for (int guard = 0; guard < 10000; ++guard) {
        TTarnCommand* command = commands.current();
        if (!command || command->Translated) return command;
        translateCommand(commands, *command, translationContext());
    }
    return nullptr;
}

// A named READ FILE is checked against the FAT as it stands when the command comes up.
TranslationContext TPipeline::translationContext() const {
    TranslationContext context;
    context.fatLoaded = fat.Loaded == 1;
    context.fileOnHead = [this](const QString& name) { return fat.Find(name, true) != nullptr; };
    return context;
}

// The one place the queue is worked: commands that complete at once are taken one after another
// at constant stack depth. A call made while the loop runs (from a completion, a rule or a
// handler reached inside a wait) only asks the loop for another turn.
void TPipeline::executeQueue() {
    if (looping) {
        again = true;
        return;
    }
    runLoop([this] { step(); });
}

// Work that must run now (a head event) runs at once also inside a turn of the loop; the loop
// then looks at the queue again.
void TPipeline::runLoop(const std::function<void()>& first) {
    if (looping) {
        guarded(first);
        again = true;
        return;
    }
    looping = true;
    auto release = qScopeGuard([this] { looping = false; });
    again = false;
    guarded(first);
    while (again && !stopped) {
        again = false;
        guarded([this] { step(); });
    }
}

// A fault inside one command's handling fails that command, never the instrument.
void TPipeline::guarded(const std::function<void()>& work) {
    const CommandRef front = commands.current();
    QString fault;
    try {
        work();
        return;
    } catch (const TarnError& error) {
        fault = error.message();
    } catch (const std::exception& error) {
        fault = QString::fromLocal8Bit(error.what());
    }
    logError(QStringLiteral("Unexpected error: ") + fault);
    TTarnCommand* command = front.get();
    if (!command || commands.current() != command) {
        again = true;
        return;
    }
    state.busy = false;
    command->Answer = TTarnCommand::errorReply(fault);
    command->State = CommandState::Error;
    command->Attempts = command->Retries + 1;
    guardedFail(*command);
}

void TPipeline::guardedFail(TTarnCommand& command) {
    try {
        failCommand(command);
    } catch (const std::exception&) {
        // Failing must not fail again; the command goes without further ado.
        if (const int index = commands.indexOf(&command); index >= 0) commands.deleteAt(index);
    }
    again = true;
}

void TPipeline::step() {
    if (stopped) return;
    if (resumeHeld()) return;
    if (isVirtual() && !passesVirtualGate()) return;
    if (state.busy || holding || state.connecting || commands.count() == 0 || state.restartPending)
        return;
    if (waitsForDelay()) return;
    TTarnCommand* command = translatedCurrent();
    if (!command) return;
    if (refuseWithoutMassSpec(*command)) return failCommand(*command);
    if (needsRetryOrFailure(*command)) {
        if (command->Attempts >= command->Retries + 1 || command->State == CommandState::Error)
            return failCommand(*command);
        // Resends back off a little more each time; only this instrument waits.
        command->RetryWait += 250;
        return holdThen(command->RetryWait, command,
                        [this](TTarnCommand& held) { dispatch(held); });
    }
    dispatch(*command);
}

void TPipeline::dispatch(TTarnCommand& command) {
    if (commands.current() != &command) return executeQueue();
    ++command.Executions;
    host.commandDispatched(command);
    if (applyRule(command)) return;
    if (refuseWithoutMassSpec(command)) return failCommand(command);
    if (isVirtual()) return answerLocally(command);
    if (command.State == CommandState::Done) return completeCommand(command, {});
    if (!isConnected()) return reconnectFor(command);
    command.State = CommandState::Sent;
    if (promptEach) {
        const auto answer = Operator::current().ask(
            command.Text + QStringLiteral("\r\n\r\nKeep prompting?"), Operator::Buttons::YesNo);
        promptEach = answer == Operator::Answer::Yes;
    }
    if (!command.FrameBuilt) Framing::buildFrame(command);
    if (command.Frame.isEmpty() && !command.isRawAdapterLine()) return failCommand(command);
    try {
        engine->sendRequest(command);
    } catch (const TarnError& error) {
        command.Answer = error.message();
        command.State = CommandState::Error;
        failCommand(command);
    }
}

// The link is down: a few attempts to bring it up (each queues the handshake in front), then the
// command fails and a running scan stops. The pause between later attempts holds only this
// instrument.
void TPipeline::reconnectFor(TTarnCommand& command) {
    const CommandRef ref(&command);
    if (command.Attempts < command.Retries && !isConnected()) {
        ++command.Attempts;
        sequence->connectInstrument(true);
        if (!ref) return executeQueue(); // the connect wait let the command go
    }
    if (isConnected()) {
        command.Attempts = 0;
        command.State = CommandState::New;
        return executeQueue();
    }
    if (command.Attempts < command.Retries) {
        const int pause = command.Attempts + 1 >= 3 ? reconnectPauseMs : 0;
        return holdThen(pause, ref, [this](TTarnCommand& held) { reconnectFor(held); });
    }
    commands.Scan.Abort = true;
    readingRules->stopReached();
    failCommand(command);
}

// A head adapter answers binary commands only while its mass spectrometer is powered.
bool TPipeline::refuseWithoutMassSpec(TTarnCommand& command) {
    if (!host.instrumentConfig().isHalHost() || !isConnected() || command.isRawAdapterLine() ||
        command.Opcode < 0 || state.massSpecOn)
        return false;
    for (TTarnCommand* failing : {&command, command.Parent.get()}) {
        if (!failing) continue;
        failing->Answer = QStringLiteral("MASS SPEC NOT POWERED");
        failing->State = CommandState::Failed;
        failing->Attempts = 999;
    }
    return true;
}

// The rules a command passes before anything answers it; true when the rule finished it or
// restarted the pump.
bool TPipeline::applyRule(TTarnCommand& command) {
    if (answersFromCache(command)) return true;
    switch (measurementRules(command)) {
    case RuleResult::Handled:
        return true;
    case RuleResult::Continue:
        return false;
    case RuleResult::NotMine:
        break;
    }
    if (!isVirtual() && files.preExecute(command, *this)) return true;
    switch (command.Kind) {
    case CommandKind::ScanStep:
        scanStep(command);
        return true;
    case CommandKind::Stop:
        commands.Scan.Abort = false;
        readingRules->stopReached();
        return false;
    case CommandKind::Disconnect:
        return sequence->parkBeforeDisconnect(command);
    case CommandKind::Prompt:
        Operator::current().showMessage(command.ParamText);
        return false;
    case CommandKind::Log:
        host.log(command.ParamText);
        return false;
    case HeadOp::Reset:
        host.log(Messages::text("strtc_UserReset"));
        state.resetIssued = true;
        return false;
    default:
        return false;
    }
}

void TPipeline::answerLocally(TTarnCommand& command) {
    // A virtual head starts every answer as "OK"; the server's own commands refine it.
    if (answeredByPipeline(command.Kind))
        return completeCommand(command, Messages::text("strtc_OK"));
    VirtualCommand request;
    request.verb = command.Verb;
    request.name = command.Name;
    request.params = command.Params;
    if (command.Kind == CommandKind::ReadingStep || command.Kind == CommandKind::ScanReadStep)
        request.step = VirtualStep::ReadAdc;
    virtualState.resultFormat = format;
    virtualState.units = readingRules->settings.units;
    VirtualAnswer answer;
    try {
        answer = virtualInstrument->answerFor(request, virtualState);
    } catch (const TarnError& error) {
        answer = {error.message(), true};
    }
    safety.emissionOn = virtualState.emissionOn;
    safety.htOn = virtualState.htOn;
    if (answer.failed) {
        command.Answer = answer.text;
        return failCommand(command);
    }
    if (answer.effect == VirtualEffect::ScanStarted) commands.Scan.Abort = false;
    if (answer.effect == VirtualEffect::LoadOneEntryFat) {
        const VirtualFatEntry entry = VirtualInstrument::oneEntryFat(now());
        fat.LoadSingleEntry(entry.name, entry.firstSector, entry.size, entry.date);
    }
    completeCommand(command, answer.effect == VirtualEffect::AsWithHead && !command.OkReply
                                 ? QString()
                                 : answer.text);
}

QString TPipeline::readingText(double reading) const {
    if (!isVirtual()) return formatNumber(format, reading);
    const std::optional<double> inUnits = virtualReadingInUnits(
        reading, virtualState.units, virtualInstrument->peakTable().fullScale());
    return formatNumber(format, inUnits.value_or(reading));
}

// Waits that belong to one command hold only this instrument's queue; everything else runs on.
// The continuation runs inside the queue loop, never from the timer itself.
void TPipeline::holdThen(int milliseconds, const CommandRef& command,
                         const std::function<void(TTarnCommand&)>& then) {
    holding = true;
    resumePending = false;
    heldCommand = command;
    heldThen = then;
    holdTimer.start(std::max(0, milliseconds));
}

// STOP, a forced control shutdown and shutdown do not wait for a hold to run out.
void TPipeline::endHold() {
    if (outputHold) {
        outputHold->deleteLater();
        outputHold = nullptr;
        holding = false;
    }
    if (!holding) return;
    holdTimer.stop();
    holding = false;
    resumePending = true;
}

bool TPipeline::resumeHeld() {
    if (!resumePending) return false;
    resumePending = false;
    const auto then = std::move(heldThen);
    heldThen = nullptr;
    TTarnCommand* held = heldCommand.get();
    if (!held || !then) return false;
    then(*held);
    return true;
}

void TPipeline::completeCommand(TTarnCommand& command, QString answer) {
    if (command.PostDelay > 0 && postDelayedCommand != command.id()) {
        postDelayedCommand = command.id();
        return holdThen(command.PostDelay, &command,
                        [this, answer](TTarnCommand& held) { completeCommand(held, answer); });
    }
    if (answer.isEmpty() && command.OkReply) answer = Messages::text("strtc_OK");
    if (!isVirtual() && !files.complete(command, answer, *this)) return failCommand(command);
    completeMeasurement(command, answer);
    if (rerunAfterAutorange) {
        // The gain changed in front of the command, which reads again afterwards.
        rerunAfterAutorange = false;
        command.Attempts = 0;
        return executeQueue();
    }
    if (!command.ErrorText.isEmpty()) {
        logError(command.ErrorText);
        answer = '!' + command.ErrorText;
    }
    if (command.StepKind == 2) sequence->finishRfBoardTest();
    switch (command.Kind) {
    case CommandKind::SetPrecision:
        format = QStringLiteral("%0.") + QString::number(command.paramInt(0, false)) + 'e';
        break;
    case CommandKind::Disconnect:
        // The park ran in front of the command; a virtual head has no link to take down.
        answer =
            Messages::text(sequence->disconnectInstrument(false) && (!isConnected() || isVirtual())
                               ? "strtc_OK"
                               : "strtc_Failed");
        break;
    case CommandKind::Ascan:
        answer = Messages::text("strtc_StartingScan");
        commands.Scan.Abort = false;
        break;
    case CommandKind::ScanStep:
        answer = Messages::text("strtc_ScanFinished");
        break;
    case CommandKind::ScanFlush:
        flushScan(command);
        break;
    case CommandKind::ReadTestPattern:
        answer = testPattern(command.paramInt(0, false));
        break;
    case CommandKind::Unknown:
        answer = '!' + Messages::text("strtc_UnknownCommand");
        break;
    case HeadOp::SetRFGain:
        delayUntil = Clock::current().now() + 0.1 * kSecondInDays;
        break;
    case HeadOp::SetOutput:
        host.log(
            formatText(QStringLiteral("OUTPUT: %d(%d)"),
                       {qint64(command.paramInt(0, false)), qint64(command.paramInt(1, false))}));
        break;
    case HeadOp::SetStreams:
        return holdThen(1000, &command,
                        [this, answer](TTarnCommand& held) { finishCommand(held, answer); });
    case HeadOp::SetPumps:
        return holdThen(command.paramInt(1, false), &command,
                        [this, answer](TTarnCommand& held) { finishCommand(held, answer); });
    default:
        break;
    }
    finishCommand(command, answer);
}

// One value of a fixed test pattern with two hills, for checking a client's plotting.
QString TPipeline::testPattern(int n) const {
    const double a = std::max(0, 100 - 2 * std::abs(28 - n) - 2 * std::abs(10 - n));
    const double b = std::max(0, 60 - 2 * std::abs(18 - n) - 2 * std::abs(40 - n));
    const double r = QRandomGenerator::global()->generateDouble();
    return QString::number(roundHalfEven((a + b) * (0.9 + 0.2 * r) - 1)) + QStringLiteral(" \r\n");
}

void TPipeline::finishCommand(TTarnCommand& command, QString answer) {
    if (answer.isEmpty()) answer = QStringLiteral("<no data>");
    if (host.hasClient(command.Client)) {
        if (command.Kind != CommandKind::ScanFlush)
            host.replyTo(command.Client, command.ReplyTag, answer);
    } else {
        if (command.ShowInLog) host.log(answer);
        if (host.activeClientCount() > 0) host.sendProgress(command.StatusText);
    }
    host.commandCompleted(command, answer);
    const bool disconnectAfter = command.DisconnectAfterReply;
    if (--command.RepeatCount > 0) {
        command.Attempts = 1;
    } else if (const int index = commands.indexOf(&command); index >= 0) {
        commands.deleteAt(index);
    }
    if (disconnectAfter) disconnectAfterReply();
    executeQueue();
    host.noteQueueChanged();
}

void TPipeline::failCommand(TTarnCommand& command) {
    if (commands.current() != &command) return;
    if (!isVirtual() && leavesFatUncertain(command)) fat.Loaded = 0;
    engine->failCommand();
}

// A write or delete that failed half-way leaves the head's chains and the model apart: the FAT is
// read again before anything trusts it. A write refused before it started changed nothing.
bool TPipeline::leavesFatUncertain(const TTarnCommand& command) {
    switch (command.Kind) {
    case CommandKind::SetFile:
    case CommandKind::ClearFile:
        return command.Arg2 >= 2;
    case CommandKind::SetSector:
    case CommandKind::SetSectorSegment:
        return true;
    default:
        return false;
    }
}

bool TPipeline::repliesToClient(const TTarnCommand& command) const {
    return host.hasClient(command.Client);
}

// After a forced control shutdown the reply gets a moment to leave, then the head goes down at
// the next tick and the listener stays off until the operator starts it.
void TPipeline::disconnectAfterReply() {
    QTimer::singleShot(1000, this, [this] {
        state.pendingDisconnect = true;
        host.stopListener();
    });
}

// One execution of the scan step: take the point just read, queue the next one, and finish with
// "Finished" once nothing more is to be read.
void TPipeline::scanStep(TTarnCommand& command) {
    ScanState& scan = commands.Scan;
    if (scan.Abort) return completeCommand(command, {});
    scan.Trend = scan.Step == 0;
    const int before = commands.count();
    if (scan.FirstMassSet && !scan.Finished) takeScanPoint(command);
    if (!scan.FirstMassSet) {
        scan.FirstMassSet = true;
        // Steps bound to the scan: one that fails for good fails the scan, and its client hears.
        commands
            .insertBefore(QStringLiteral("SET MASS ") + formatGeneral(scan.StartMass), &command)
            ->Parent = &command;
        scanQueuedMass = scan.StartMass;
        TTarnCommand* settle = commands.insertKindBefore(CommandKind::ReadingStep, &command);
        settle->SettleRead = true;
        settle->RepeatCount = 5;
        settle->Parent = &command;
    }
    if (!scan.Finished) {
        if (needsMassChange(scan.CurrentMass)) {
            commands
                .insertBefore(QStringLiteral("SET MASS ") + formatGeneral(scan.CurrentMass),
                              &command)
                ->Parent = &command;
            scanQueuedMass = scan.CurrentMass;
        }
        if (readsAndSets(scan)) {
            // One exchange reads this point and sets the next mass.
            const double next = scan.CurrentMass + scan.Step;
            commands
                .insertBefore(QStringLiteral("READ ADC_SET_MASS ") + formatGeneral(next), &command)
                ->Parent = &command;
            scanQueuedMass = next;
        } else {
            commands.insertKindBefore(CommandKind::ScanReadStep, &command)->Parent = &command;
        }
    } else {
        scan.PointsInBlock = scan.Output.isEmpty() ? 0 : scan.PointsInBlock;
    }
    if (commands.count() == before) return completeCommand(command, {});
    executeQueue();
}

void TPipeline::takeScanPoint(TTarnCommand& command) {
    ScanState& scan = commands.Scan;
    --scan.Remaining;
    scan.Finished = scan.Step != 0 && scan.Remaining <= 0;
    scan.CurrentMass += scan.Step;
    const double reading = isVirtual() ? virtualInstrument->simulatedReading(virtualState)
                                       : readingRules->lastAverageInUnits(*this);
    scan.Output += host.frameStreamValue(readingText(reading), command.ReplyTag);
    ++scan.PointsInBlock;
    if (scan.PointsInBlock >= scan.PointsPerBlock || scan.Finished) {
        TTarnCommand* flush = commands.insertKindBefore(CommandKind::ScanFlush, &command);
        flush->Client = command.Client;
        flush->ReplyTag = command.ReplyTag;
    }
}

// A partial send keeps the rest for the next block; a client that lost control stops the scan.
// A running scan whose client does not read as fast as it produces waits until the client's
// output has drained; a STOP or a forced shutdown (each takes the scan step out of the queue) or
// a change of clients lets it go at once.
void TPipeline::flushScan(TTarnCommand& command) {
    ScanState& scan = commands.Scan;
    QObject* client = command.Client;
    if (!host.hasClient(client) || !host.isPrimaryClient(client)) {
        // A STOP already on its way must keep its place (and its reply).
        if (!scan.Abort) commands.addInternal(QStringLiteral("STOP"));
        return;
    }
    const int sent = host.sendRawTo(client, scan.Output);
    if (sent > 0) scan.Output.remove(0, sent);
    scan.PointsInBlock = scan.Output.isEmpty() ? 0 : scan.PointsInBlock;
    if (outputHold || scan.Finished || scan.Abort || !host.isBacklogged(client)) return;
    CommandRef scanStep;
    for (int i = 0; i < commands.count() && !scanStep; ++i)
        if (commands.commandAt(i)->Kind == CommandKind::ScanStep) scanStep = commands.commandAt(i);
    QObject* hold = outputHold = new QObject(this);
    holding = true;
    const auto release = [this, hold] {
        if (outputHold != hold) return;
        outputHold = nullptr;
        hold->deleteLater(); // its connections end with it
        holding = false;
        // Not from inside the signal: the queue may be in the middle of taking a STOP.
        QMetaObject::invokeMethod(this, &TPipeline::executeQueue, Qt::QueuedConnection);
    };
    connect(this, &TPipeline::clientOutputDrained, hold, [client, release](const QObject* drained) {
        if (drained == client) release();
    });
    connect(&commands, &TAdvancedList::changed, hold, [scanStep, release] {
        if (!scanStep) release();
    });
    connect(this, &TPipeline::clientsChanged, hold, release);
}

void TPipeline::finishReset() {
    state.resetIssued = false;
    TTarnCommand* reset = commands.current();
    if (!host.instrumentConfig().isHalHost()) sequence->requestDelayedRestart();
    if (reset && reset->Opcode == HeadOp::Reset) completeCommand(*reset, {});
}

void TPipeline::processHeadAnswer(TTarnCommand& command) {
    const std::optional<QString> text = sequence->interpretAnswer(command);
    if (!text) return failCommand(command);
    completeCommand(command, *text);
}

// While connected, the identity of the head is known from the handshake.
bool TPipeline::answersFromCache(TTarnCommand& command) {
    if (isVirtual() || !isConnected()) return false;
    if (command.Opcode == HeadOp::ReadVersion && !state.cachedVersion.isEmpty()) {
        command.Answer = state.cachedVersion;
        command.AnswerBytes = command.Answer.toLatin1();
    } else if (command.Opcode == HeadOp::ReadID && !state.cachedId.isEmpty()) {
        command.AnswerBytes = state.cachedId;
        command.Answer = QString::fromLatin1(state.cachedId);
    } else {
        return false;
    }
    command.State = CommandState::Done;
    processHeadAnswer(command);
    return true;
}

void TPipeline::log(const QString& text, int kind) {
    host.log(text, kind);
}
void TPipeline::logDetail(const QString& text) {
    host.logDetail(text);
}
void TPipeline::logError(const QString& text) {
    host.logError(text);
}
void TPipeline::sendProgress(const QString& text) {
    host.sendProgress(text);
}
void TPipeline::sendStatusNotice(const QString& text) {
    host.sendStatusNotice(text);
}
void TPipeline::sendEmissionOffNotice() {
    host.sendEmissionOffNotice();
}
bool TPipeline::benchmarkRunning() const {
    return host.benchmarkRunning();
}
bool TPipeline::isVirtual() const {
    return host.instrumentConfig().isVirtual();
}
bool TPipeline::isConnected() const {
    return sequence->isConnected();
}
int TPipeline::protocolLevel() const {
    return commands.ProtocolLevel;
}
const TDebugSettings& TPipeline::debug() const {
    return host.debugSettings();
}
const TInstrumentConfig& TPipeline::settings() const {
    return host.instrumentConfig();
}
double TPipeline::now() const {
    return Clock::current().now();
}

bool TPipeline::needsMassChange(double mass) {
    if (std::abs(mass - scanQueuedMass) <= 9e-5) return false;
    return isVirtual() || scanQueuedMass < -1e299 || !massDac.sameDacCodes(mass, scanQueuedMass);
}

// A head of protocol 5 and up can read a point and set the next mass in one exchange, when
// nothing needs the signal to settle in between.
bool TPipeline::readsAndSets(const ScanState& scan) const {
    const TElectrometerReadings& readings = readingRules->readings();
    const ReadingSettings& reading = readingRules->settings;
    const bool settlingStep =
        reading.settlingTimeMs > 0 && std::abs(scan.Step) >= reading.settlingThreshold;
    return !readings.autoSettlingActive() && scan.Step != 0 && !isVirtual() &&
           host.debugSettings().UseReadAndSet && commands.ProtocolLevel > 4 &&
           std::abs(massDac.lowMassChangeover() - scan.CurrentMass) >= 2 * std::abs(scan.Step) &&
           readings.averaging() <= 1 && !settlingStep;
}

bool TPipeline::disconnectWhenPending() {
    if (!state.pendingDisconnect || state.packetInProgress) return false;
    state.pendingDisconnect = false;
    sequence->disconnectInstrument(false);
    return true;
}
