/*
 * Builds and unpacks the messages the relay exchanges. Data from the instrument gets a 'D' in
 * front, and a POST body is the message in Base64. A POST reply is Base64 of UTF-16LE text, which
 * is turned back into 8-bit bytes. A reply is delivered as all but its first byte, unless it is
 * exactly "0".
 */
#include "relay/RelayMessages.h"

#include "base/TarnError.h"

#include <QStringDecoder>

namespace RelayMessages {

QByteArray data(const QByteArray& text) {
    return 'D' + text;
}

QByteArray httpBody(const QByteArray& message) {
    return message.toBase64();
}

QByteArray httpReply(const QByteArray& body) {
    // The size check comes before any decoding, so an oversized body is refused without being
    // copied or decoded.
    if (body.size() > maxHttpReplyBytes)
        throw TarnError(QStringLiteral("reply of more than %1 bytes").arg(maxHttpReplyBytes));
    QByteArray base64;
    base64.reserve(body.size());
    // A service may break its Base64 into lines.
    for (const char c : body)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        base64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw TarnError(QStringLiteral("reply is not Base64"));
    // UTF-16 uses two bytes per code unit, so an odd byte count cannot be whole text.
    if (decoded.decoded.size() % 2 != 0)
        throw TarnError(QStringLiteral("reply is not UTF-16 text (odd number of bytes)"));
    QStringDecoder utf16(QStringDecoder::Utf16LE, QStringDecoder::Flag::Stateless);
    const QString text = utf16.decode(decoded.decoded);
    return text.toLatin1();
}

std::optional<QByteArray> delivery(const QByteArray& reply) {
    if (reply == nothing) return std::nullopt;
    return reply.mid(1);
}

} // namespace RelayMessages
