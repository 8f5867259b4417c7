/*
 * Builds a serial instrument whose COM port is the pty slave of its own PtyHead, with its folders
 * in a temporary data folder. By default the head answers through the software head, whose answer
 * is framed with Framing::encode; tests may swap head.respond or the link factory first. idle
 * polls until the server is neither busy nor holding queued commands, and it moves the optional
 * test clock along while it waits. connectWithHandshake and run both wait for idle, so a test sees
 * the finished result.
 */
#include "support/PtyInstrument.h"

#include "base/Clock.h"
#include "base/Folders.h"
#include "commands/TarnCommands.h"
#include "config/ConfigRecords.h"
#include "engine/ConnectionSequence.h"
#include "engine/InstrumentHost.h"
#include "engine/Pipeline.h"
#include "link/Framing.h"
#include "link/SerialLink.h"
#include "log/InstrumentLog.h"

#include <QTest>

namespace {
class QuickSerialLink : public SerialLink {
public:
    using SerialLink::SerialLink;
    // The second argument passed on is always 1, which the header describes as every answer due
    // within a second.
    void sendFrame(const QByteArray& frame, int) override { SerialLink::sendFrame(frame, 1); }
};
} // namespace

PtyInstrument::PtyInstrument() {
    Folders::init(data.path(), data.path());
    instrument = std::make_unique<TformServer>();
    // Connection type 0 with the pty path as COM port makes the instrument use the serial link.
    instrument->settings.ConnectionType = 0;
    instrument->settings.COM_Port = head.devicePath();
    instrument->settings.IP_Port = 1;
    answerNormally();
}

PtyInstrument::~PtyInstrument() = default;

void PtyInstrument::answerNormally() {
    head.respond = [this](const QByteArray& payload) {
        return Framing::encode(softHead.answer(payload));
    };
}

void PtyInstrument::useQuickTimeouts() {
    // Only links built after this call are quick ones: each is a QuickSerialLink that logs through
    // its owner and opens the configured COM port.
    instrument->pipeline().connection().linkFactory =
        [](InstrumentHost& owner) -> std::unique_ptr<HeadLink> {
        auto link = std::make_unique<QuickSerialLink>(
            [&owner](const QString& text, int kind) { owner.log(text, kind); });
        link->setPortName(owner.instrumentConfig().COM_Port);
        return link;
    };
}

bool PtyInstrument::idle(int timeoutMs) {
    return QTest::qWaitFor(
        [this] {
            // Each poll advances the test clock by 0.01 seconds, so settling windows end while the
            // rig waits.
            if (clock) clock->advanceSeconds(0.01);
            return !instrument->isBusy() && instrument->commandQueue().count() == 0;
        },
        timeoutMs);
}

void PtyInstrument::connectWithHandshake() {
    instrument->connectInstrument(true);
    idle();
}

void PtyInstrument::run(const QString& command) {
    instrument->commandQueue().addInternal(command);
    instrument->executeQueue();
    idle();
}

bool PtyInstrument::logged(const QString& text, bool errorsOnly) {
    const auto& log = instrument->instrumentLog();
    // errorsOnly chooses the problem rows instead of the general rows; any row containing the text
    // is a match.
    for (const LogRow& row : errorsOnly ? log.problemRows() : log.generalRows())
        if (row.text.contains(text)) return true;
    return false;
}

int PtyInstrument::sent(int opcode) const {
    // Counts recorded requests with that operation code, using the head's decoded payloads.
    return int(head.opcodes().count(opcode));
}
