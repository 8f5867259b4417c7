// What a relay service answers: POST response bodies through the Base64 and UTF-16 reading and
// any reply through the delivery rule; 8-bit text the service encodes must come back unchanged.
#include "FuzzSupport.h"
#include "relay/RelayMessages.h"

#include <cstddef>
#include <cstdint>

namespace {

void checkDelivery(const QByteArray& reply) {
    const std::optional<QByteArray> text = RelayMessages::delivery(reply);
    if (!text) {
        FUZZ_EXPECT(reply == RelayMessages::nothing);
        return;
    }
    FUZZ_EXPECT(text->size() == qMax<qsizetype>(0, reply.size() - 1));
}

void readBody(const QByteArray& body) {
    refusedOrDone([&] {
        const QByteArray reply = RelayMessages::httpReply(body);
        // Base64 gives three bytes for four characters and UTF-16 two bytes a character.
        FUZZ_EXPECT(reply.size() <= body.size() / 2);
        checkDelivery(reply);
    });
}

void roundTrip(const QByteArray& text) {
    QByteArray utf16;
    for (const char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    const QByteArray body = utf16.toBase64();
    if (body.size() > RelayMessages::maxHttpReplyBytes) return;
    FUZZ_EXPECT(RelayMessages::httpReply(body) == text);
    FUZZ_EXPECT(QByteArray::fromBase64(RelayMessages::httpBody(text)) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    readBody(bytes);
    checkDelivery(bytes);
    roundTrip(bytes);
    return 0;
}
