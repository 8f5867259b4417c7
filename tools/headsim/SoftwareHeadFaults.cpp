/*
 * Turns a head's reply payload into the bytes that go on the wire, using whichever one-shot fault
 * counters are still armed. shape() uses the counters in a fixed order: first a drop, then a NAK
 * or 0xFE payload in place of the reply, then a good or bad checksum frame, then noise in front. A
 * dropped reply leaves every other counter untouched for the next reply.
 */
#include "headsim/SoftwareHeadFaults.h"

#include "headsim/SoftwareHead.h"
#include "link/Crc16.h"
#include "link/Framing.h"

namespace {
constexpr quint8 IncompleteReply = 0xFE;
}

const QByteArray SoftwareHeadFaults::Noise = QByteArray::fromHex("00552AFF7E41");
const QByteArray SoftwareHeadFaults::ResetAnnouncement = QByteArrayLiteral("RESET");

// Fires and uses up one unit only while the count is positive; a zero or negative count never
// fires and stays as it is.
bool SoftwareHeadFaults::take(int& count) {
    if (count <= 0) return false;
    --count;
    return true;
}

std::optional<QByteArray> SoftwareHeadFaults::shape(const QByteArray& reply) {
    if (take(drops)) return std::nullopt;
    const QByteArray payload = replacePayload(reply);
    QByteArray wire = take(corrupts) ? frameWithBadChecksum(payload) : Framing::encode(payload);
    if (take(noisy)) wire.prepend(Noise);
    return wire;
}

QByteArray SoftwareHeadFaults::replacePayload(const QByteArray& reply) {
    const char opcode = reply.size() > 1 ? reply[1] : '\0';
    // NAK wins when both are armed; the incompletes counter then waits for a later reply.
    if (take(naks)) return SoftwareHead::nakReply(quint8(opcode));
    if (take(incompletes)) {
        QByteArray incomplete = reply;
        if (incomplete.isEmpty()) incomplete.append('\0');
        incomplete[0] = char(IncompleteReply);
        return incomplete;
    }
    return reply;
}

QByteArray SoftwareHeadFaults::frameWithBadChecksum(const QByteArray& payload) {
    // Flipping the lowest bit keeps the frame well formed but fails the check. The CRC goes low
    // byte first, the order requestPayload reads it in.
    const quint16 crc = Crc16::checksum(payload) ^ 0x0001;
    QByteArray body = payload;
    body.append(char(crc & 0xFF)).append(char(crc >> 8));
    QByteArray frame;
    frame.append(char(Framing::DLE)).append(char(Framing::STX));
    for (char byte : body) {
        frame.append(byte);
        if (quint8(byte) == Framing::DLE) frame.append(byte);
    }
    frame.append(char(Framing::DLE)).append(char(Framing::ETX));
    return frame;
}
