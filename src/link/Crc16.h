#pragma once

#include <QByteArray>
#include <QtGlobal>

// CRC-16/MCRF4XX: reflected polynomial 0x8408, initial value 0xFFFF, no final inversion.
// Guards every frame on the head link.
namespace Crc16 {
constexpr quint16 Initial = 0xFFFF;

quint16 update(quint16 crc, quint8 byte);
quint16 checksum(const QByteArray& bytes);
} // namespace Crc16
