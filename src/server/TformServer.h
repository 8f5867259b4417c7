#pragma once

#include "config/AdvancedList.h"
#include "config/ConfigRecords.h"
#include "config/Placement.h"
#include "diagnostics/DiagnosticsHost.h"
#include "engine/InstrumentHost.h"
#include "log/InstrumentLog.h"
#include "server/ClientInput.h"
#include "server/InstrumentEnabling.h"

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
class TPipeline;
class TFat;
class TScriptRunner;
class TTemperatureControl;
class QTcpSocket;
struct LinkState;

// One configured instrument: its settings, client listener and sessions, log, command queue and
// the engine that works it (pump, link to the head and measurement state). Windows show it and
// call its operations; the engine reaches it as its InstrumentHost.
class TformServer : public QObject, public ListItem, public InstrumentHost, public DiagnosticsHost {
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
    bool isWindowShowing() const { return windowShowing; }
    // Whether the one-second tick has anything to look after here: clients, queued work, a head
    // to watch or to park. An idle instrument needs none; it says so through a signal
    // (statusChanged, clientsChanged, queueChanged) when that changes.
    bool needsHousekeeping() const;
    // The window follows this: the engine shows another instrument's window and closes this one
    // when a head turns out to belong to that instrument; the window reports its own show and hide.
    void setWindowShowing(bool showing) override;
    void bringWindowForward() override { emit windowForwardRequested(); }

    void loadInstrumentNode(TxmlNode& server);
    void saveInstrumentNode(TxmlNode& server);

    // Client listener.
    void startServer();
    void stopServer();
    void restartServer();
    bool isListening() const;
    int activeClientCount() const override;

    // Head link.
    bool connectInstrument(bool handshake);
    bool disconnectInstrument(bool park);
    void parkHead();
    bool isEmissionOn() const;
    void abortCommand();
    void abortAllCommands();
    void testRfBoard();
    void waitUntilIdle();
    // The head's file system (menu "File System" and the file-system page).
    const TFat& fat() const;
    // Asks "Are you sure?" first; true when the format was queued.
    bool formatFileSystem();
    void showDirectory();
    void readSettingsFile();
    // Sends inssettings.xml from the program's folder as the head's settings file.
    void writeSettingsFile();
    void readHeadFile(const QString& name);
    void writeHeadFile(const QString& name, const QString& contents);
    void logFatInfo();
    // Finds another configured instrument by its remembered serial (set by the main object).
    std::function<TformServer*(const QString& serial)> instrumentWithSerial;
    bool isConnected() const;
    bool isVirtual() const { return settings.isVirtual(); }
    bool isSerial() const { return settings.isSerial(); }
    bool isNetwork() const { return settings.isNetwork(); }
    bool isHalHost() const { return settings.isHalHost(); }
    // What the link is doing (busy, packet counts, what the head said of itself).
    const LinkState& linkState() const;
    bool isBusy() const;

    // The operator commands of the instrument window (each counts as an operator action where
    // the window's menu says so).
    void operatorConnect();
    void operatorDisconnect();
    // Asks first: this disconnect neither parks nor checks emission. True when it went ahead.
    bool forceDisconnect();
    void operatorReset();
    void emissionOff();
    void clearNoiseFloorCache();
    void setHeadTime();
    // Service mode: the next answer from the head counts as a bad packet, once.
    void simulateOneError();
    // A command line typed by the operator: logged, queued with its reply going to the log.
    void operatorCommand(const QString& text);
    QString lastOperatorCommand() const { return operatorLine; }
    // Copies the log file to a file the operator chooses; false when nothing was written.
    bool saveLogToFile();
    // Settings edited in the window take effect: a new connection type first takes the head
    // down (parked) on the old link, a new retry count reaches the queue.
    void applySettings(const TInstrumentConfig& edited);
    void applyDebugSettings(const TDebugSettings& edited);
    void setDetailedLog(bool on);

    void tickSecond();
    void shutdownServer();
    void finishShutdown();
    // Between the two stages of a shutdown.
    bool isClosePending() const { return pendingClose; }
    void noteManualAction() override;

    // Texts the instrument list and the window show.
    QString serialText() const;
    QString columnText(int column) const;
    QString linkStatusText() const;
    QString listenerStatusText() const;
    QString caption() const;
    InstrumentEnabling enabling() const;

    // Client sessions.
    void handleClientLine(const QString& message, QTcpSocket* connection);
    QString notPrimaryText() const;
    void resetSession();
    bool isPrimary(const QTcpSocket* connection) const;
    ClientInput::Dialect clientType() const;
    bool isFramed() const { return clientType() == ClientInput::Framed; }
    // A client's commands queued beyond this stop the reading of its socket until the queue
    // has drained below the resume mark.
    static constexpr int maxQueuedCommands = 1000;
    static constexpr int resumeQueuedCommands = 500;
    // More unsent output waits for this client than it may pile up (its scan then waits).
    bool outputBacklogged(const QTcpSocket* connection) const;
    const std::deque<LogRow>& tcpLogRows() const { return tcpRows; }
    QString lastClientCommand() const { return lastCommandText; }
    QString currentClientLine() const override { return clientLine; }
    double lastReplyTime() const override { return lastReplyAt; }
    // The instrument window's service mode: what the window sends is answered there.
    bool serviceMode() const override { return inServiceMode; }
    void setServiceMode(bool on) { inServiceMode = on; }

    // The "Latest SET" rows: each SET name with its last parameters and when they came.
    struct LatestSet {
        QString parameters;
        double time = 0;
    };
    const std::map<QString, LatestSet>& latestSets() const { return latestSet; }
    // A value as the "Latest SET" grid shows it: line ends named, tabs as spaces.
    static QString latestSetText(const QString& parameters);

    // Replies and notices to clients.
    int sendRaw(QTcpSocket* connection, const QString& text);
    void sendReply(QTcpSocket* connection, qint32 tag, const QString& text);
    QString frameStreamValue(const QString& text, qint32 tag) const override;
    void sendProgress(const QString& text) override;
    void sendToPrimary(const QString& frame);
    void sendStatusNotice(const QString& text) override;
    void sendAsyncNotice(const QString& text);
    void sendEmissionOffNotice() override;

    void log(const QString& text, int kind = 0) override;
    void logError(const QString& text) override;
    void logDetail(const QString& text) override;
    InstrumentLog& instrumentLog() { return *logFile; }
    TNoiseFloors& noiseFloors() { return *floors; }
    ClientSessions& sessions() { return *clients; }
    TTarnCommands& commandQueue() override { return *queue; }
    TPipeline& pipeline() { return *pump; }
    void executeQueue() override;
    // The service tools: scripts and benchmarks.
    TScriptRunner& scripts() { return *scriptRunner; }
    TTemperatureControl& temperatureTools() { return *temperature; }
    QString lineRefusal(const QString& line) const override;
    TTurboGainDecimation currentTgd() const override;

signals:
    void statusChanged();
    void windowShowingChanged(bool showing);
    void windowForwardRequested();
    void tcpLogged();
    void latestSetChanged();
    void clientsChanged();
    // The session went back to its start: reading settings a client changed return to theirs.
    void sessionReset();
    void queueChanged();
    // Output went out to this client and what is left is no longer a backlog.
    void clientOutputDrained(QTcpSocket* connection);

private:
    // What the engine uses of its instrument.
    TInstrumentConfig& instrumentConfig() override { return settings; }
    const TInstrumentConfig& instrumentConfig() const override { return settings; }
    const TDebugSettings& debugSettings() const override { return debug; }
    bool hasClient(const QObject* client) const override;
    bool isPrimaryClient(const QObject* client) const override;
    void replyTo(QObject* client, qint32 tag, const QString& text) override;
    int sendRawTo(QObject* client, const QString& text) override;
    bool isBacklogged(const QObject* client) const override;
    void startListener() override { startServer(); }
    void stopListener() override { stopServer(); }
    bool isClosing() const override { return pendingClose; }
    void noteStatusChanged() override { emit statusChanged(); }
    void noteQueueChanged() override { emit queueChanged(); }
    InstrumentHost* otherInstrument(const QString& serial) override;
    void commandDispatched(const TTarnCommand& command) override;
    void headRequestSent() override;
    void commandCompleted(const TTarnCommand& command, const QString& reply) override;
    bool benchmarkRunning() const override;

    void loadDebugSettings(TxmlNode& server);
    void saveDebugSettings(TxmlNode& server);
    void checkClientTimeout(double now);
    void parkWhenIdle(double now);
    bool switchOffAfterEmissionTimeout(double now);
    void pollTemperatures(double now);
    void wireSessions();
    void onClientConnected(QTcpSocket* connection);
    void onClientLeaving(QTcpSocket* connection);
    void onClientMessage(QTcpSocket* connection, const ClientInput::Message& message);
    void refuseOverLong(const QString& head, QTcpSocket* connection);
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
    std::unique_ptr<TScriptRunner> scriptRunner;
    std::unique_ptr<TTemperatureControl> temperature;
    std::deque<LogRow> tcpRows;
    std::map<QString, LatestSet> latestSet;

    bool windowShowing = false;
    bool pendingClose = false;
    bool inServiceMode = false;
    // The client sessions' state; the engine reads the line and the reply time.
    bool closingOthers = false;
    qint32 messageId = 0;
    QString lastCommandText;
    QString clientLine;
    double lastClientActivity = 0;
    double lastReplyAt = 0;
    // Housekeeping.
    double lastManualAction = 0;
    double lastTemperaturePoll = 0;
    QString operatorLine;
};
