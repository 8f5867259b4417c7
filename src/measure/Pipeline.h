#pragma once

#include "link/VirtualInstrument.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class TformServer;
class CommandRef;
class TTarnCommand;
class TTarnCommands;

// The pump of one instrument's command queue: one command at a time, in order, translated,
// passed through its own rules, answered (by the virtual head here, by the transaction engine
// for real heads) and finished with its reply.
class TPipeline : public QObject {
    Q_OBJECT
public:
    explicit TPipeline(TformServer& server);
    ~TPipeline() override;

    void executeQueue();
    void completeCommand(TTarnCommand& command, QString answer);
    void finishCommand(TTarnCommand& command, QString answer);
    void failCommand(TTarnCommand& command);
    void stop(); // shutdown: the queue is emptied and nothing more runs

    VirtualInstrument& virtualHead() { return *virtualInstrument; }
    VirtualState virtualState;
    QString resultFormat = QStringLiteral("%0.16e");
    double delayUntil = 0;

private:
    bool passesVirtualGate();
    bool waitsForDelay();
    TTarnCommand* translatedCurrent();
    bool applyRule(TTarnCommand& command);
    void answerLocally(TTarnCommand& command);
    void scanStep(TTarnCommand& command);
    void takeScanPoint(TTarnCommand& command);
    void flushScan(TTarnCommand& command);
    void disconnectAfterReply();
    QString readingText(double reading) const;
    void holdThen(int milliseconds, const CommandRef& command,
                  const std::function<void(TTarnCommand&)>& then);
    void setUnits(const QString& word);
    QString testPattern(int n) const;

    TformServer& server;
    TTarnCommands& queue;
    std::unique_ptr<VirtualInstrument> virtualInstrument;
    QTimer virtualTimer;
    double scanQueuedMass = -1e300; // the mass the scan last asked for
    bool delayPending = false;
    bool holding = false;
    quint64 postDelayedCommand = 0;
    bool stopped = false;
    int depth = 0;
};
