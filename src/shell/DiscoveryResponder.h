#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>
#include <functional>

class TServerForms;

// Answers server location requests for every instrument of the process: one datagram per
// matching instrument, sent to the asker's address at the port the request names.
class DiscoveryResponder : public QObject {
    Q_OBJECT
public:
    // Ports tried after the first one when it is taken (2602 to 2650 by default).
    static constexpr int extraPorts = 48;
    // Refused datagrams logged in one second at most; the others are counted.
    static constexpr int refusalsLoggedPerSecond = 10;

    explicit DiscoveryResponder(TServerForms& servers, QObject* parent = nullptr);

    // Binds the first free port from firstPort on (firstPort 0: one the system chooses).
    // Returns false when none could be had; the responder then stays inactive.
    bool start(const QHostAddress& bindAddress, int firstPort);
    void stop();
    bool isActive() const { return socket.state() == QAbstractSocket::BoundState; }
    quint16 port() const { return socket.localPort(); }

    // The address reported to clients; the host name's first IPv4 address unless replaced.
    std::function<QString()> hostAddress;

signals:
    void logLine(const QString& text);

private:
    void readDatagrams();
    void answer(const QByteArray& datagram, const QHostAddress& sender);
    void logRefusal(const QString& line);

    TServerForms& servers;
    QUdpSocket socket;
    // A flood of stray datagrams gets a few lines a second and a count of the rest.
    QElapsedTimer refusalWindow;
    int refusalsLogged = 0;
    int refusalsUnlogged = 0;
};
