#pragma once

#include <QByteArray>
#include <optional>

// The messages between the relay client and the relay service. Messages are 8-bit text (the
// single-byte code page of the client sockets); on HTTP they travel as Base64 bodies and come
// back as Base64 of UTF-16LE text.
namespace RelayMessages {

inline const QByteArray poll = QByteArrayLiteral("?");
inline const QByteArray nothing = QByteArrayLiteral("0");
inline const QByteArray customAnnouncement = QByteArrayLiteral("!CUSTOM\r\n");

// Data the instrument server sent in one read, for the remote client.
QByteArray data(const QByteArray& text);

// What the relay service is sent as the body of a POST.
QByteArray httpBody(const QByteArray& message);

// A POST's response body longer than this is refused without being read further.
constexpr qsizetype maxHttpReplyBytes = 4 * 1024 * 1024;

// The reply message in a POST's response body. Throws TarnError when the body is too long, not
// Base64 or not UTF-16LE text.
QByteArray httpReply(const QByteArray& body);

// What a reply puts into the local connection: nothing for "0", else all but its first character.
std::optional<QByteArray> delivery(const QByteArray& reply);

} // namespace RelayMessages
