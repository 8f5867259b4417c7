#pragma once

#include "link/Framing.h"
#include "link/HeadLink.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

// A head on a serial port: "COMn" (the n-th serial device, /dev/ttyS(n-1)) or a device path such
// as /dev/ttyUSB0 or a pty. Cuts frame bodies and the head's RESET announcement out of the byte
// stream and keeps the answer timer of the exchange in flight.
class SerialLink : public HeadLink {
    Q_OBJECT
public:
    static constexpr int defaultBaudRate = 38400;
    // A body (still stuffed) longer than this is dropped as a failed exchange (packetTimedOut).
    static constexpr qsizetype maxBody = Framing::MaxBody;
    // The packet time-out: 8192 ticks of 1/18.2 s, counted from the start marker.
    static constexpr int defaultPacketTimeoutMs = 8192 * 10000 / 182;
    static constexpr int answerTickMs = 55;

    // Errors the line driver counted since the port was opened (Linux TIOCGICOUNT).
    struct LineCounters {
        int frame = 0;
        int parity = 0;
        int overrun = 0;
        int brk = 0;
        int bufferOverrun = 0;
        bool operator==(const LineCounters&) const = default;
    };
    // Reads the counters of an open descriptor; empty when the device keeps none (a pty).
    using LineCounterSource = std::function<std::optional<LineCounters>(int fd)>;

    explicit SerialLink(LogSink log, QObject* parent = nullptr);
    ~SerialLink() override;

    // The instrument's "COM Port" text.
    void setPortName(const QString& name) { portName = name; }
    QString name() const { return portName; }
    // The number after "COM"; 0 (no port) when the rest is not a positive integer. A device path
    // has no number.
    static int portNumber(const QString& name);
    // The device to open for a port name; empty for "no port".
    static QString devicePath(const QString& name);

    // Applied at once to an open port and at every open.
    void setBaudRate(int rate);
    // The instrument's BaudRate text; text that is not a positive number leaves the rate as it is.
    void setBaudRate(const QString& text);
    int baudRate() const { return baud; }

    // Names for the port chooser: "COMn" for /dev/ttySn-1, the device path for every other port.
    // The first scan that finds ports is kept for the rest of the run.
    static QStringList chooserPorts();
    static QStringList chooserPorts(const std::function<QStringList()>& scan);
    static void forgetChooserPorts();

    bool open() override;
    void close(bool quiet = false) override;
    bool isUp() const override;
    bool isSerial() const override { return true; }
    void sendFrame(const QByteArray& frame, int timeoutSeconds) override;
    void disarm() override;

    // Set when closing the port failed; the connection sequence clears it once a link is made.
    bool portFailed() const { return closeFailed; }
    void clearPortFailed() { closeFailed = false; }
    bool closeCheckPending() const { return closeCheck.isActive(); }

    // The answer time-out of an exchange, as the head's 55 ms ticks count it.
    static int answerTimeoutMs(int timeoutSeconds);

    // Tests shorten the packet time-out and stand in for the line driver's error counters.
    void setPacketTimeoutMs(int ms) { packetTimeoutMs = ms; }
    void setLineCounterSource(LineCounterSource source);
    // The bytes held for the frame in progress.
    qsizetype buffered() const { return body.size(); }

signals:
    // The close check, half a second after close(), has written its line; the engine clears Busy.
    void closeChecked();

private:
    enum class State { Hunting, Body };

    void createPort();
    void applySettings();
    void onReadyRead();
    void onError(QSerialPort::SerialPortError error);
    void onAnswerTimer();
    void onPacketTimer();
    void runCloseCheck();
    void checkLineCounters();
    void reportLineError();
    void take(char byte);
    void startFrame();
    void dropFrame();
    void resetCollector();

    std::unique_ptr<QSerialPort> port;
    QString portName;
    int baud = defaultBaudRate;
    int packetTimeoutMs = defaultPacketTimeoutMs;
    bool closeFailed = false;
    bool closing = false;
    bool lostReported = false;

    QTimer answerTimer;
    bool armed = false;
    QTimer packetTimer;
    QTimer closeCheck;

    State state = State::Hunting;
    bool lastWasDle = false;
    QByteArray body;
    int resetStartMatched = 0; // bytes of "RES" matched so far
    int resetEndMatched = -1;  // bytes of "ET" matched; -1 until "RES" was seen

    LineCounterSource lineCounterSource;
    std::optional<LineCounters> lineCounters;
};
