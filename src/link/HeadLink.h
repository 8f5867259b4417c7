#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

// A transport to a real head: a serial port, a plain TCP bridge, or a head network adapter with
// its binary relay and text console. The transaction engine sends one exchange at a time through
// it and reacts to its signals; the transport only moves bytes, cuts frames out of the stream and
// keeps the per-exchange answer timer.
class HeadLink : public QObject {
    Q_OBJECT
public:
    // Lines the transport writes to the instrument log (text, log kind as in InstrumentLog.h).
    using LogSink = std::function<void(const QString& text, int kind)>;

    explicit HeadLink(LogSink log, QObject* parent = nullptr)
        : QObject(parent)
        , log(std::move(log)) {}

    // Opens the transport and reports whether the link is up. A network transport waits for its
    // connections while the event loop keeps running; it never blocks other instruments.
    virtual bool open() = 0;
    // quiet: the close was asked for by the engine's time-out rule (no "lost" report).
    virtual void close(bool quiet = false) = 0;
    virtual bool isUp() const = 0;
    virtual bool isSerial() const = 0;
    // The head adapter's text console is part of this link.
    virtual bool hasTextChannel() const { return false; }

    // Sends one encoded frame and arms the answer timer for timeoutSeconds. Throws TarnError when
    // the bytes cannot be written.
    virtual void sendFrame(const QByteArray& frame, int timeoutSeconds) = 0;
    // Sends one line (without its CR) on the text console; only adapters have one.
    virtual void sendText(const QString& line, int timeoutSeconds);
    // Stops the answer timer of the exchange in flight (its answer arrived or it was given up).
    virtual void disarm() = 0;

signals:
    // The body of one frame: the bytes between DLE STX and DLE ETX, still stuffed.
    void frameReceived(const QByteArray& body);
    // One CR-ended answer line of the text console, CR included.
    void textReceived(const QString& text);
    // The head announced a reset of its own ("RESET" in the byte stream).
    void headReset();
    // The answer did not come within the exchange's time.
    void answerTimedOut();
    // A frame started but its end marker never came (serial only).
    void packetTimedOut();
    // A framing, parity, overrun or break condition on the line (serial only).
    void lineError();
    // The far end went away or a socket failed; `reason` is the text to log.
    void lost(const QString& reason, bool quiet);

protected:
    LogSink log;
};
