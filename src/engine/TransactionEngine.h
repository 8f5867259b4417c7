#pragma once

#include "link/ProcessedPacket.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

class HeadLink;
class InstrumentHost;
class TPipeline;
class TTarnCommand;
class TTarnCommands;
struct LinkState;

// One exchange at a time with a real head: sending the current command's frame, judging the
// answer, time-outs, head resets, and failing a command or the whole connection.
class TransactionEngine : public QObject {
    Q_OBJECT
public:
    TransactionEngine(InstrumentHost& host, TTarnCommands& queue, TPipeline& pipeline,
                      LinkState& state);

    void attach(HeadLink* link);
    // Sends the current command; throws "Command is still active!" while an exchange is out.
    void sendRequest(TTarnCommand& command);
    void failCommand();
    void connectionFailed(const QString& text);
    // The text of the "last command" field: operation code, its name and the parameter bytes.
    QString describe(const TTarnCommand& command) const;

    ProcessedPacket packet;
    double lastSendTime = 0;
    QByteArray lastFrameSent;
    QString lastDescription;
    bool simulateOneError = false;

private:
    void handleFrame(const QByteArray& body);
    void handleSerialFrame(TTarnCommand* command, const std::optional<ProcessedPacket>& decoded);
    void handleNetworkFrame(TTarnCommand* command, const std::optional<ProcessedPacket>& decoded);
    void handleText(const QString& text);
    void handleAnswerTimeout();
    void handlePacketTimeout();
    void handleHeadReset();
    void handleLost(const QString& reason, bool quiet);
    void logCommandFailed(const TTarnCommand& command);
    void logAnswer(const TTarnCommand& command);
    bool refusedAtThisLevel(const ProcessedPacket& decoded) const;
    void failParentOf(const TTarnCommand& command);
    void dropStepsOf(const TTarnCommand& failed);
    void failGroupAfter(const TTarnCommand& failed, const QString& text);
    // The exchange ended: clears Busy and stops the link's answer timer.
    void endExchange();
    // A RESET in flight ends with whatever ended its exchange.
    bool finishesReset();

    InstrumentHost& host;
    TTarnCommands& queue;
    TPipeline& pipeline;
    LinkState& state;
    HeadLink* link = nullptr;
};
