#pragma once

#include <QString>
#include <QtGlobal>

class QObject;
class TTarnCommand;
struct TDebugSettings;
struct TInstrumentConfig;

// What the engine of one instrument uses of the instrument around it: its records and log, its
// clients and listener, and the other configured instruments. The instrument server implements
// it; the engine never reaches the server itself. A client is the QObject a command's reply goes
// to; it may have gone by the time the reply is due.
class InstrumentHost {
public:
    virtual ~InstrumentHost() = default;

    // The connection sequence writes the head's serial, the mass-to-DAC engine its alignment.
    virtual TInstrumentConfig& instrumentConfig() = 0;
    virtual const TInstrumentConfig& instrumentConfig() const = 0;
    virtual const TDebugSettings& debugSettings() const = 0;
    virtual bool serviceMode() const = 0;

    virtual void log(const QString& text, int kind = 0) = 0;
    virtual void logError(const QString& text) = 0;
    virtual void logDetail(const QString& text) = 0;

    virtual bool hasClient(const QObject* client) const = 0;
    virtual bool isPrimaryClient(const QObject* client) const = 0;
    virtual int activeClientCount() const = 0;
    virtual void replyTo(QObject* client, qint32 tag, const QString& text) = 0;
    // Scan output as it is: the count of characters taken, or -1.
    virtual int sendRawTo(QObject* client, const QString& text) = 0;
    // More output waits to go out to this client than it may pile up.
    virtual bool isBacklogged(const QObject* client) const = 0;
    // One value of a scan in the session's dialect.
    virtual QString frameStreamValue(const QString& text, qint32 tag) const = 0;
    virtual double lastReplyTime() const = 0;
    // The client line being handled, for the log of a failed command.
    virtual QString currentClientLine() const = 0;

    // Notices to the primary client.
    virtual void sendProgress(const QString& text) = 0;
    virtual void sendStatusNotice(const QString& text) = 0;
    virtual void sendEmissionOffNotice() = 0;

    // The listener goes down while a reset head comes back and after a forced control shutdown.
    virtual void startListener() = 0;
    virtual void stopListener() = 0;
    // The instrument is shutting down: nothing is to start again.
    virtual bool isClosing() const = 0;

    // What the instrument shows changed (link state, serial), or its queue did.
    virtual void noteStatusChanged() = 0;
    virtual void noteQueueChanged() = 0;

    // Another configured instrument that last saw the head with this serial, or none.
    virtual InstrumentHost* otherInstrument(const QString& serial) = 0;
    virtual void setWindowShowing(bool showing) = 0;
    // The operator is about to be asked about this instrument: its window, where there is one,
    // comes to the front.
    virtual void bringWindowForward() {}

    // Benchmark timing and script runs: the pump dispatched a command, a request went to the
    // head, a command completed with its reply (before it leaves the queue).
    virtual void commandDispatched(const TTarnCommand& /*command*/) {}
    virtual void headRequestSent() {}
    virtual void commandCompleted(const TTarnCommand& /*command*/, const QString& /*reply*/) {}
    virtual bool benchmarkRunning() const { return false; }
};
