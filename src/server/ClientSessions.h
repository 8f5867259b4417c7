#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <vector>

class QTcpSocket;

// The client listener of one instrument and its ordered list of connections; the first
// connection in the list is the primary client.
class ClientSessions : public QObject {
    Q_OBJECT
public:
    explicit ClientSessions(QObject* parent = nullptr);

    // Returns the failure text, or an empty text when the listener runs.
    QString listen(quint16 port);
    void close(); // drops every client
    bool isListening() const { return listener.isListening(); }
    quint16 port() const { return listener.serverPort(); }

    int activeClientCount() const { return int(connections.size()); }
    QTcpSocket* primary() const { return connections.empty() ? nullptr : connections.front(); }
    const std::vector<QTcpSocket*>& clients() const { return connections; }

signals:
    void clientConnected(QTcpSocket* socket);
    void clientDisconnected(QTcpSocket* socket);
    void clientsChanged();

private:
    void acceptPending();
    void forget(QTcpSocket* socket);

    QTcpServer listener;
    std::vector<QTcpSocket*> connections; // owned through Qt parentage
};
