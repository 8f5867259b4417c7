#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpSocket>

// A framed client that keeps one command in flight at a time, cycling through its commands,
// and checks that each message id gets exactly one reply.
class FramedClient : public QObject {
    Q_OBJECT
public:
    FramedClient(QString name, quint16 port, QStringList commands, int gapMs = 0);
    // The socket outlives the other members; its last signals must not reach them.
    ~FramedClient() override { socket.disconnect(this); }

    bool connectNow(int timeoutMs);
    void startSending();
    void stopSending() { sending = false; }
    bool idle() const { return inFlight.isEmpty(); }

    QString name;
    qint64 commands = 0;     // sent, the announcement included
    qint64 replies = 0;      // replies whose id was waiting
    qint64 errorReplies = 0; // of those, the ones starting with "!"
    qint64 duplicates = 0;   // replies to an id already answered
    qint64 strangers = 0;    // replies to an id never sent
    qint64 notices = 0;
    qint64 worstNs = 0;
    qint64 totalNs = 0;
    bool lostConnection = false; // the server closed the connection while nothing could explain it
    // A head that resets restarts its instrument: the server closes its clients, and the commands
    // they had in flight go unanswered. The client connects again and goes on.
    qint64 restarts = 0;
    qint64 cutByRestart = 0;
    QHash<QString, qint64> errorTexts; // a few examples of what went wrong, by text

private:
    void sendNext();
    void announce();
    void connectionClosed();
    void reconnect();
    void readFrames();
    void handleFrame(const QByteArray& body);

    QTcpSocket socket;
    quint16 port;
    QStringList script;
    int position = 0;
    int nextId = 1;
    int gapMs = 0;
    bool sending = false;
    QByteArray buffer;
    QHash<int, qint64> inFlight; // id -> sent at, ns of the clock
    QHash<int, bool> answered;
    QElapsedTimer clock;
};

// Thousands of short-lived clients: each connects to one of the ports, may send part of a line
// or of a frame, and vanishes, with at most `concurrency` of them open at once.
class ConnectionStorm : public QObject {
    Q_OBJECT
public:
    ConnectionStorm(QList<quint16> ports, int total, int concurrency);
    void start();
    bool finished() const { return launched == total && done == total; }

    int total;
    int launched = 0;
    int done = 0;
    int connected = 0;

private:
    void launch();
    void finish(QTcpSocket* socket);

    QList<quint16> ports;
    int concurrency;
    QRandomGenerator random{20261212};
};
