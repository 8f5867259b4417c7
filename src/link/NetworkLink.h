#pragma once

#include "link/HeadLink.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <vector>

class QEventLoop;

// The head reached over TCP: either a plain network bridge (one connection carrying the binary
// frames) or a head network adapter, chosen by writing "hal>" in front of the host name, with a
// binary relay connection and a text console connection to the same host.
class NetworkLink : public HeadLink {
    Q_OBJECT
public:
    static constexpr quint16 DefaultRelayPort = 5001;
    static constexpr quint16 DefaultTextPort = 5000;
    static constexpr int DefaultConnectTimeoutMs = 15000;
    // Bytes held for one frame body, and for one text answer line, before they are dropped.
    static constexpr qsizetype MaxBuffered = 64 * 1024;

    NetworkLink(const QString& hostText, quint16 port, LogSink log, QObject* parent = nullptr);
    ~NetworkLink() override;

    void setHostText(const QString& text) { hostText = text; }
    void setPort(quint16 value) { port = value; }
    void setRelayPort(quint16 value) { relayPort = value; }
    void setTextPort(quint16 value) { textPort = value; }
    void setConnectTimeoutMs(int ms) { connectTimeoutMs = ms; }

    const QString& host() const { return hostText; }
    // The host text names a head network adapter ("hal>" followed by its host name).
    bool isAdapter() const;
    // The host the sockets connect to: the adapter's host name, or the host text as written.
    QString targetHost() const;
    // Whether an exchange's answer is being waited for.
    bool isArmed() const { return armed; }
    // Bytes held for a frame that has started but not ended yet.
    qsizetype bufferedBytes() const { return body.size(); }
    qsizetype bufferedText() const { return textBuffer.size(); }

    bool open() override;
    void close(bool quiet = false) override;
    bool isUp() const override;
    bool isSerial() const override { return false; }
    bool hasTextChannel() const override { return isAdapter(); }

    void sendFrame(const QByteArray& frame, int timeoutSeconds) override;
    void sendText(const QString& line, int timeoutSeconds) override;
    void disarm() override;

private:
    enum class Cut { Hunting, Body, Skipping };
    struct Received {
        bool reset;
        QByteArray body;
    };

    void arm(int timeoutSeconds);
    void write(QTcpSocket& socket, const QByteArray& bytes);
    void closeSockets();
    void finishWaitWhenSettled();
    bool settled() const;

    void onBinaryData();
    void onTextData();
    void onDisconnected(QTcpSocket* socket);
    void onError(QTcpSocket* socket, QAbstractSocket::SocketError error);
    void checkDeadline();
    void takeByte(char byte, std::vector<Received>& received);

    QString hostText;
    quint16 port;
    quint16 relayPort = DefaultRelayPort;
    quint16 textPort = DefaultTextPort;
    int connectTimeoutMs = DefaultConnectTimeoutMs;

    QTcpSocket binary;
    QTcpSocket text;
    QTimer deadlineTimer;
    QPointer<QEventLoop> connectWait;

    bool connecting = false;
    bool live = false;
    bool closing = false;
    bool armed = false;
    quint64 generation = 0; // counts connections, so a closed one's leftovers are not delivered
    double deadline = 0.0;  // days, on Clock::current()

    // Stream cutter for the binary channel: noise between frames is skipped (and watched for the
    // head's "RESET" announcement), a body is held between DLE STX and DLE ETX still stuffed.
    Cut cut = Cut::Hunting;
    bool dlePending = false;
    QByteArray body;
    QByteArray noiseTail;
    QByteArray textBuffer;
};
