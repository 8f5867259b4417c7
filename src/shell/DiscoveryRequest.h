#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

// The datagrams of server discovery: plain single-byte text, fields split by ETX.
namespace Discovery {

constexpr char separator = '\x03';

struct Request {
    QString filter; // empty: every instrument
    quint16 replyPort = 0;
};

// Why a datagram is not a request; empty when it is one.
struct Parsed {
    std::optional<Request> request;
    QString refusal;
};

// A request names the keyword (any letter case), the serial filter and the reply port; what
// follows the port is ignored. CR and LF in front of a field are skipped.
Parsed parseRequest(const QByteArray& datagram);

struct Response {
    QString serial; // the instrument's serial text
    QString address;
    int port = 0;
    QString name;
    QString computer;
};

QByteArray responseDatagram(const Response& response);
QByteArray requestDatagram(const QString& filter, quint16 replyPort);

// The operating system's computer name, cut to the 15 characters a computer name may have.
QString computerName();
// The first IPv4 address the computer's host name resolves to; empty when there is none.
QString hostAddress();

} // namespace Discovery
