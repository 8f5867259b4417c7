#pragma once

#include <QObject>
#include <QString>
#include <deque>

class QTcpSocket;

// The TCP listener of one instrument. Every listener of the process waits in one shared epoll
// set that the event loop watches through a single descriptor: the loop polls each descriptor
// it watches at every wake-up, so a thousand idle instruments with a listening socket of their
// own would make every client's round trip pay for a thousand.
class ClientListener : public QObject {
    Q_OBJECT
public:
    explicit ClientListener(QObject* parent = nullptr);
    ~ClientListener() override;

    // On every address, IPv6 and IPv4 alike; returns the failure text, or an empty text.
    QString listen(quint16 port);
    void close();
    bool isListening() const { return fd >= 0; }
    quint16 serverPort() const { return port; }

    // The next accepted connection, without a parent, or none.
    QTcpSocket* nextPendingConnection();
    bool hasPendingConnections() const { return !pending.empty(); }

    // Called by the shared set when the socket has connections waiting.
    void acceptReady();

signals:
    void newConnection();

private:
    void pauseAfterDescriptorShortage();

    int fd = -1;
    quint16 port = 0;
    std::deque<int> pending;
};
