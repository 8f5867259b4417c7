/*
 * Runs one request and answer at a time with a real head over its link. sendRequest marks the
 * shared link state busy and sends a frame or a text line; each link event (frame, text, time-out,
 * head reset, loss) is then handled inside the pipeline's queue loop. Frame, text and answer
 * time-out handlers do nothing when no exchange is busy. An issued RESET takes any ending of the
 * exchange first. Accepted answers go to the pipeline's processHeadAnswer. Refusals and losses end
 * in failCommand, which answers the client, fails the line's other pieces, the parent and the
 * queued steps, then pumps the queue or tears the connection down.
 */
#include "engine/TransactionEngine.h"

#include "base/Clock.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "engine/ConnectionSequence.h"
#include "engine/InstrumentHost.h"
#include "engine/LinkState.h"
#include "engine/Pipeline.h"
#include "formats/DateTimeFormat.h"
#include "formats/HexForm.h"
#include "formats/TextFormat.h"
#include "link/Framing.h"
#include "link/HeadLink.h"
#include "log/InstrumentLog.h"
#include "texts/Messages.h"

namespace {
// Renders one byte through hexForm; char(value) keeps only the low eight bits, so opcodes and
// kinds print as a single byte.
QString hexByte(int value) {
    return hexForm(QByteArray(1, char(value)));
}

} // namespace

// The engine keeps references to the host, queue, pipeline and link state, so all four must
// outlive it; none is owned here.
TransactionEngine::TransactionEngine(InstrumentHost& owner, TTarnCommands& commands,
                                     TPipeline& pump, LinkState& linkState)
    : host(owner)
    , queue(commands)
    , pipeline(pump)
    , state(linkState) {}

// Signals from a previously attached link are cut first, so a replaced link can no longer reach
// this engine; a null link leaves the engine detached, and sendRequest then throws.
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

// Byte 2 of the payload is the opcode and bytes from 3 on are its arguments, so payloads of three
// bytes or fewer give an empty text. For a five-byte payload the text is the opcode in hex, its
// name in angle brackets and the two argument bytes in hex. Reads of the ADC and of the DACs also
// get the command's mass.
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

// Packet state, send time, frame and description are recorded before the busy and link checks, so
// they change even when the send is refused.
void TransactionEngine::sendRequest(TTarnCommand& command) {
    packet.startExchange(quint8(command.Opcode));
    lastSendTime = Clock::current().now();
    lastFrameSent = command.Frame;
    lastDescription = describe(command);
    if (host.instrumentConfig().DetailedLog)
        host.log(command.isRawAdapterLine() ? command.Text : hexForm(command.Frame), LogRawOut);
    if (state.busy) throw TarnError(QStringLiteral("Command is still active!"));
    if (!link) throw TarnError(Messages::text("strtc_ConnectionFailed"));
    state.busy = true;
    state.lastCommandFailed = false;
    // Attempts counts every send, retries included; handleAnswerTimeout reads it to give up on a
    // silent network head.
    ++command.Attempts;
    try {
        if (command.isRawAdapterLine())
            link->sendText(command.Text.mid(4).trimmed(), command.Timeout);
        else
            link->sendFrame(command.Frame, command.Timeout);
    } catch (const TarnError& error) {
        // Busy is cleared again on a send error so the next command is not refused as still
        // active; a serial link wraps the message, a network link rethrows it unchanged.
        state.busy = false;
        if (link->isSerial())
            throw TarnError(QStringLiteral("Command raised exception: \r\n") + error.message());
        throw;
    }
    // The host hears of the request only after the link took it without throwing.
    host.headRequestSent();
    host.noteStatusChanged();
}

// Every way an exchange ends comes through here, so busy and the link's armed waits are reset
// together.
void TransactionEngine::endExchange() {
    state.busy = false;
    if (link) link->disarm();
}

// While a RESET is issued, any answer, time-out, head reset or busy loss ends it through the
// pipeline instead of completing the current command; callers return at once on true.
bool TransactionEngine::finishesReset() {
    if (!state.resetIssued) return false;
    endExchange();
    pipeline.finishReset();
    return true;
}

// A refusal counts only from protocol level 6 on; at lower levels a refused packet passes as an
// answer.
bool TransactionEngine::refusedAtThisLevel(const ProcessedPacket& decoded) const {
    return decoded.refused() && queue.ProtocolLevel >= 6;
}

void TransactionEngine::handleFrame(const QByteArray& body) {
    // An answer nobody waits for (it came after its time-out) must not complete the next command.
    if (!state.busy) {
        host.logDetail(QStringLiteral("Late answer ignored: ") + hexForm(body));
        return;
    }
    if (finishesReset()) return;
    // Decoding works on a copy of the packet state with the new body; the stored state is replaced
    // only when decoding succeeded.
    ProcessedPacket received = packet;
    received.Raw = body;
    const std::optional<ProcessedPacket> decoded = Framing::decode(received);
    if (decoded) packet = *decoded;
    TTarnCommand* command = queue.current();
    if (link && link->isSerial())
        handleSerialFrame(command, decoded);
    else
        handleNetworkFrame(command, decoded);
}

// A serial answer is accepted only when fully decoded, its checksum matches and it is not refused
// at this level. simulateOneError rejects exactly one answer and then clears. A rejected answer
// marks a Sent command Failed and pumps the queue rather than failing it outright, so the pipeline
// sees the Failed state at its next turn.
void TransactionEngine::handleSerialFrame(TTarnCommand* command,
                                          const std::optional<ProcessedPacket>& decoded) {
    state.packetInProgress = true;
    bool accepted = decoded && decoded->Complete == PacketComplete::Decoded &&
                    decoded->checksumMatched() && !refusedAtThisLevel(*decoded);
    if (simulateOneError) {
        simulateOneError = false;
        accepted = false;
    }
    packet.Accepted = accepted;
    ++state.packetsReceived;
    if (!accepted) ++state.packetErrors;
    if (command) {
        // The answer is stored even when rejected, empty when decoding failed, so the log and
        // retry see what came.
        command->AnswerBytes = decoded ? decoded->Data : QByteArray();
        command->Answer = QString::fromLatin1(command->AnswerBytes);
    }
    if (!accepted) {
        if (command) {
            logCommandFailed(*command);
            if (command->State == CommandState::Sent) command->State = CommandState::Failed;
        }
        endExchange();
        state.packetInProgress = false;
        pipeline.executeQueue();
        return;
    }
    if (decoded->refused() && queue.ProtocolLevel >= 6) host.logError(QStringLiteral("<NAK>"));
    endExchange();
    if (command) {
        logAnswer(*command);
        pipeline.processHeadAnswer(*command);
    }
    state.packetInProgress = false;
}

// The exchange ends before anything else, so a frame with no current command is simply dropped. A
// frame that did not decode counts as refused, as does a refusal at this level, and both fail the
// command at once without a retry through the queue.
void TransactionEngine::handleNetworkFrame(TTarnCommand* command,
                                           const std::optional<ProcessedPacket>& decoded) {
    endExchange();
    if (!command) return;
    command->AnswerBytes = decoded ? decoded->Data : QByteArray();
    command->Answer = QString::fromLatin1(command->AnswerBytes);
    const bool refused = !decoded || refusedAtThisLevel(*decoded);
    if (decoded && refusedAtThisLevel(*decoded)) host.logError(QStringLiteral("<NAK>"));
    if (simulateOneError || refused) {
        simulateOneError = false;
        packet.Accepted = false;
        return failCommand();
    }
    packet.Accepted = true;
    logAnswer(*command);
    pipeline.processHeadAnswer(*command);
}

// A text line starting with '!' is logged as an error but still goes to the pipeline as the
// command's answer.
void TransactionEngine::handleText(const QString& text) {
    if (!state.busy) return;
    if (finishesReset()) return;
    endExchange();
    TTarnCommand* command = queue.current();
    if (!command) return;
    command->Answer = text;
    command->AnswerBytes = text.toLatin1();
    if (text.startsWith('!')) host.logError(text);
    pipeline.processHeadAnswer(*command);
}

void TransactionEngine::logCommandFailed(const TTarnCommand& command) {
    const QString stars(25, QLatin1Char('*'));
    host.log(QString());
    host.log(stars);
    host.log(formatText(QStringLiteral("Command Failed: \"%s\" %s %s, attempt #%d"),
                        {host.currentClientLine(), hexByte(command.Kind), hexByte(command.Opcode),
                         qint64(command.Attempts)}));
    host.log(stars);
    host.log(QString());
}

void TransactionEngine::logAnswer(const TTarnCommand& command) {
    if (!host.instrumentConfig().DetailedLog) return;
    host.log(command.AnswerBytes.isEmpty() ? QStringLiteral("<OK, no data>")
                                           : hexForm(command.AnswerBytes),
             LogRawIn);
}

// A time-out after the packet was already decoded is ignored. On a serial link the packet and
// command are marked TimedOut and the queue decides what follows. On a network link the answer is
// cleared, and since Attempts counts sends, the time-out of the third send (Attempts 3) closes the
// link quietly before the queue runs.
void TransactionEngine::handleAnswerTimeout() {
    if (!state.busy || packet.Complete == PacketComplete::Decoded) return;
    if (finishesReset()) return;
    TTarnCommand* command = queue.current();
    endExchange();
    if (link && link->isSerial()) {
        packet.Complete = PacketComplete::TimedOut;
        host.logError(Messages::text("strtc_COMTimeout"));
        if (command) command->State = CommandState::TimedOut;
        return pipeline.executeQueue();
    }
    if (!command) return;
    command->State = CommandState::TimedOut;
    command->Answer.clear();
    command->AnswerBytes.clear();
    host.logError(QStringLiteral("TCP Timeout for command ") + command->Text);
    // A head that stays silent through three sends is taken as gone.
    if (command->Attempts > 2) pipeline.connection().closeLinkQuietly();
    pipeline.executeQueue();
}

// Packet time-outs are counted and logged even when no exchange is busy; only a busy exchange
// times out its command.
void TransactionEngine::handlePacketTimeout() {
    ++state.packetTimeouts;
    host.logError(Messages::text("strtc_PacketTimeout"));
    if (!state.busy) return;
    if (finishesReset()) return;
    if (TTarnCommand* command = queue.current()) {
        command->State = CommandState::TimedOut;
        command->Answer.clear();
        command->AnswerBytes.clear();
    }
    endExchange();
    pipeline.executeQueue();
    host.noteStatusChanged();
}

// A head reset is handled whether or not an exchange is busy; apart from an issued RESET, a
// non-HAL host schedules a restart of the connection.
void TransactionEngine::handleHeadReset() {
    host.logError(QStringLiteral("Head Has Reset"));
    if (finishesReset()) return;
    endExchange();
    if (!host.instrumentConfig().isHalHost()) pipeline.connection().requestDelayedRestart();
}

void TransactionEngine::handleLost(const QString& reason, bool quiet) {
    // Busy is read before endExchange clears it, so an issued RESET is finished only if the link
    // was lost mid-exchange.
    const bool wasBusy = state.busy;
    endExchange();
    host.noteStatusChanged();
    // A quiet loss, or one with nothing queued, is only logged and fails no command.
    if (quiet || !queue.current()) {
        host.log(reason);
        return;
    }
    host.logError(reason);
    if (wasBusy && finishesReset()) return;
    if (TTarnCommand* command = queue.current()) {
        command->State = CommandState::Failed;
        command->Answer = reason;
    }
    failCommand();
}

// The client gets the command's own answer or the stock failure text, always with a leading '!':
// "timeout" becomes "!timeout", "!x" stays as is. A time-out, or a failing ReadVersion or ReadID,
// on a real head that is not a HAL host takes the link down. Otherwise the failed command at the
// head of the queue is dropped and the queue pumps on, or, with the connection gone, the queue is
// cleared.
void TransactionEngine::failCommand() {
    state.busy = false;
    state.lastCommandFailed = true;
    TTarnCommand* command = queue.current();
    if (!command) return;
    QString text = command->Answer.isEmpty() ? Messages::text("strtc_Failed") : command->Answer;
    if (!text.startsWith('!')) text.prepend('!');
    if (host.hasClient(command->Client)) host.replyTo(command->Client, command->ReplyTag, text);
    if (command->GroupMember) failGroupAfter(*command, text);
    failParentOf(*command);
    dropStepsOf(*command);
    if (!command->Silent) host.logError(text);
    // Losing the version or ID read means the head never identified itself, so it is treated like
    // a silent head.
    const bool brokenLink = command->State == CommandState::TimedOut ||
                            command->Opcode == HeadOp::ReadVersion ||
                            command->Opcode == HeadOp::ReadID;
    if (brokenLink && !host.instrumentConfig().isVirtual() &&
        !host.instrumentConfig().isHalHost()) {
        connectionFailed(text);
        host.logError(Messages::text("strtc_ConnectionNotWorking"));
        pipeline.connection().disconnectInstrument(false);
        return;
    }
    if (pipeline.connection().isConnected()) {
        queue.deleteAt(0);
        pipeline.executeQueue();
        host.noteQueueChanged();
    } else {
        connectionFailed(text);
    }
}

// A step leaves the queue when it fails, so it failed for good: the command it ran for fails with
// the step's failure instead of putting the step in front of itself again.
void TransactionEngine::failParentOf(const TTarnCommand& command) {
    // Attempts set past Retries leaves the parent no retries: with Retries 2 it becomes 3, so the
    // parent fails instead of putting the step in front of itself again. An answer the parent
    // already had is kept.
    TTarnCommand* parent = command.Parent.get();
    if (!parent) return;
    parent->State = CommandState::Failed;
    parent->Attempts = parent->Retries + 1;
    if (parent->Answer.isEmpty()) parent->Answer = command.Answer;
}

// The steps a failed command still had queued right behind it serve nothing any more.
void TransactionEngine::dropStepsOf(const TTarnCommand& failed) {
    // Only steps right behind the failed command are dropped; the loop stops at the first command
    // with another parent, and a command not in the queue (index -1) drops nothing.
    const int index = queue.indexOf(&failed);
    while (index >= 0 && index + 1 < queue.count() &&
           queue.commandAt(index + 1)->Parent.get() == &failed)
        queue.deleteAt(index + 1);
}

// A failing piece of a line holding several commands answers for the whole line: its failure goes
// to the client of the line's last piece, and the pieces after it do not run.
void TransactionEngine::failGroupAfter(const TTarnCommand& failed, const QString& text) {
    // Walking backwards keeps the indices still to visit valid while pieces are deleted. The
    // failing piece is skipped here; failCommand removes it from the queue afterwards.
    for (int i = queue.count() - 1; i >= 0; --i) {
        TTarnCommand* piece = queue.commandAt(i);
        if (piece == &failed || piece->GroupId != failed.GroupId) continue;
        // Only the line's last piece replies, so the client gets one answer for its whole line.
        if (piece->GroupLast && host.hasClient(piece->Client))
            host.replyTo(piece->Client, piece->ReplyTag, text);
        queue.deleteAt(i);
    }
}

// A network link is closed here, a serial one stays open.
void TransactionEngine::connectionFailed(const QString& text) {
    const TTarnCommand* current = queue.current();
    if (!current || !current->Silent) host.logError(Messages::text("strtc_ConnectionFailed"));
    if (link && !link->isSerial()) link->close(true);
    // The queue goes with the connection; every client command in it still gets its one reply.
    for (int i = 1; i < queue.count(); ++i) {
        const TTarnCommand* waiting = queue.commandAt(i);
        if (host.hasClient(waiting->Client)) host.replyTo(waiting->Client, waiting->ReplyTag, text);
    }
    // Busy is cleared after the queue is emptied, so the next connection starts with no exchange
    // pending.
    queue.clear();
    state.busy = false;
    host.noteQueueChanged();
}
