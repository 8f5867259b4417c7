/*
 * Computes the link CRC bit by bit: each byte is XORed into the low end, then shifted out eight
 * times through the reflected polynomial.
 */
#include "link/Crc16.h"

namespace Crc16 {

quint16 update(quint16 crc, quint8 byte) {
    constexpr quint16 Polynomial = 0x8408;
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? quint16((crc >> 1) ^ Polynomial) : quint16(crc >> 1);
    return crc;
}

quint16 checksum(const QByteArray& bytes) {
    quint16 crc = Initial;
    for (char byte : bytes)
        crc = update(crc, quint8(byte));
    return crc;
}

} // namespace Crc16
