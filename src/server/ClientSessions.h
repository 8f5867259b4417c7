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
    bool contains(const QTcpSocket* socket) const;
    // Position in the connection list (0 is the primary), or -1.
    int indexOf(const QTcpSocket* socket) const;
    // The connection a command's reply goes to, or none when it has gone or never was a client.
    static QTcpSocket* socketOf(const QObject* client);
    // The client's address as it was when it connected ("127.0.0.1").
    static QString address(const QTcpSocket* socket);

    void drop(QTcpSocket* socket);

signals:
    void clientConnected(QTcpSocket* socket);
    // Emitted while the leaving connection is still in the list.
    void clientLeaving(QTcpSocket* socket);
    void clientData(QTcpSocket* socket, const QByteArray& bytes);
    void clientError(QTcpSocket* socket, const QString& text);
    void clientsChanged();

private:
    void acceptPending();

    QTcpServer listener;
    std::vector<QTcpSocket*> connections; // owned through Qt parentage
};
