#pragma once

#include "relay/RelayState.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QUdpSocket;
class TServerForms;
class TformServer;

// One row of the relay's instrument list: the program's own instruments.
struct RelayInstrumentRow {
    QString serial; // the serial text, "VIRTUAL" for a virtual instrument
    int port = 0;   // the instrument's client port
    QString name;
};

// The waits of the relay, in milliseconds. Tests shorten them.
struct RelayTimings {
    int tickMs = 5;
    int pollMs = 100;               // an idle relay asks the service for data this often
    int announcementQuietMs = 5000; // no request this long after "!CUSTOM"
    int announcementCloseMs = 500;  // from "!CUSTOM" to closing the relay connection
    int announcementSettleMs = 500; // and after closing it
    int reconnectMs = 2000;         // from the reconnect's close to opening again
    int listRetryMs = 3000;         // an empty instrument list is refreshed this often
    int listRepeatMs = 100;         // each refresh is repeated once after this
    int replyLimitMs = 30000;       // a request without a reply this long is a failure
};

// The relay client: a client of one of this program's instruments on 127.0.0.1 (the local side)
// whose traffic goes to and from a relay service (the remote side), by one short HTTP request
// per message or over one raw TCP connection. It knows nothing of the command language.
// Everything runs on the event loop; its waits are timers, so they hold only the relay.
class TframeRelayClient : public QObject {
    Q_OBJECT
public:
    explicit TframeRelayClient(const TServerForms& servers, QObject* parent = nullptr);
    ~TframeRelayClient() override;

    // Settings, read at each Start and refresh.
    QString relayServiceHost;
    // Each list refresh sends this discovery request (an empty filter, replies to 2601) there;
    // nothing when it is empty.
    QByteArray discoveryRequest;
    QHostAddress discoveryAddress = QHostAddress(QHostAddress::Broadcast);
    quint16 discoveryPort = 2602;
    RelayTimings timings;
    // Unattended use: a side that fell to Idle or Error is started again after this many
    // milliseconds (0: never, as in the window, where the operator presses Start).
    int restartAfterMs = 0;

    // Starts the 5 ms tick, shows both states and refreshes the list.
    void initialise();
    void refreshList();
    const std::vector<RelayInstrumentRow>& instruments() const { return rows; }
    // The row of an instrument named by its client port, Name or serial text; -1 when none.
    int findRow(const QString& instrument) const;
    QString columnText(int row, int column) const;

    // Throws TarnError when the port text is not a number on Auto and Custom.
    void start(int row, RelayProtocol protocol, const QString& portText);
    void stop();

    RelayProtocol protocol() const { return chosenProtocol; }
    RelayState localState() const { return local.state; }
    RelayState remoteState() const { return remote.state; }
    QString localStatusText() const;
    QString remoteStatusText() const;
    // "Avg request: %d ms", empty until a request has completed.
    QString averageRequestText() const;
    int requestCount() const { return requests; }
    qint64 totalRequestMs() const { return totalMs; }
    std::size_t queuedMessages() const { return outgoing.size(); }

    // What the window may offer in the current states.
    bool canRefreshList() const { return local.state != RelayState::Connected; }
    bool canChooseProtocol() const { return remote.state == RelayState::Idle; }
    bool canStop() const;

    // Held back from a side that does not take them: the instrument's reads stop while this much
    // waits for the relay service, and the service's replies wait while this much waits to be
    // written to the instrument.
    static constexpr qsizetype maxQueuedBytes = 1024 * 1024;
    static constexpr qsizetype maxLocalBacklog = 1024 * 1024;
    static constexpr qint64 readChunk = 64 * 1024;

signals:
    void stateChanged();
    void listChanged();

private:
    struct Side {
        RelayState state = RelayState::Idle;
        QString error;
    };
    enum class Pause { None, AfterAnnouncement, Settling, Reconnecting };

    void tick();
    void closeBothSides();
    void keepTicking();
    void exchangeStep();
    void setLocal(RelayState state, const QString& error = {});
    void setRemote(RelayState state, const QString& error = {});
    void note(const QString& text, bool error = false);

    void openLocal();
    void readLocal();
    void onLocalError(QAbstractSocket::SocketError error);

    void openRemote();
    bool readPort(const QString& portText);
    void onRelayConnected();
    void onRelayDisconnected();
    void onRelayError(QAbstractSocket::SocketError error);
    void readRelay();
    void onReplyOverdue();
    void deliver(const QByteArray& reply);
    void countRequest();
    void beginAnnouncementPause();
    void onPauseOver();
    void scheduleRestart();
    void restart();

    // HTTP.
    void openHttp();
    void post(const QByteArray& message);
    void onPostFinished(QNetworkReply* reply);
    void dropPost();

    qint64 nowMs() const { return clock.elapsed(); }
    bool localBacklogged() const { return localSocket.bytesToWrite() > maxLocalBacklog; }

    const TServerForms& servers;
    std::vector<RelayInstrumentRow> rows;
    QPointer<TformServer> target; // the relayed instrument, whose log tells what the relay does
    int targetPort = 0;
    quint16 relayPort = 0;
    RelayProtocol chosenProtocol = RelayProtocol::Http;
    bool running = false; // between Start and Stop

    QTcpSocket localSocket;
    QTcpSocket relaySocket;
    QTcpSocket httpProbe;
    std::unique_ptr<QNetworkAccessManager> http;
    QPointer<QNetworkReply> pendingPost;
    std::unique_ptr<QUdpSocket> discovery;
    Side local;
    Side remote;

    std::deque<QByteArray> outgoing;
    qsizetype queuedBytes = 0;
    bool handshakeSent = false;
    qint64 handshakeAt = 0;
    qint64 lastRequestAt = 0;
    qint64 requestStartedAt = 0;
    int requests = 0;
    qint64 totalMs = 0;
    bool listFilled = false;
    qint64 lastRefreshAt = 0;
    bool tickBusy = false;
    bool initialised = false;

    QElapsedTimer clock;
    QTimer tickTimer;
    QTimer pauseTimer;
    QTimer replyTimer;
    QTimer restartTimer;
    QTimer listRepeatTimer;
    Pause pause = Pause::None;
};
