/*
 * Builds and reads head-link frames and cuts them from a byte stream. encode() appends the CRC low
 * byte first, doubles each DLE and wraps the body in DLE STX and DLE ETX. decode() unstuffs a
 * received body, compares the CRCs and splits an extended reply into its header bytes and data.
 * FrameReader is a byte-at-a-time state machine with three states: hunting for a start, collecting
 * a body, or skipping an oversized frame. Each call to feed() returns the events found in its
 * bytes.
 */
#include "link/Framing.h"

#include "commands/TarnCommand.h"
#include "link/Crc16.h"

namespace Framing {

namespace {

constexpr quint8 ExtendedReply = 0xFF;
constexpr quint8 IncompleteReply = 0xFE;
constexpr qsizetype ReplyHeaderSize = 4;

// The checksum as read from the wire with the first (low) byte taken as the high byte.
qint32 asReceived(quint16 crc) {
    return qint32(((crc & 0xFF) << 8) | (crc >> 8));
}

// A payload starting with ExtendedReply loses its 4-byte header into the header fields. If it is
// shorter than that, the header fields stay zero and Data is empty. Any other payload is kept
// whole as Data.
void readPayload(ProcessedPacket& packet, const QByteArray& payload) {
    packet.FirstByte = payload.isEmpty() ? 0 : quint8(payload[0]);
    packet.HeaderByte2 = 0;
    packet.HeaderByte3 = 0;
    packet.Status = 0;
    if (packet.FirstByte != ExtendedReply) {
        packet.Data = payload;
        return;
    }
    if (payload.size() >= ReplyHeaderSize) {
        packet.HeaderByte2 = quint8(payload[1]);
        packet.HeaderByte3 = quint8(payload[2]);
        packet.Status = quint8(payload[3]);
    }
    packet.Data = payload.mid(ReplyHeaderSize);
}

} // namespace

QByteArray encode(const QByteArray& payload) {
    const quint16 crc = Crc16::checksum(payload);
    QByteArray body = payload;
    body.append(char(crc & 0xFF));
    body.append(char(crc >> 8));

    QByteArray frame;
    // Enough room for the case where every body byte is a doubled DLE, plus the four marker bytes.
    frame.reserve(body.size() * 2 + 4);
    frame.append(char(DLE)).append(char(STX));
    for (char byte : body) {
        frame.append(byte);
        if (quint8(byte) == DLE) frame.append(byte);
    }
    frame.append(char(DLE)).append(char(ETX));
    return frame;
}

QByteArray unstuff(const QByteArray& raw) {
    QByteArray bytes;
    bytes.reserve(raw.size());
    int run = 0;
    for (char byte : raw) {
        // Counts consecutive DLEs and drops every second one. DLE DLE DLE keeps the 1st and 3rd,
        // giving two.
        run = quint8(byte) == DLE ? run + 1 : 0;
        if (run % 2 == 0 && run > 0) continue;
        bytes.append(byte);
    }
    return bytes;
}

std::optional<ProcessedPacket> decode(const ProcessedPacket& packet) {
    const QByteArray bytes = unstuff(packet.Raw);
    // Without two bytes there is no CRC to read.
    if (bytes.size() < 2) return std::nullopt;

    ProcessedPacket result = packet;
    const qsizetype length = bytes.size() - 2;
    result.ReceivedCrc = qint32(quint8(bytes[length]) << 8 | quint8(bytes[length + 1]));
    const QByteArray payload = bytes.left(length);
    result.CalculatedCrc = asReceived(Crc16::checksum(payload));
    result.ChecksumError = result.CalculatedCrc == result.ReceivedCrc ? PacketChecksum::Matched
                                                                      : PacketChecksum::Mismatch;
    readPayload(result, payload);
    // An IncompleteReply leaves Complete as it was in the packet passed in.
    if (result.FirstByte != IncompleteReply) result.Complete = PacketComplete::Decoded;
    return result;
}

void buildFrame(TTarnCommand& command) {
    command.Frame = command.Payload.isEmpty() ? QByteArray() : encode(command.Payload);
    command.FrameBuilt = true;
}

} // namespace Framing

std::vector<FrameReader::Event> FrameReader::feed(const QByteArray& bytes) {
    std::vector<Event> events;
    for (char byte : bytes)
        take(quint8(byte), events);
    return events;
}

void FrameReader::reset() {
    state = State::Hunting;
    dlePending = false;
    body = QByteArray();
}

void FrameReader::take(quint8 byte, std::vector<Event>& events) {
    if (dlePending) {
        dlePending = false;
        afterDle(byte, events);
    } else if (byte == Framing::DLE) {
        dlePending = true;
    } else if (state != State::Hunting) {
        append(byte, events);
    }
}

// Stuffing is followed while searching, so a payload byte DLE followed by a payload byte ETX
// (sent as DLE DLE ETX) does not end the frame early.
void FrameReader::afterDle(quint8 byte, std::vector<Event>& events) {
    if (byte == Framing::STX) {
        startFrame(events);
    } else if (state == State::Hunting) {
        // While hunting, the byte after a DLE is thrown away; only another DLE keeps the marker
        // pending, so DLE DLE STX still opens a frame.
        dlePending = byte == Framing::DLE;
    } else if (byte == Framing::ETX) {
        // An end marker while skipping closes the oversized frame and emits nothing.
        if (state == State::Body) events.push_back({Kind::Frame, body});
        reset();
    } else {
        // A doubled DLE, or a lone one that decoding tolerates: both stay in the body as sent.
        append(Framing::DLE, events);
        append(byte, events);
    }
}

void FrameReader::append(quint8 byte, std::vector<Event>& events) {
    if (state != State::Body) return;
    body.append(char(byte));
    // The check runs after the append, so the body reaches MaxBody + 1 bytes before it is dropped.
    if (body.size() <= Framing::MaxBody) return;
    events.push_back({Kind::TooLong, {}});
    body = QByteArray();
    state = State::Skipping;
}

void FrameReader::startFrame(std::vector<Event>& events) {
    // A start marker inside a body reports the partial body and opens a fresh one; inside a
    // skipped frame it opens one silently.
    if (state == State::Body) events.push_back({Kind::Unterminated, body});
    body = QByteArray();
    state = State::Body;
}
