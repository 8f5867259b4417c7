#include "link/ProcessedPacket.h"

void ProcessedPacket::startExchange(quint8 opcode) {
    // A reply header left from the previous exchange must not make this one look refused.
    *this = ProcessedPacket{};
    ExpectedOpcode = opcode;
}
