#pragma once

#include <QByteArray>
#include <QtGlobal>

// Values of ProcessedPacket::Complete.
namespace PacketComplete {
constexpr quint8 Waiting = 0;
constexpr quint8 Decoded = 1;
constexpr quint8 TimedOut = 2;
} // namespace PacketComplete

// Values of ProcessedPacket::ChecksumError.
namespace PacketChecksum {
constexpr quint8 Matched = 0;
constexpr quint8 Mismatch = 1;
constexpr quint8 NotChecked = 2;
} // namespace PacketChecksum

// The state of the one head exchange in flight. Each instrument owns one; it is reset when a
// command is sent and overwritten by every decoded frame.
struct ProcessedPacket {
    static constexpr quint8 Nak = 0x15;

    quint8 Complete = PacketComplete::Waiting;
    quint8 ChecksumError = PacketChecksum::NotChecked;
    qint32 CalculatedCrc = 0; // byte-exchanged, so it compares with ReceivedCrc as read
    qint32 ReceivedCrc = 0;   // high byte is the first checksum byte on the wire
    QByteArray Raw;           // frame body as received: still stuffed, markers removed
    QByteArray Data;          // unstuffed, without checksum and reply header
    quint8 ExpectedOpcode = 0;
    quint8 FirstByte = 0;
    quint8 HeaderByte2 = 0;
    quint8 HeaderByte3 = 0;
    quint8 Status = 0;
    bool Accepted = false;

    // Prepares the record for the answer to a request with this operation code.
    void startExchange(quint8 opcode);
    bool checksumMatched() const { return ChecksumError == PacketChecksum::Matched; }
    bool refused() const { return Status == Nak; }
};
