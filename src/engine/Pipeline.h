#pragma once

#include "commands/TarnCommand.h"
#include "commands/Translation.h"
#include "engine/LinkState.h"
#include "headfs/Fat.h"
#include "headfs/FileSystemContext.h"
#include "headfs/FileTransfers.h"
#include "link/VirtualInstrument.h"
#include "measure/EmissionSafety.h"
#include "measure/GainControl.h"
#include "measure/MassDac.h"
#include "measure/MeasureContext.h"
#include "measure/ReadingRules.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class ConnectionSequence;
class InstrumentHost;
class TNoiseFloors;
class TTarnCommand;
class TTarnCommands;
struct ScanState;
class TransactionEngine;

// The pump of one instrument's command queue: one command at a time, in order, translated,
// passed through its own rules, answered (by the virtual head here, by the transaction engine
// for real heads) and finished with its reply. It owns the engine's parts and the link's state;
// it sees its instrument only through the host.
class TPipeline : public QObject, public MeasureContext, public FileSystemContext {
    Q_OBJECT
public:
    TPipeline(InstrumentHost& host, TTarnCommands& queue, TNoiseFloors& floors);
    ~TPipeline() override;

    void executeQueue() override;
    // Runs `work` inside the queue loop (at once, also when the loop is already running), so
    // every executeQueue() it causes is a turn of the loop rather than a recursion.
    void runLoop(const std::function<void()>& work);
    // Ends a hold (a post-delay, a retry pause, the waits of SET STREAM and SET PUMPS) now;
    // its continuation runs at the next turn of the loop.
    void endHold();
    // True inside a turn of the queue loop, also while a wait within it pumps events.
    bool isLooping() const { return looping; }
    void completeCommand(TTarnCommand& command, QString answer);
    void finishCommand(TTarnCommand& command, QString answer);
    void failCommand(TTarnCommand& command);
    // Shutdown: the queue is emptied and a running scan stops; the server's own commands (the
    // park of the second stage) still run.
    void stop();
    // A head's answer arrived and was accepted: interpret it by operation and complete it.
    void processHeadAnswer(TTarnCommand& command);
    // The exchange of a RESET ended (answer, time-out or the head's own reset announcement).
    void finishReset();
    TransactionEngine& transactions() { return *engine; }
    ConnectionSequence& connection() { return *sequence; }
    const ConnectionSequence& connection() const { return *sequence; }
    const LinkState& linkState() const { return state; }
    // After a forced control shutdown the link goes down at the first tick when no answer is
    // being handled; true when it went down now.
    bool disconnectWhenPending();
    // The operator's step mode: each command waits for a Yes before it goes to the head.
    void setPromptEachCommand(bool on) { promptEach = on; }
    bool promptsEachCommand() const { return promptEach; }
    // Whether the virtual head's pacing timer runs; it runs only while a step waits for it.
    bool pacingTimerActive() const { return virtualTimer.isActive(); }

    VirtualInstrument& virtualHead() { return *virtualInstrument; }
    TEmissionSafety safety;
    // The head's file system; cleared with every new or ended connection.
    TFat fat;
    TFileTransfers files{fat};
    TMassDacEngine massDac;
    TGainControl gain;
    std::unique_ptr<ReadingInstrument> facts; // what the readings learn of mass, gain and mode
    std::unique_ptr<TReadingRules> readingRules;
    // Where the mass stands (-1 while unknown), from the virtual head or the DAC engine.
    double currentMass() const;
    int semVoltage() const { return readingRules->settings.semVoltage; }
    bool serverServiceMode() const;
    bool benchmarkRunning() const;
    // A new connection: what was known of mass, readings and RF test is forgotten.
    void connectionStarted();
    // The client session went back to its start.
    void sessionReset();

    // What the measurement rules see of the instrument.
    TTarnCommands& queue() override { return commands; }
    void log(const QString& text, int kind = 0) override;
    void logDetail(const QString& text) override;
    void logError(const QString& text) override;
    void sendProgress(const QString& text) override;
    void sendStatusNotice(const QString& text) override;
    void sendEmissionOffNotice() override;
    bool isVirtual() const override;
    bool isConnected() const override;
    int protocolLevel() const override;
    const TDebugSettings& debug() const override;
    const TInstrumentConfig& settings() const override;
    double now() const override;
    QString resultFormat() const override { return format; }
    bool repliesToClient(const TTarnCommand& command) const override;
    VirtualState virtualState;
    QString format = QStringLiteral("%0.16e"); // the result format of numeric replies
    double delayUntil = 0;

signals:
    // Forwarded by the instrument: output to a client went out, or its set of clients changed.
    // A scan waiting for its client to read goes on.
    void clientOutputDrained(const QObject* client);
    void clientsChanged();

private:
    void step();
    void guarded(const std::function<void()>& work);
    void guardedFail(TTarnCommand& command);
    bool resumeHeld();
    bool passesVirtualGate();
    void armPacing();
    void pacingTick();
    bool waitsForDelay();
    TTarnCommand* translatedCurrent();
    bool applyRule(TTarnCommand& command);
    TranslationContext translationContext() const;
    static bool leavesFatUncertain(const TTarnCommand& command);
    void dispatch(TTarnCommand& command);
    bool answersFromCache(TTarnCommand& command);
    void wireMeasurement();
    RuleResult measurementRules(TTarnCommand& command);
    void completeMeasurement(TTarnCommand& command, QString& answer);
    void reconnectFor(TTarnCommand& command);
    bool refuseWithoutMassSpec(TTarnCommand& command);
    QString headAnswerText(TTarnCommand& command);
    void answerLocally(TTarnCommand& command);
    void scanStep(TTarnCommand& command);
    void takeScanPoint(TTarnCommand& command);
    void flushScan(TTarnCommand& command);
    bool needsMassChange(double mass);
    bool readsAndSets(const ScanState& scan) const;
    void disconnectAfterReply();
    QString readingText(double reading) const;
    void holdThen(int milliseconds, const CommandRef& command,
                  const std::function<void(TTarnCommand&)>& then);
    QString testPattern(int n) const;

    friend class LinkStateTestAccess; // tests set the link's counters and flags directly

    InstrumentHost& host;
    TTarnCommands& commands;
    TNoiseFloors& floors;
    LinkState state;
    bool promptEach = false;
    std::unique_ptr<VirtualInstrument> virtualInstrument;
    std::unique_ptr<TransactionEngine> engine;
    // Last, so its link goes before the engine the link signals.
    std::unique_ptr<ConnectionSequence> sequence;
    QTimer virtualTimer;
    QElapsedTimer pacingPhase;
    double scanQueuedMass = -1e300; // the mass the scan last asked for
    bool delayPending = false;
    bool holding = false;
    bool resumePending = false;
    QTimer holdTimer;
    CommandRef heldCommand;
    std::function<void(TTarnCommand&)> heldThen;
    bool looping = false;
    bool again = false;
    static constexpr int reconnectPauseMs = 250;
    QObject* outputHold = nullptr; // a scan waits for its client to read (flushScan)
    bool rerunAfterAutorange = false;
    bool pacedRun = false; // inside a pacing timer tick or posted step
    quint64 postDelayedCommand = 0;
    bool stopped = false;
};
