#pragma once

#include "link/ProcessedPacket.h"

#include <QByteArray>
#include <optional>
#include <vector>

class TTarnCommand;

// Frames of the head link: DLE STX, the payload and its CRC (low byte first) with every DLE
// doubled, DLE ETX. The same frames travel on the serial port and the binary TCP channel.
namespace Framing {
constexpr quint8 DLE = 0x10;
constexpr quint8 STX = 0x02;
constexpr quint8 ETX = 0x03;
// A body (still stuffed) longer than this is dropped: heads send a few hundred bytes at most.
constexpr qsizetype MaxBody = 64 * 1024;

QByteArray encode(const QByteArray& payload);
// Every odd-numbered DLE of a run is kept, so a doubled DLE becomes one and an odd run is
// tolerated.
QByteArray unstuff(const QByteArray& raw);
// Fills the checksum fields, header bytes, Data and Complete from Raw. Empty when Raw holds
// fewer than two bytes after unstuffing, which the caller treats as a failed exchange.
std::optional<ProcessedPacket> decode(const ProcessedPacket& packet);
// Frame of the command's Payload; a command without payload has nothing to send.
void buildFrame(TTarnCommand& command);
} // namespace Framing

// Cuts frame bodies out of a byte stream that may carry noise, partial and broken frames. Holds
// at most one body of Framing::MaxBody bytes, whatever arrives.
class FrameReader {
public:
    enum class Kind {
        Frame,        // body holds a complete frame body, still stuffed
        TooLong,      // a body passed Framing::MaxBody; the rest of that frame is skipped
        Unterminated, // a new start marker came before the end of the frame in progress
    };
    struct Event {
        Kind kind;
        QByteArray body;
        bool operator==(const Event&) const = default;
    };

    std::vector<Event> feed(const QByteArray& bytes);
    // A start marker arrived and its frame has not ended yet.
    bool inFrame() const { return state != State::Hunting; }
    // Bytes held for the frame in progress.
    qsizetype buffered() const { return body.size(); }
    // Forgets the frame in progress, as when its answer timed out.
    void reset();

private:
    enum class State { Hunting, Body, Skipping };

    void take(quint8 byte, std::vector<Event>& events);
    void afterDle(quint8 byte, std::vector<Event>& events);
    void append(quint8 byte, std::vector<Event>& events);
    void startFrame(std::vector<Event>& events);

    State state = State::Hunting;
    bool dlePending = false;
    QByteArray body;
};
