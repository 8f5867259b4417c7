#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class HeadLink;
class InstrumentHost;
class TPipeline;
class TTarnCommand;
class TTarnCommands;
struct LinkState;
struct TDebugSettings;
struct TInstrumentConfig;

// Bringing one instrument's link to its head up and down: the transport, the handshake, parking
// and the emission question on the way down, the delayed restart after a head reset, and what
// the head's answers about itself establish.
class ConnectionSequence : public QObject {
    Q_OBJECT
public:
    ConnectionSequence(InstrumentHost& host, TTarnCommands& queue, TPipeline& pipeline,
                       LinkState& state);
    ~ConnectionSequence() override;

    bool connectInstrument(bool handshake);
    bool disconnectInstrument(bool park);
    bool isConnected() const;
    void parkHead();
    void waitUntilIdle();
    // The pre-execution rule of DISCONNECT; true while it put steps in front of the command.
    bool parkBeforeDisconnect(TTarnCommand& command);
    void closeLinkQuietly();
    // A line speed chosen while the serial port is open takes effect at once.
    void applyLineSpeed();
    // The head reset: the queue holds, the listener and the link go down for a while.
    void requestDelayedRestart();
    // What an accepted head answer means for the command; nothing when the command must fail.
    std::optional<QString> interpretAnswer(TTarnCommand& command);
    // The Instrument menu's "Test" of the RF board, and its verdict when its last step is done.
    void testRfBoard();
    void finishRfBoardTest();

    // Makes the transport for the connection type; tests put a transport of their own here.
    std::function<std::unique_ptr<HeadLink>(InstrumentHost&)> linkFactory;
    // The transport the instrument's settings ask for (a factory may start from it).
    std::unique_ptr<HeadLink> makeHeadLink();

    // Set when the operating system ends the session: no park, no questions.
    static bool sessionEnding;
    // How long a delayed restart keeps the listener down; tests shorten it.
    static int delayedRestartMs;

private:
    const TInstrumentConfig& settings() const;
    const TDebugSettings& debug() const;
    void resetConnectionState();
    bool scanQueued() const;
    void queueHandshake();
    void askToSwitchEmissionOff();
    void delayedRestart();
    std::optional<QString> versionAnswer(TTarnCommand& command);
    std::optional<QString> idAnswer(TTarnCommand& command);
    bool acceptsOtherSerial(TTarnCommand& command, const QString& serial);
    bool offerOtherConfiguration(TTarnCommand& command, const QString& serial,
                                 InstrumentHost& other);
    std::optional<QString> adapterAnswer(TTarnCommand& command);

    InstrumentHost& host;
    TTarnCommands& queue;
    TPipeline& pump;
    LinkState& state;
    std::unique_ptr<HeadLink> link;
};
