#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// A relay service of the tests on 127.0.0.1, with the remote client behind it: what that client
// sends goes out in replies ("D" + text), what the relay forwards ("D" messages) is collected.
// Http: each message is the Base64 body of a POST and each reply Base64 of UTF-16LE text.
// Raw: messages and replies travel as they are, one read each; a read that begins with neither
// "D", "?" nor "!" is the rest of the message before it (TCP cut it) and gets no reply of its own.
class LoopbackRelayService : public QObject {
public:
    enum class Mode { Http, Raw };
    explicit LoopbackRelayService(Mode mode);
    ~LoopbackRelayService() override;

    bool listen(quint16 port = 0);
    quint16 port() const { return listenedPort; }
    // The service vanishes: no more listening and every connection is dropped.
    void vanish();

    // What the remote client sends; it goes out with the next reply.
    void sendToInstrument(const QByteArray& text) { pending += text; }
    qsizetype pendingBytes() const { return pending.size(); }
    // Replies wait until release() while holding.
    void hold() { holding = true; }
    void release();
    // Answers the next message with these bytes as they stand: the whole HTTP response in Http
    // mode, the raw reply in Raw mode.
    void answerRawOnce(const QByteArray& bytes) { rawAnswers.push_back(bytes); }

    QByteArray fromInstrument; // the text of every "D" message, in order
    std::vector<QByteArray> messages;
    std::vector<qint64> messageTimes; // milliseconds since the service was made
    std::vector<int> messageConnection;
    std::vector<qint64> openedTimes;
    std::vector<qint64> closedTimes;
    QByteArray lastHttpHead;

    qint64 elapsed() const { return clock.elapsed(); }
    int count(const QByteArray& message) const;

private:
    void onConnection();
    void onData(QTcpSocket* socket);
    bool takeHttpRequest(QTcpSocket* socket);
    void takeMessage(QTcpSocket* socket, const QByteArray& message);
    QByteArray replyFor(const QByteArray& message);
    void answer(QTcpSocket* socket, const QByteArray& reply);

    Mode mode;
    QTcpServer server;
    quint16 listenedPort = 0;
    QElapsedTimer clock;
    std::map<QTcpSocket*, QByteArray> buffers;
    std::map<QTcpSocket*, int> connectionNumbers;
    QByteArray pending;
    bool holding = false;
    std::vector<QPointer<QTcpSocket>> held;
    std::vector<QByteArray> rawAnswers;
};

// The reply body the service would send in Http mode.
QByteArray httpReplyBody(const QByteArray& reply);
