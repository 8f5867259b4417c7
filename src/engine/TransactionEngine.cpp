#include "engine/TransactionEngine.h"

#include "base/Clock.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"
#include "formats/DateTimeFormat.h"
#include "formats/HexForm.h"
#include "formats/TextFormat.h"
#include "link/Framing.h"
#include "link/HeadLink.h"
#include "log/InstrumentLog.h"
#include "server/ClientSessions.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <QTcpSocket>

namespace {
QString hexByte(int value) {
    return hexForm(QByteArray(1, char(value)));
}

} // namespace

TransactionEngine::TransactionEngine(TformServer& owner, TPipeline& pump)
    : server(owner)
    , pipeline(pump) {}

void TransactionEngine::attach(HeadLink* headLink) {
    if (link) link->disconnect(this);
    link = headLink;
    if (!link) return;
    // Every head event is handled inside the queue loop, so the commands it lets go run one
    // after another instead of nesting.
    connect(link, &HeadLink::frameReceived, this,
            [this](const QByteArray& body) { pipeline.runLoop([&] { handleFrame(body); }); });
    connect(link, &HeadLink::textReceived, this,
            [this](const QString& text) { pipeline.runLoop([&] { handleText(text); }); });
    connect(link, &HeadLink::answerTimedOut, this,
            [this] { pipeline.runLoop([this] { handleAnswerTimeout(); }); });
    connect(link, &HeadLink::packetTimedOut, this,
            [this] { pipeline.runLoop([this] { handlePacketTimeout(); }); });
    connect(link, &HeadLink::headReset, this,
            [this] { pipeline.runLoop([this] { handleHeadReset(); }); });
    connect(link, &HeadLink::lost, this, [this](const QString& reason, bool quiet) {
        pipeline.runLoop([&] { handleLost(reason, quiet); });
    });
}

QString TransactionEngine::describe(const TTarnCommand& command) const {
    const QByteArray& payload = command.Payload;
    if (payload.size() <= 3) return {};
    const int opcode = quint8(payload.at(2));
    QString text = hexByte(opcode) + '<' + HeadOp::name(opcode) + QStringLiteral("> ") +
                   hexForm(payload.mid(3));
    if (opcode == HeadOp::ReadADC || opcode == HeadOp::ReadSetDacs)
        text += formatText(QStringLiteral(" (mass %0.2f)"), {command.Mass});
    return text;
}

void TransactionEngine::sendRequest(TTarnCommand& command) {
    packet.startExchange(quint8(command.Opcode));
    lastSendTime = Clock::current().now();
    lastFrameSent = command.Frame;
    lastDescription = describe(command);
    if (server.settings.DetailedLog)
        server.log(command.isRawAdapterLine() ? command.Text : hexForm(command.Frame), LogRawOut);
    if (server.busy) throw TarnError(QStringLiteral("Command is still active!"));
    if (!link) throw TarnError(Messages::text("strtc_ConnectionFailed"));
    server.busy = true;
    server.lastCommandFailed = false;
    ++command.Attempts;
    try {
        if (command.isRawAdapterLine())
            link->sendText(command.Text.mid(4).trimmed(), command.Timeout);
        else
            link->sendFrame(command.Frame, command.Timeout);
    } catch (const TarnError& error) {
        server.busy = false;
        if (link->isSerial())
            throw TarnError(QStringLiteral("Command raised exception: \r\n") + error.message());
        throw;
    }
    emit server.statusChanged();
}

void TransactionEngine::endExchange() {
    server.busy = false;
    if (link) link->disarm();
}

bool TransactionEngine::finishesReset() {
    if (!server.resetIssued) return false;
    endExchange();
    pipeline.finishReset();
    return true;
}

bool TransactionEngine::refusedAtThisLevel(const ProcessedPacket& decoded) const {
    return decoded.refused() && server.commandQueue().ProtocolLevel >= 6;
}

void TransactionEngine::handleFrame(const QByteArray& body) {
    // An answer nobody waits for (it came after its time-out) must not complete the next command.
    if (!server.busy) {
        server.logDetail(QStringLiteral("Late answer ignored: ") + hexForm(body));
        return;
    }
    if (finishesReset()) return;
    ProcessedPacket received = packet;
    received.Raw = body;
    const std::optional<ProcessedPacket> decoded = Framing::decode(received);
    if (decoded) packet = *decoded;
    TTarnCommand* command = server.commandQueue().current();
    if (link && link->isSerial())
        handleSerialFrame(command, decoded);
    else
        handleNetworkFrame(command, decoded);
}

void TransactionEngine::handleSerialFrame(TTarnCommand* command,
                                          const std::optional<ProcessedPacket>& decoded) {
    server.packetInProgress = true;
    bool accepted = decoded && decoded->Complete == PacketComplete::Decoded &&
                    decoded->checksumMatched() && !refusedAtThisLevel(*decoded);
    if (simulateOneError) {
        simulateOneError = false;
        accepted = false;
    }
    packet.Accepted = accepted;
    ++server.packetsReceived;
    if (!accepted) ++server.packetErrors;
    if (command) {
        command->AnswerBytes = decoded ? decoded->Data : QByteArray();
        command->Answer = QString::fromLatin1(command->AnswerBytes);
    }
    if (!accepted) {
        if (command) {
            logCommandFailed(*command);
            if (command->State == CommandState::Sent) command->State = CommandState::Failed;
        }
        endExchange();
        server.packetInProgress = false;
        pipeline.executeQueue();
        return;
    }
    if (decoded->refused() && server.commandQueue().ProtocolLevel >= 6)
        server.logError(QStringLiteral("<NAK>"));
    endExchange();
    if (command) {
        logAnswer(*command);
        pipeline.processHeadAnswer(*command);
    }
    server.packetInProgress = false;
}

void TransactionEngine::handleNetworkFrame(TTarnCommand* command,
                                           const std::optional<ProcessedPacket>& decoded) {
    endExchange();
    if (!command) return;
    command->AnswerBytes = decoded ? decoded->Data : QByteArray();
    command->Answer = QString::fromLatin1(command->AnswerBytes);
    const bool refused = !decoded || refusedAtThisLevel(*decoded);
    if (decoded && refusedAtThisLevel(*decoded)) server.logError(QStringLiteral("<NAK>"));
    if (simulateOneError || refused) {
        simulateOneError = false;
        packet.Accepted = false;
        return failCommand();
    }
    packet.Accepted = true;
    logAnswer(*command);
    pipeline.processHeadAnswer(*command);
}

void TransactionEngine::handleText(const QString& text) {
    if (!server.busy) return;
    if (finishesReset()) return;
    endExchange();
    TTarnCommand* command = server.commandQueue().current();
    if (!command) return;
    command->Answer = text;
    command->AnswerBytes = text.toLatin1();
    if (text.startsWith('!')) server.logError(text);
    pipeline.processHeadAnswer(*command);
}

void TransactionEngine::logCommandFailed(const TTarnCommand& command) {
    const QString stars(25, QLatin1Char('*'));
    server.log(QString());
    server.log(stars);
    server.log(formatText(QStringLiteral("Command Failed: \"%s\" %s %s, attempt #%d"),
                          {server.currentClientLine, hexByte(command.Kind), hexByte(command.Opcode),
                           qint64(command.Attempts)}));
    server.log(stars);
    server.log(QString());
}

void TransactionEngine::logAnswer(const TTarnCommand& command) {
    if (!server.settings.DetailedLog) return;
    server.log(command.AnswerBytes.isEmpty() ? QStringLiteral("<OK, no data>")
                                             : hexForm(command.AnswerBytes),
               LogRawIn);
}

void TransactionEngine::handleAnswerTimeout() {
    if (!server.busy || packet.Complete == PacketComplete::Decoded) return;
    if (finishesReset()) return;
    TTarnCommand* command = server.commandQueue().current();
    endExchange();
    if (link && link->isSerial()) {
        packet.Complete = PacketComplete::TimedOut;
        server.logError(Messages::text("strtc_COMTimeout"));
        if (command) command->State = CommandState::TimedOut;
        return pipeline.executeQueue();
    }
    if (!command) return;
    command->State = CommandState::TimedOut;
    command->Answer.clear();
    command->AnswerBytes.clear();
    server.logError(QStringLiteral("TCP Timeout for command ") + command->Text);
    // A head that stays silent through three sends is taken as gone.
    if (command->Attempts > 2) server.closeLinkQuietly();
    pipeline.executeQueue();
}

void TransactionEngine::handlePacketTimeout() {
    ++server.packetTimeouts;
    server.logError(Messages::text("strtc_PacketTimeout"));
    if (!server.busy) return;
    if (finishesReset()) return;
    if (TTarnCommand* command = server.commandQueue().current()) {
        command->State = CommandState::TimedOut;
        command->Answer.clear();
        command->AnswerBytes.clear();
    }
    endExchange();
    pipeline.executeQueue();
    emit server.statusChanged();
}

void TransactionEngine::handleHeadReset() {
    server.logError(QStringLiteral("Head Has Reset"));
    if (finishesReset()) return;
    endExchange();
    if (!server.isHalHost()) server.requestDelayedRestart();
}

void TransactionEngine::handleLost(const QString& reason, bool quiet) {
    const bool wasBusy = server.busy;
    endExchange();
    emit server.statusChanged();
    if (quiet || !server.commandQueue().current()) {
        server.log(reason);
        return;
    }
    server.logError(reason);
    if (wasBusy && finishesReset()) return;
    if (TTarnCommand* command = server.commandQueue().current()) {
        command->State = CommandState::Failed;
        command->Answer = reason;
    }
    failCommand();
}

void TransactionEngine::failCommand() {
    server.busy = false;
    server.lastCommandFailed = true;
    TTarnCommands& queue = server.commandQueue();
    TTarnCommand* command = queue.current();
    if (!command) return;
    QString text = command->Answer.isEmpty() ? Messages::text("strtc_Failed") : command->Answer;
    if (!text.startsWith('!')) text.prepend('!');
    bool replied = false;
    if (QTcpSocket* client = ClientSessions::socketOf(command->Client)) {
        server.sendReply(client, command->ReplyTag, text);
        replied = true;
    }
    if (command->GroupMember) replied = failGroupAfter(*command, text) || replied;
    failParentOf(*command);
    if (!command->Silent) server.logError(text);
    const bool brokenLink = command->State == CommandState::TimedOut ||
                            command->Opcode == HeadOp::ReadVersion ||
                            command->Opcode == HeadOp::ReadID;
    if (brokenLink && !server.isVirtual() && !server.isHalHost()) {
        connectionFailed(text, replied);
        server.logError(Messages::text("strtc_ConnectionNotWorking"));
        server.disconnectInstrument(false);
        return;
    }
    if (server.isConnected()) {
        queue.deleteAt(0);
        pipeline.executeQueue();
        emit server.queueChanged();
    } else {
        connectionFailed(text, replied);
    }
}

// A step leaves the queue when it fails, so it failed for good: the command it ran for fails with
// the step's failure instead of putting the step in front of itself again.
void TransactionEngine::failParentOf(const TTarnCommand& command) {
    TTarnCommand* parent = command.Parent.get();
    if (!parent) return;
    parent->State = CommandState::Failed;
    parent->Attempts = parent->Retries + 1;
    if (parent->Answer.isEmpty()) parent->Answer = command.Answer;
}

// A failing piece of a line holding several commands answers for the whole line: its failure goes
// to the client of the line's last piece, and the pieces after it do not run.
bool TransactionEngine::failGroupAfter(const TTarnCommand& failed, const QString& text) {
    TTarnCommands& queue = server.commandQueue();
    bool replied = false;
    for (int i = queue.count() - 1; i >= 0; --i) {
        TTarnCommand* piece = queue.commandAt(i);
        if (piece == &failed || piece->GroupId != failed.GroupId) continue;
        if (piece->GroupLast && !replied) {
            if (QTcpSocket* client = ClientSessions::socketOf(piece->Client)) {
                server.sendReply(client, piece->ReplyTag, text);
                replied = true;
            }
        }
        queue.deleteAt(i);
    }
    return replied;
}

void TransactionEngine::connectionFailed(const QString& text, bool replied) {
    TTarnCommands& queue = server.commandQueue();
    const TTarnCommand* current = queue.current();
    if (!current || !current->Silent) server.logError(Messages::text("strtc_ConnectionFailed"));
    if (link && !link->isSerial()) link->close(true);
    // Every waiting client hears of the failure once, through the first of its commands.
    for (int i = 1; i < queue.count() && !replied; ++i) {
        if (QTcpSocket* client = ClientSessions::socketOf(queue.commandAt(i)->Client)) {
            server.sendReply(client, queue.commandAt(i)->ReplyTag, text);
            replied = true;
        }
    }
    queue.clear();
    server.busy = false;
    emit server.queueChanged();
}
