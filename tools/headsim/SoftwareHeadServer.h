#pragma once

#include <QHostAddress>
#include <QObject>
#include <functional>

class QTcpServer;
class QTcpSocket;
class SoftwareHead;
class SoftwareHeadFaults;
class SoftwareHeadSession;

// A software head behind a TCP port, the way a network bridge carries the serial frames. Every
// connection gets its own session; they share the head and the faults.
class SoftwareHeadServer : public QObject {
    Q_OBJECT
public:
    SoftwareHeadServer(SoftwareHead& head, SoftwareHeadFaults& faults, QObject* parent = nullptr);

    // Port 0 lets the system choose; port() then tells which.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorText() const;
    // Applies to the sessions of connections accepted from now on.
    void setPowered(std::function<bool()> isPowered) { powered = std::move(isPowered); }
    // The line's baud rate for connections accepted from now on (0: as fast as TCP goes).
    void setBaud(int value) { baud = value; }
    void forEachSession(const std::function<void(SoftwareHeadSession&)>& action);
    // Ends every connection from the head's side.
    void closeConnections();

signals:
    void sessionStarted(SoftwareHeadSession* session);

private:
    void accept();

    SoftwareHead& head;
    SoftwareHeadFaults& faults;
    QTcpServer* server;
    std::function<bool()> powered;
    int baud = 0;
};
