/*
 * Connects to the head over a serial port and turns the incoming byte stream into frame bodies,
 * head-reset notices and error signals. sendFrame writes a request and arms a single-shot answer
 * timer. onReadyRead feeds each byte to take(), which hunts for the DLE STX start marker or the
 * plain-text reset announcement between frames, then collects the body until DLE ETX, guarded by a
 * packet timer and a size limit. A completed or dropped frame disarms the answer timer. Driver
 * error counters are sampled at open and on every read, and a device that disappears is closed
 * from a queued call and reported as lost.
 */
#include "link/SerialLink.h"

#include "base/TarnError.h"
#include "log/InstrumentLog.h"
#include "texts/Messages.h"

#include <QRegularExpression>
#include <QSerialPortInfo>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {
// DLE followed by STX starts a frame; DLE followed by ETX ends it.
constexpr char DLE = 0x10;
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
// The reset announcement is matched in two parts, "RES" then "ET", so take() can follow it one
// byte at a time.
constexpr char resetStart[] = "RES";
constexpr char resetEnd[] = "ET";

// Returns the driver's error counters for a descriptor, or nothing when the descriptor is negative
// or the ioctl fails, as on a device that keeps no counters.
std::optional<SerialLink::LineCounters> driverCounters(int fd) {
    serial_icounter_struct counts{};
    // The port's own error messages are read from errno; a device without counters must not
    // leave its ENOTTY behind.
    const int savedErrno = errno;
    const bool ok = fd >= 0 && ::ioctl(fd, TIOCGICOUNT, &counts) == 0;
    errno = savedErrno;
    if (!ok) return std::nullopt;
    return SerialLink::LineCounters{counts.frame, counts.parity, counts.overrun, counts.brk,
                                    counts.buf_overrun};
}

// Counters are compared field by field, so only a count that grew is reported.
bool anyIncrease(const SerialLink::LineCounters& before, const SerialLink::LineCounters& now) {
    return now.frame > before.frame || now.parity > before.parity || now.overrun > before.overrun ||
           now.brk > before.brk || now.bufferOverrun > before.bufferOverrun;
}

// Function-local static, so the chooser list is shared by every SerialLink and kept for the rest
// of the run.
QStringList& chooserCache() {
    static QStringList names;
    return names;
}

// Builds chooser names: /dev/ttyS3 becomes COM4, since COM numbers start at 1. Numbers are sorted
// as integers so COM2 comes before COM10, and every other device path follows, sorted as text.
QStringList scanPorts() {
    static const QRegularExpression ttyS(QStringLiteral("^/dev/ttyS(\\d+)$"));
    QList<int> numbers;
    QStringList paths;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const QString location = info.systemLocation();
        const auto match = ttyS.match(location);
        if (match.hasMatch())
            numbers << match.captured(1).toInt() + 1;
        else
            paths << location;
    }
    std::sort(numbers.begin(), numbers.end());
    std::sort(paths.begin(), paths.end());
    QStringList names;
    for (int number : numbers)
        names << QStringLiteral("COM%1").arg(number);
    return names + paths;
}
} // namespace

// The real driver counters are used unless setLineCounterSource replaces them; the close check
// fires once, 500 ms after close().
SerialLink::SerialLink(LogSink log, QObject* parent)
    : HeadLink(std::move(log), parent)
    , lineCounterSource(driverCounters) {
    createPort();
    answerTimer.setSingleShot(true);
    packetTimer.setSingleShot(true);
    closeCheck.setSingleShot(true);
    closeCheck.setInterval(500);
    connect(&answerTimer, &QTimer::timeout, this, &SerialLink::onAnswerTimer);
    connect(&packetTimer, &QTimer::timeout, this, &SerialLink::onPacketTimer);
    connect(&closeCheck, &QTimer::timeout, this, &SerialLink::runCloseCheck);
}

SerialLink::~SerialLink() {
    if (port) {
        port->disconnect(this);
        port->close();
    }
}

// Replaces the port with a fresh one wired to this link's read and error slots; the old port's
// signals are cut first so it can no longer reach this link.
void SerialLink::createPort() {
    if (port) {
        // The old port may be the sender of the signal being handled; delete it later.
        port->disconnect(this);
        port.release()->deleteLater();
    }
    port = std::make_unique<QSerialPort>();
    connect(port.get(), &QSerialPort::readyRead, this, &SerialLink::onReadyRead);
    connect(port.get(), &QSerialPort::errorOccurred, this, &SerialLink::onError);
}

// Skips the first three characters and parses the rest: "COM7" gives 7, while "COM", "COM0" or
// "COMx" give 0.
int SerialLink::portNumber(const QString& name) {
    if (name.startsWith('/')) return 0;
    bool ok = false;
    const int number = name.mid(3).toInt(&ok);
    return ok && number > 0 ? number : 0;
}

// "COM3" maps to /dev/ttyS2; a name whose number is 0 gives an empty path, which open() treats as
// no port.
QString SerialLink::devicePath(const QString& name) {
    if (name.startsWith('/')) return name;
    const int number = portNumber(name);
    return number > 0 ? QStringLiteral("/dev/ttyS%1").arg(number - 1) : QString();
}

void SerialLink::setBaudRate(int rate) {
    // Rates of zero or below are ignored; otherwise the rate is kept for the next open and applied
    // now if the port is open.
    if (rate <= 0) return;
    baud = rate;
    if (port->isOpen()) port->setBaudRate(baud);
}

void SerialLink::setBaudRate(const QString& text) {
    bool ok = false;
    const int rate = text.trimmed().toInt(&ok);
    if (ok) setBaudRate(rate);
}

QStringList SerialLink::chooserPorts() {
    return chooserPorts(scanPorts);
}

// Only an empty cache triggers a scan, so a scan that found nothing is repeated on the next call,
// while the first non-empty result stays until forgetChooserPorts().
QStringList SerialLink::chooserPorts(const std::function<QStringList()>& scan) {
    QStringList& names = chooserCache();
    if (names.isEmpty()) names = scan();
    return names;
}

void SerialLink::forgetChooserPorts() {
    chooserCache().clear();
}

// Converts seconds to head ticks at 1675/92 per second with integer division, then to
// milliseconds: 10 s gives 16750 / 92 = 182 ticks, and 182 × 55 = 10010 ms. Negative input counts
// as 0, and the result is capped at the largest int.
int SerialLink::answerTimeoutMs(int timeoutSeconds) {
    const qint64 ticks = qint64(std::max(timeoutSeconds, 0)) * 1675 / 92;
    return int(std::min<qint64>(ticks * answerTickMs, std::numeric_limits<int>::max()));
}

// The stored baseline belongs to the old source, so it is dropped and, on an open port, taken
// again from the new one.
void SerialLink::setLineCounterSource(LineCounterSource source) {
    lineCounterSource = std::move(source);
    lineCounters.reset();
    if (lineCounterSource && port->isOpen()) lineCounters = lineCounterSource(port->handle());
}

void SerialLink::applySettings() {
    port->setBaudRate(baud);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
}

bool SerialLink::open() {
    // A close check still pending would otherwise judge the port we are about to open.
    if (closeCheck.isActive()) {
        closeCheck.stop();
        runCloseCheck();
    }
    // An empty device path means no port; open fails before anything is logged.
    const QString device = devicePath(portName);
    if (device.isEmpty()) return false;

    const QString shown = portName.startsWith('/')
                              ? QStringLiteral(" ") + portName
                              : QStringLiteral(" COM%1").arg(portNumber(portName));
    log(Messages::text("strtc_OpeningCOMPort") + shown, LogInfo);
    // An already open port is reported as opened and left untouched, including its collector and
    // timers.
    if (port->isOpen()) {
        log(Messages::text("strtc_COMPortOpened"), LogInfo);
        return true;
    }

    // Clears any exchange, half-read frame and partial reset match left from the previous
    // connection, and lets a new loss be reported.
    disarm();
    resetCollector();
    resetStartMatched = 0;
    resetEndMatched = -1;
    lostReported = false;
    port->setPortName(device);
    applySettings();
    port->clearError();
    if (!port->open(QIODevice::ReadWrite)) {
        log(Messages::text("strtc_COMPortFailed"), LogInfo);
        log(port->errorString(), LogInfo);
        return false;
    }
    // Bytes the head sent before this open (answers to requests of an earlier connection) must
    // not complete an exchange of this one.
    port->clear(QSerialPort::AllDirections);
    // The counter baseline is taken after the buffers are cleared; later reads report only errors
    // counted from here on.
    lineCounters.reset();
    if (lineCounterSource) lineCounters = lineCounterSource(port->handle());
    log(Messages::text("strtc_COMPortOpened"), LogInfo);
    return true;
}

void SerialLink::close(bool) {
    log(Messages::text("strtc_ClosingCOMPort"), LogInfo);
    disarm();
    resetCollector();
    if (port->isOpen()) {
        // closing keeps onError from treating errors raised by close() itself as a lost device.
        closing = true;
        port->clearError();
        port->close();
        closing = false;
        // A failed close leaves the port in an unknown state, so it is flagged for portFailed()
        // and replaced by a fresh QSerialPort.
        if (port->error() != QSerialPort::NoError) {
            log(port->errorString(), LogError);
            closeFailed = true;
            createPort();
        }
    }
    // Started even when nothing was open, so closeChecked follows every close().
    closeCheck.start();
}

// Logs whether the port is still open half a second after close(), then signals that the check
// ran.
void SerialLink::runCloseCheck() {
    if (port->isOpen())
        log(Messages::text("strtc_COMPortClosingFailed"), LogError);
    else
        log(Messages::text("strtc_COMPortClosed"), LogInfo);
    emit closeChecked();
}

bool SerialLink::isUp() const {
    return port->isOpen();
}

// Throws TarnError when the port is closed. The answer timer starts before the write, so the
// time-out counts from sending; a short write or a write or resource error disarms it and throws
// the port's error text.
void SerialLink::sendFrame(const QByteArray& frame, int timeoutSeconds) {
    if (!port->isOpen()) throw TarnError(Messages::text("strtc_COMPortFailed"));
    armed = true;
    answerTimer.start(answerTimeoutMs(timeoutSeconds));
    port->clearError();
    const qint64 written = port->write(frame);
    // Hand the bytes to the driver now, so that a failing device shows up in this call.
    if (written == frame.size()) port->flush();
    if (written != frame.size() || port->error() == QSerialPort::WriteError ||
        port->error() == QSerialPort::ResourceError) {
        disarm();
        throw TarnError(port->errorString());
    }
}

void SerialLink::disarm() {
    armed = false;
    answerTimer.stop();
}

// A time-out after the exchange was answered or disarmed is ignored; clearing armed reports each
// exchange's time-out at most once.
void SerialLink::onAnswerTimer() {
    if (!armed) return;
    armed = false;
    emit answerTimedOut();
}

// Acts only while a body is being collected; the frame is dropped and reported like an oversize
// one.
void SerialLink::onPacketTimer() {
    if (state == State::Body) dropFrame();
}

// Counters are checked before the bytes are parsed, so a line error is signalled ahead of any
// frame from the same read.
void SerialLink::onReadyRead() {
    const QByteArray data = port->readAll();
    checkLineCounters();
    QSerialPort* const reading = port.get();
    for (char byte : data) {
        // A handler may have closed or replaced the port; the rest of this read is stale.
        if (port.get() != reading || !reading->isOpen()) break;
        take(byte);
    }
}

// While in a body, DLE followed by ETX completes the frame: the trailing DLE is chopped off, the
// collector is reset and the answer timer disarmed before the still-stuffed body is emitted.
void SerialLink::take(char byte) {
    if (state == State::Body) {
        if (!body.isEmpty() && body.back() == DLE && byte == ETX) {
            const QByteArray frame = body.chopped(1);
            resetCollector();
            disarm();
            emit frameReceived(frame);
            return;
        }
        body.append(byte);
        // A trailing DLE may be the first half of the end marker, so it is not counted against
        // maxBody; a body of exactly maxBody bytes can still be closed.
        const qsizetype held = body.size() - (body.back() == DLE ? 1 : 0);
        if (held > maxBody) dropFrame();
        return;
    }

    // The head announces a reset in plain text between frames; frame bodies are binary data
    // and may hold those letters.
    if (resetEndMatched < 0) {
        // Example: "R", "E", "S" take resetStartMatched to 1, 2, 3, which switches to matching
        // "ET"; then "E", "T" take resetEndMatched to 1, 2 and headReset is emitted.
        if (byte == resetStart[resetStartMatched]) {
            if (++resetStartMatched == 3) {
                resetStartMatched = 0;
                resetEndMatched = 0;
            }
        } else {
            // A mismatching "R" may begin a new "RES", so matching restarts at 1 rather than 0.
            resetStartMatched = byte == resetStart[0] ? 1 : 0;
        }
    } else if (byte == resetEnd[resetEndMatched]) {
        if (++resetEndMatched == 2) {
            resetEndMatched = -1;
            // The announcement cancels any half-seen start marker, and its last byte is not also
            // read as framing.
            lastWasDle = false;
            emit headReset();
            return;
        }
    } else {
        // As above, a mismatching "E" may begin a new "ET".
        resetEndMatched = byte == resetEnd[0] ? 1 : 0;
    }

    // Outside a body, DLE then STX starts a frame; any other byte only records whether it was a
    // DLE.
    if (lastWasDle && byte == STX)
        startFrame();
    else
        lastWasDle = byte == DLE;
}

// Starting a frame abandons any partial reset match, and the packet timer counts from the start
// marker.
void SerialLink::startFrame() {
    state = State::Body;
    lastWasDle = false;
    body.clear();
    resetStartMatched = 0;
    resetEndMatched = -1;
    packetTimer.start(packetTimeoutMs);
}

// Used both for an oversize body and for an expired packet timer; the exchange ends as
// packetTimedOut without waiting for the answer timer.
void SerialLink::dropFrame() {
    resetCollector();
    disarm();
    emit packetTimedOut();
}

// Returns to hunting for a start marker and stops the packet timer; the reset matcher keeps its
// progress.
void SerialLink::resetCollector() {
    state = State::Hunting;
    lastWasDle = false;
    body = QByteArray();
    packetTimer.stop();
}

// Needs a baseline from open(); a failed read keeps the old baseline, and each successful read
// replaces it so every increase is reported once.
void SerialLink::checkLineCounters() {
    if (!lineCounterSource || !lineCounters || !port->isOpen()) return;
    const auto now = lineCounterSource(port->handle());
    if (!now) return;
    const bool increased = anyIncrease(*lineCounters, *now);
    lineCounters = now;
    if (increased) reportLineError();
}

void SerialLink::reportLineError() {
    log(Messages::text("strtc_SerialPortError"), LogError);
    emit lineError();
}

// Only the first ResourceError or ReadError after an open is handled; lostReported is cleared
// again in open().
void SerialLink::onError(QSerialPort::SerialPortError error) {
    // A hung-up device (a pty whose master closed) keeps reporting read errors on every turn of
    // the event loop until the port is closed.
    const bool gone = error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
    if (closing || !gone || lostReported) return;
    lostReported = true;
    const QString reason =
        Messages::text("strtc_SerialPortError") + QStringLiteral(": ") + port->errorString();
    // The queued call compares against the port seen now, so it does nothing if close() or
    // createPort() replaced the port before it ran.
    QSerialPort* const failed = port.get();
    // Closed and reported from the event loop, not inside the port's own read.
    QMetaObject::invokeMethod(
        this,
        [this, failed, reason] {
            if (port.get() != failed) return;
            disarm();
            resetCollector();
            closing = true;
            port->close();
            closing = false;
            emit lost(reason, false);
        },
        Qt::QueuedConnection);
}
