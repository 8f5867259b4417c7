#pragma once

#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <functional>

// A digital voltmeter behind a GPIB-to-LAN adapter, spoken to in SCPI lines. Requests go out one
// at a time: a query waits for its answer (up to answerTimeoutMs, three attempts), every request
// is followed by the delay. Nothing here blocks: the waits are timers, so a voltmeter that
// answers late or never holds up only its own requests, never the instrument or the process.
class TGPIBSocket : public QObject {
    Q_OBJECT
public:
    explicit TGPIBSocket(QObject* parent = nullptr);

    // answered: the query got a complete answer (false also for a request without one).
    using Done = std::function<void(bool answered, const QString& answer)>;

    QString host;
    quint16 port = 1234;
    int gpibAddress = 0;
    int delayMs = 0; // after every request
    int answerTimeoutMs = 10000;
    int connectTimeoutMs = 10000;
    static constexpr int attempts = 3;
    // Requests waiting their turn; more are refused (their Done reports no answer).
    static constexpr std::size_t maxPending = 64;
    // An answer that grows beyond this without its terminator is dropped as garbage.
    static constexpr qsizetype maxAnswer = 64 * 1024;

    // "MEAS:V..." answers end with "DNG#", everything else with CR.
    static QString terminatorFor(const QString& text);

    void send(const QString& text, bool expectAnswer, Done done = {});
    // Each line of the text; lines holding "?" wait for their answer. Done follows the last.
    void query(const QString& text, Done done = {});
    void identify();
    void clearErrors();
    void lastError();
    // Every non-empty line: queries wait for their answer, the rest are only sent.
    void sendScript(const QString& text);
    void close();

    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool isWaiting() const { return waiting; }
    bool isAnswered() const { return answered; }
    const QString& buffer() const { return received; }
    const QString& identity() const { return identityText; }
    const QString& lastErrorText() const { return errorText; }
    std::size_t pendingCount() const { return pending.size(); }

signals:
    void logLine(const QString& text); // the GPIB log

private:
    struct Request {
        QString text;
        bool expectAnswer = false;
        Done done;
    };
    void next();
    void open();
    void transmit();
    void finish(bool gotAnswer);
    void onConnected();
    void onDisconnected();
    void onError();
    void onReadyRead();
    void onAnswerTimeout();

    QTcpSocket socket;
    QTimer answerTimer;
    QTimer connectTimer;
    QTimer delayTimer;
    std::deque<Request> pending;
    bool active = false;  // the front request is out
    bool waiting = false; // a connection or an answer is awaited
    bool answered = false;
    bool identifying = false;
    int attempt = 0;
    QString received;
    QString terminator;
    QString identityText;
    QString errorText;
};
