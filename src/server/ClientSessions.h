#pragma once

#include "server/ClientInput.h"
#include "server/ClientListener.h"

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <vector>

class QTcpSocket;

// The client listener of one instrument and its ordered list of connections; the first
// connection in the list is the primary client. Each connection's bytes are read into a buffer
// of its own and handed out as messages in the session's dialect, one at a time, for as long as
// the instrument takes them; what it does not take yet stays in the socket, so TCP holds the
// sender back.
class ClientSessions : public QObject {
    Q_OBJECT
public:
    // Unsent output beyond which a client counts as not reading.
    static constexpr qint64 maxUnsentOutput = 1024 * 1024;
    // What Qt reads ahead of the messages the instrument has taken.
    static constexpr qint64 readBufferSize = 64 * 1024;
    // Messages handled in one pass before other events get their turn.
    static constexpr int messagesPerPass = 256;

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

    // The session's dialect, one for all connections of the instrument.
    ClientInput::Dialect dialect() const { return clientType; }
    void resetDialect() { clientType = ClientInput::Unknown; }

    // Asked before each message of a connection is handed out; while it says no, reading that
    // connection pauses.
    using Intake = std::function<bool(const QTcpSocket* socket)>;
    void setIntakeOpen(Intake open) { intakeOpen = std::move(open); }
    // The intake may have room again: paused connections are read on from the event loop.
    void resumeReading();

    // More than maxUnsentOutput bytes wait to go out to this client.
    bool outputBacklogged(const QTcpSocket* socket) const;

signals:
    void clientConnected(QTcpSocket* socket);
    // Emitted while the leaving connection is still in the list.
    void clientLeaving(QTcpSocket* socket);
    void clientMessage(QTcpSocket* socket, const ClientInput::Message& message);
    void clientError(QTcpSocket* socket, const QString& text);
    void clientsChanged();
    // Some output went out and what is left is within maxUnsentOutput.
    void outputDrained(QTcpSocket* socket);

private:
    struct Reader {
        ClientInput input;
        bool serving = false; // a pass over this connection is running (perhaps in a nested wait)
        bool paused = false;  // the intake was full
        bool passPosted = false;
    };

    void acceptPending();
    void dropClosedConnections();
    void watch(QTcpSocket* socket);
    void serve(QTcpSocket* socket);
    void postPass(QTcpSocket* socket);
    std::optional<ClientInput::Message> nextMessage(QTcpSocket* socket, Reader& reader);
    Reader* readerOf(const QTcpSocket* socket);

    ClientListener listener;
    std::vector<QTcpSocket*> connections; // owned through Qt parentage
    std::map<const QTcpSocket*, Reader> readers;
    ClientInput::Dialect clientType = ClientInput::Unknown;
    Intake intakeOpen;
    bool resumePosted = false;
};
