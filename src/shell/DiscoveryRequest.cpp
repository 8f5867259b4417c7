/*
 * Builds and reads the discovery datagrams. parseRequest walks the fields with nextField, which
 * advances a shared read position, and checks the keyword and the reply port. responseDatagram and
 * requestDatagram join their fields after singleByte has taken separators out of each value.
 * computerName and hostAddress supply the local values a response carries.
 */
#include "shell/DiscoveryRequest.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>

namespace Discovery {
namespace {
const QByteArray keyword = QByteArrayLiteral("serverlocationrequest");
constexpr qsizetype computerNameLength = 15;

// Takes the next field from `at`, skipping CR and LF in front of it.
QByteArray nextField(const QByteArray& datagram, qsizetype& at) {
    // Only CR and LF before a field are skipped. A request typed with line ends between its
    // fields, or after the keyword, still parses.
    while (at < datagram.size() && (datagram[at] == '\r' || datagram[at] == '\n'))
        ++at;
    qsizetype end = datagram.indexOf(separator, at);
    if (end < 0) end = datagram.size();
    const QByteArray field = datagram.mid(at, end - at);
    // The position moves past the separator. After the last field it lies beyond the end, so every
    // later call returns an empty field.
    at = end + 1;
    return field;
}

std::optional<quint16> portNumber(const QByteArray& text) {
    bool ok = false;
    // Whitespace around the number is dropped and only decimal is read. "2603 " gives 2603, while
    // "0", "0x10" and "70000" give no port.
    const uint number = text.trimmed().toUInt(&ok, 10);
    if (!ok || number == 0 || number > 65535) return std::nullopt;
    return quint16(number);
}

// A separator inside a value would shift every field after it.
QByteArray singleByte(const QString& text) {
    // toLatin1 turns characters outside Latin-1 into '?', so every value goes out as one byte per
    // character.
    return text.toLatin1().replace(separator, ' ');
}
} // namespace

Parsed parseRequest(const QByteArray& datagram) {
    qsizetype at = 0;
    // The keyword is matched in any letter case because the field is lowercased before the
    // comparison.
    if (nextField(datagram, at).toLower() != keyword)
        return {std::nullopt, QStringLiteral("not a server location request")};
    const QByteArray filter = nextField(datagram, at);
    const QByteArray port = nextField(datagram, at);
    const std::optional<quint16> replyPort = portNumber(port);
    if (!replyPort) return {std::nullopt, QStringLiteral("the reply port is not a port number")};
    return {Request{QString::fromLatin1(filter), *replyPort}, {}};
}

QByteArray responseDatagram(const Response& response) {
    // An empty serial is sent as a single space rather than as an empty field.
    const QByteArray parts[] = {
        QByteArrayLiteral("ServerLocationResponse"),
        singleByte(response.serial.isEmpty() ? QStringLiteral(" ") : response.serial),
        singleByte(response.address),
        QByteArray::number(response.port),
        singleByte(response.name),
        singleByte(response.computer),
    };
    QByteArray datagram;
    for (const QByteArray& part : parts) {
        if (!datagram.isEmpty()) datagram += separator;
        datagram += part;
    }
    return datagram;
}

QByteArray requestDatagram(const QString& filter, quint16 replyPort) {
    // Unlike a response, a request ends with a separator after the port.
    return QByteArrayLiteral("ServerLocationRequest") + separator + singleByte(filter) + separator +
           QByteArray::number(replyPort) + separator;
}

QString computerName() {
    // A longer host name keeps only its first 15 characters.
    return QHostInfo::localHostName().left(computerNameLength);
}

// QHostInfo::fromName resolves synchronously. The first IPv4 address in the resolver's order is
// taken, and IPv6 addresses are passed over.
QString hostAddress() {
    const QList<QHostAddress> addresses =
        QHostInfo::fromName(QHostInfo::localHostName()).addresses();
    for (const QHostAddress& address : addresses)
        if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toString();
    return {};
}

} // namespace Discovery
