#pragma once

#include "config/AdvancedList.h"
#include "config/ConfigRecords.h"
#include "config/Placement.h"
#include "log/InstrumentLog.h"
#include "server/ClientInput.h"

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class TxmlNode;
class TNoiseFloors;
class ClientSessions;
class TTarnCommands;
class TTarnCommand;
class TPipeline;
class HeadLink;
class QTcpSocket;

// One configured instrument: its settings, client listener and sessions, log, command queue and
// pump, link to the head and measurement state. Windows show it and call its operations.
class TformServer : public QObject, public ListItem {
    Q_OBJECT
public:
    explicit TformServer(QObject* parent = nullptr);
    ~TformServer() override;

    // Persisted settings; the instrument window's controls read and write these records.
    TInstrumentConfig settings;
    TDebugSettings debug;      // the ticks of the debug menu: what the instrument does
    bool degasEnabled = false; // the record-only flag, kept for saving
    std::optional<FormPlacement> storedPlacement;
    FormPlacement windowPlacement;
    bool windowShowing = false;

    void loadInstrumentNode(TxmlNode& server);
    void saveInstrumentNode(TxmlNode& server);

    // Client listener.
    void startServer();
    void stopServer();
    void restartServer();
    void requestDelayedRestart();
    bool isListening() const;
    int activeClientCount() const;

    // Head link.
    bool connectInstrument(bool handshake);
    bool disconnectInstrument(bool park);
    void parkHead();
    bool isEmissionOn() const;
    void abortCommand();
    void abortAllCommands();
    void testRfBoard();
    void finishRfBoardTest();
    void waitUntilIdle();
    // The pre-execution rule of DISCONNECT; true while it put steps in front of the command.
    bool parkBeforeDisconnect(TTarnCommand& command);
    void closeLinkQuietly();
    // What an accepted head answer means for the command; nothing when the command must fail.
    std::optional<QString> interpretAnswer(TTarnCommand& command);
    // Makes the transport for the connection type; tests put a transport of their own here.
    std::function<std::unique_ptr<HeadLink>(TformServer&)> linkFactory;
    std::unique_ptr<HeadLink> makeHeadLink();
    // Finds another configured instrument by its remembered serial (set by the main object).
    std::function<TformServer*(const QString& serial)> instrumentWithSerial;
    bool isConnected() const;
    bool isVirtual() const { return settings.ConnectionType == 2; }
    bool isSerial() const { return settings.ConnectionType == 0; }
    bool isNetwork() const { return settings.ConnectionType == 1; }
    bool isHalHost() const;

    void tickSecond();
    void shutdownServer();
    void finishShutdown();
    void noteManualAction();

    // Texts the instrument list and the window show.
    QString serialText() const;
    QString columnText(int column) const;
    QString linkStatusText() const;
    QString listenerStatusText() const;
    QString caption() const;

    // Client sessions.
    void handleClientLine(const QString& message, QTcpSocket* connection);
    QString notPrimaryText() const;
    void resetSession();
    bool isPrimary(const QTcpSocket* connection) const;
    ClientInput::Dialect clientType() const { return input.dialect(); }
    bool isFramed() const { return input.dialect() == ClientInput::Framed; }
    const std::deque<LogRow>& tcpLogRows() const { return tcpRows; }

    // The "Latest SET" rows: each SET name with its last parameters and when they came.
    struct LatestSet {
        QString parameters;
        double time = 0;
    };
    const std::map<QString, LatestSet>& latestSets() const { return latestSet; }

    // Replies and notices to clients.
    int sendRaw(QTcpSocket* connection, const QString& text);
    void sendReply(QTcpSocket* connection, qint32 tag, const QString& text);
    QString frameStreamValue(const QString& text, qint32 tag) const;
    void sendProgress(const QString& text);
    void sendToPrimary(const QString& frame);
    void sendStatusNotice(const QString& text);
    void sendAsyncNotice(const QString& text);
    void sendEmissionOffNotice();

    void log(const QString& text, int kind = 0);
    void logError(const QString& text);
    void logDetail(const QString& text);
    InstrumentLog& instrumentLog() { return *logFile; }
    TNoiseFloors& noiseFloors() { return *floors; }
    ClientSessions& sessions() { return *clients; }
    TTarnCommands& commandQueue() { return *queue; }
    TPipeline& pipeline() { return *pump; }
    void executeQueue();

    // Runtime state.
    bool busy = false;
    bool pendingClose = false;
    bool pendingDisconnect = false;
    bool packetInProgress = false;
    bool restartPending = false; // a delayed restart holds this instrument's queue
    bool closingOthers = false;
    bool connecting = false;
    bool portFailed = false;
    bool massSpecOn = false;
    bool resetIssued = false;
    bool lastCommandFailed = false;
    bool promptEachCommand = false;
    QString cachedVersion;
    QByteArray cachedId;
    QString rfVersion;
    QString rfId;
    bool serviceMode = false;
    qint32 messageId = 0;
    QString lastClientCommand;
    QString currentClientLine;
    double lastClientActivity = 0;
    double lastManualAction = 0;
    double lastReplyTime = 0;
    double lastTemperaturePoll = 0;
    qint32 packetsReceived = 0;
    qint32 packetErrors = 0;
    qint32 packetTimeouts = 0;

    // Set when the operating system ends the session: no park, no questions.
    static bool sessionEnding;
    // How long a delayed restart keeps the listener down; tests shorten it.
    static int delayedRestartMs;

signals:
    void statusChanged();
    void clientsChanged();
    // The session went back to its start: reading settings a client changed return to theirs.
    void sessionReset();
    void queueChanged();

private:
    void loadDebugSettings(TxmlNode& server);
    void saveDebugSettings(TxmlNode& server);
    void delayedRestart();
    void checkClientTimeout(double now);
    void parkWhenIdle(double now);
    bool switchOffAfterEmissionTimeout(double now);
    void pollTemperatures(double now);
    void wireSessions();
    void resetConnectionState();
    bool scanQueued() const;
    void queueHandshake();
    void askToSwitchEmissionOff();
    std::optional<QString> versionAnswer(TTarnCommand& command);
    std::optional<QString> idAnswer(TTarnCommand& command);
    bool acceptsOtherSerial(TTarnCommand& command, const QString& serial);
    bool offerOtherConfiguration(TTarnCommand& command, const QString& serial, TformServer& other);
    std::optional<QString> adapterAnswer(TTarnCommand& command);
    void onClientConnected(QTcpSocket* connection);
    void onClientLeaving(QTcpSocket* connection);
    void onClientData(QTcpSocket* connection, const QByteArray& bytes);
    void onClientError(QTcpSocket* connection, const QString& text);
    void refuseNotPrimary(QString id, const QString& command, QTcpSocket* connection);
    void forceControlShutdown(const QString& command, QTcpSocket* connection);
    void queueClientCommand(const QString& command, QTcpSocket* connection);
    void logTcp(const QString& text, bool received);
    // The reply tag and text of the command being served, when there is one.
    bool currentCommandLabel(qint32& tag, QString& text) const;
    bool currentCommandProgress(int& progress) const;

    std::unique_ptr<InstrumentLog> logFile;
    std::unique_ptr<TNoiseFloors> floors;
    std::unique_ptr<ClientSessions> clients;
    std::unique_ptr<TTarnCommands> queue;
    std::unique_ptr<TPipeline> pump; // after the queue: it goes first
    std::unique_ptr<HeadLink> link;
    ClientInput input;
    std::deque<LogRow> tcpRows;
    std::map<QString, LatestSet> latestSet;
};
