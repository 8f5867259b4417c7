/*
 * Runs a TCP link to a head. A plain host uses one binary connection to host:port; "hal>" host
 * text opens a text console and a binary relay to the same host on their own ports. open() starts
 * the connections and runs a local event loop until every socket settles or the connect timeout
 * fires. takeByte() cuts incoming binary bytes into frame bodies or reset notices, which are
 * emitted in order, while text bytes gather until a CR ends an answer. Each send arms a deadline
 * that a half-second timer polls. closeSockets() is the shared teardown: it bumps generation and
 * clears all cutter state.
 */
#include "link/NetworkLink.h"

#include "base/Clock.h"
#include "base/TarnError.h"
#include "formats/TextFormat.h"
#include "log/InstrumentLog.h"
#include "texts/Messages.h"

#include <QEventLoop>
#include <vector>

namespace {

constexpr char DLE = 0x10;
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr int DeadlineCheckMs = 500;
constexpr int DeadlineGraceSeconds = 3;
const QByteArray ResetText = QByteArrayLiteral("RESET");
const QString AdapterMark = QStringLiteral("hal>");

// Connected or unconnected means the socket has stopped trying; lookup and connecting states are
// still pending.
bool settledState(const QTcpSocket& socket) {
    const auto state = socket.state();
    return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
}

bool connected(const QTcpSocket& socket) {
    return socket.state() == QAbstractSocket::ConnectedState;
}

QString yesNo(bool value) {
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

NetworkLink::NetworkLink(const QString& hostText, quint16 port, LogSink log, QObject* parent)
    : HeadLink(std::move(log), parent)
    , hostText(hostText)
    , port(port) {
    deadlineTimer.setInterval(DeadlineCheckMs);
    connect(&deadlineTimer, &QTimer::timeout, this, &NetworkLink::checkDeadline);

    for (QTcpSocket* socket : {&binary, &text}) {
        // Any state change of either socket may end a connect wait in progress.
        connect(socket, &QAbstractSocket::stateChanged, this, [this] { finishWaitWhenSettled(); });
        connect(socket, &QAbstractSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError error) { onError(socket, error); });
    }
    connect(&binary, &QIODevice::readyRead, this, &NetworkLink::onBinaryData);
    connect(&text, &QIODevice::readyRead, this, &NetworkLink::onTextData);
}

// Signals are cut before the abort so its disconnect does not call back into a half-destroyed
// link. Quitting the wait lets a pending open() see its QPointer gone and return false.
NetworkLink::~NetworkLink() {
    binary.disconnect(this);
    text.disconnect(this);
    closing = true;
    binary.abort();
    text.abort();
    if (connectWait) connectWait->quit();
}

bool NetworkLink::isAdapter() const {
    return hostText.contains(AdapterMark, Qt::CaseInsensitive);
}

// Example: " HAL> head1 " and "x hal>head1" both give "head1".
QString NetworkLink::targetHost() const {
    if (!isAdapter()) return hostText.trimmed();
    // Only what follows the mark names the host, wherever the mark was written.
    const qsizetype mark = hostText.indexOf(AdapterMark, 0, Qt::CaseInsensitive);
    return hostText.mid(mark + AdapterMark.size()).trimmed();
}

bool NetworkLink::isUp() const {
    if (isAdapter()) return connected(binary) && connected(text);
    return connected(binary);
}

// A plain link never opens the text socket, so only the binary one counts there.
bool NetworkLink::settled() const {
    if (isUp()) return true;
    return settledState(binary) && (!isAdapter() || settledState(text));
}

void NetworkLink::finishWaitWhenSettled() {
    if (connecting && connectWait && settled()) connectWait->quit();
}

bool NetworkLink::open() {
    // A second open() while a connect wait runs returns false at once.
    if (connecting) return false;
    if (log)
        log(formatText(QStringLiteral("Connecting to %s:%s"), {hostText, QString::number(port)}),
            LogInfo);
    // Clears any earlier connection and its buffers first, and bumps generation so its leftovers
    // are not delivered.
    closeSockets();

    const bool adapter = isAdapter();
    const QString name = targetHost();
    connecting = true;
    if (adapter) {
        text.connectToHost(name, textPort);
        binary.connectToHost(name, relayPort);
    } else {
        binary.connectToHost(name, port);
    }

    // Close, socket errors and state changes can quit this loop early through connectWait;
    // otherwise the single-shot timer ends it after connectTimeoutMs.
    if (!settled()) {
        // Other instruments, clients and timers keep running while this one connects.
        QPointer<NetworkLink> self(this);
        QEventLoop wait;
        connectWait = &wait;
        QTimer::singleShot(connectTimeoutMs, &wait, &QEventLoop::quit);
        wait.exec();
        // The destructor may have run inside the loop, in which case no member is touched.
        if (!self) return false;
        connectWait = nullptr;
        if (!connecting) // closed while waiting
            return false;
    }
    connecting = false;

    if (isUp()) {
        live = true;
        return true;
    }

    // Read before closeSockets() so the log can say which of the two connections came up.
    const bool textUp = connected(text);
    const bool relayUp = connected(binary);
    closeSockets();
    if (!log) return false;
    if (adapter)
        log(formatText(QStringLiteral("Unable to connect to %s, HAL=%s RELAY=%s"),
                       {name, yesNo(textUp), yesNo(relayUp)}),
            LogError);
    else
        log(formatText(Messages::text("strtc_TCPConnectFailed"), {hostText, QString::number(port)}),
            LogError);
    return false;
}

void NetworkLink::close(bool) {
    if (connecting) {
        connecting = false;
        if (connectWait) connectWait->quit();
    }
    // Ports are read before the abort so the log names the ports that were connected.
    QList<quint16> closedPorts;
    if (connected(binary)) closedPorts << binary.peerPort();
    if (connected(text)) closedPorts << text.peerPort();
    closeSockets();
    if (log)
        for (quint16 closedPort : closedPorts)
            log(formatText(QStringLiteral("TCP port %d disconnected"), {qint64(closedPort)}),
                LogInfo);
}

void NetworkLink::closeSockets() {
    // onBinaryData() compares generation with its own snapshot and stops delivering once it
    // changes.
    ++generation;
    live = false;
    disarm();
    // closing is held over the aborts so the disconnect and error handlers they trigger return
    // early.
    closing = true;
    binary.abort();
    text.abort();
    closing = false;
    cut = Cut::Hunting;
    dlePending = false;
    body.clear();
    noiseTail.clear();
    textBuffer.clear();
}

void NetworkLink::write(QTcpSocket& socket, const QByteArray& bytes) {
    // A socket that is not connected counts as a failed write. A short write throws too, with the
    // socket's error text.
    const qint64 written = connected(socket) ? socket.write(bytes) : -1;
    if (written != bytes.size()) {
        const QString reason =
            connected(socket) ? socket.errorString() : Messages::text("strtc_Notconnected");
        throw TarnError(Messages::text("strtc_ClientSocketError") + QStringLiteral(": ") + reason);
    }
}

void NetworkLink::arm(int timeoutSeconds) {
    // Deadline in days on the shared clock. Example: timeout 5 gives now + 8/86400 with the 3 s
    // grace. Because the timer polls every 500 ms, answerTimedOut fires up to half a second after
    // the deadline.
    deadline = Clock::current().now() + (timeoutSeconds + DeadlineGraceSeconds) / 86400.0;
    armed = true;
    deadlineTimer.start();
}

void NetworkLink::disarm() {
    armed = false;
    deadlineTimer.stop();
}

void NetworkLink::sendFrame(const QByteArray& frame, int timeoutSeconds) {
    write(binary, frame);
    arm(timeoutSeconds);
}

void NetworkLink::sendText(const QString& line, int timeoutSeconds) {
    // On a plain link the base call throws, so nothing is written.
    if (!isAdapter()) HeadLink::sendText(line, timeoutSeconds);
    // Emptied before sending so this answer is not joined to earlier console text.
    textBuffer.clear();
    write(text, line.trimmed().toLatin1() + '\r');
    arm(timeoutSeconds);
}

void NetworkLink::checkDeadline() {
    if (!armed || Clock::current().now() < deadline) return;
    disarm();
    emit answerTimedOut();
}

// Hunting keeps the last five noise bytes to spot "RESET", and opens a body on DLE STX. In a body,
// DLE ETX ends it, DLE STX restarts it, and DLE with any other byte is kept as both bytes, still
// stuffed for decoding. A body over MaxBuffered is dropped and the rest of its frame is skipped up
// to DLE ETX or a new DLE STX.
void NetworkLink::takeByte(char byte, std::vector<Received>& received) {
    switch (cut) {
    case Cut::Hunting:
        if (dlePending && byte == STX) {
            dlePending = false;
            cut = Cut::Body;
            body.clear();
            noiseTail.clear();
            return;
        }
        // A DLE sets the marker again, so a DLE DLE STX run still opens a frame.
        dlePending = byte == DLE;
        noiseTail.append(byte);
        if (noiseTail.size() > ResetText.size())
            noiseTail.remove(0, noiseTail.size() - ResetText.size());
        if (noiseTail == ResetText) {
            noiseTail.clear();
            received.push_back({true, {}});
        }
        return;
    case Cut::Body:
        if (dlePending) {
            dlePending = false;
            if (byte == ETX) {
                cut = Cut::Hunting;
                received.push_back({false, body});
                body.clear();
                return;
            }
            if (byte == STX) { // the frame in progress never ended; a new one starts
                body.clear();
                return;
            }
            body.append(DLE);
            body.append(byte);
        } else if (byte == DLE) {
            dlePending = true;
        } else {
            body.append(byte);
        }
        // The size check comes after the byte is added, so a body reaches MaxBuffered + 1 bytes
        // before it is dropped and logged.
        if (body.size() > MaxBuffered) {
            body.clear();
            cut = Cut::Skipping;
            if (log)
                log(formatText(QStringLiteral("Frame longer than %d bytes dropped"),
                               {qint64(MaxBuffered)}),
                    LogError);
        }
        return;
    case Cut::Skipping:
        if (dlePending) {
            dlePending = false;
            if (byte == ETX) {
                cut = Cut::Hunting;
            } else if (byte == STX) {
                cut = Cut::Body;
                body.clear();
            }
            return;
        }
        dlePending = byte == DLE;
        return;
    }
}

void NetworkLink::onBinaryData() {
    const QByteArray bytes = binary.readAll();
    std::vector<Received> received;
    for (char byte : bytes)
        takeByte(byte, received);
    // A head that restarts while sending leaves its frame unfinished and announces itself.
    if (cut == Cut::Body && !dlePending && body.endsWith(ResetText)) {
        body.clear();
        cut = Cut::Hunting;
        received.push_back({true, {}});
    }

    QPointer<NetworkLink> self(this);
    // A snapshot of generation, compared after every emit below.
    const quint64 session = generation;
    for (const Received& item : received) {
        if (item.reset)
            emit headReset();
        else
            emit frameReceived(item.body);
        // A listener may close or delete the link; what is left belongs to a connection gone.
        if (!self || generation != session) return;
    }
}

void NetworkLink::onTextData() {
    textBuffer += text.readAll();
    if (textBuffer.size() > MaxBuffered) {
        textBuffer.clear();
        if (log)
            log(formatText(QStringLiteral("Text answer longer than %d characters dropped"),
                           {qint64(MaxBuffered)}),
                LogError);
        return;
    }
    // Needs more than one byte, so a lone CR is never delivered as an answer.
    if (textBuffer.size() > 1 && textBuffer.endsWith('\r')) {
        // Delivered once: later text must not be joined to an answer already given.
        const QString line = QString::fromLatin1(textBuffer);
        textBuffer.clear();
        emit textReceived(line);
    }
}

void NetworkLink::onDisconnected(QTcpSocket* socket) {
    if (closing || !live) return;
    // With no exchange waiting the loss is quiet and names the port. During an exchange it is
    // reported as a lost connection.
    const bool quiet = !armed;
    // The binary socket uses the relay port on an adapter and the plain port otherwise; the other
    // socket is the console.
    const quint16 remotePort = socket == &binary ? (isAdapter() ? relayPort : port) : textPort;
    closeSockets();
    emit lost(quiet ? formatText(QStringLiteral("TCP port %d disconnected"), {qint64(remotePort)})
                    : QStringLiteral("Connection to instrument lost"),
              quiet);
}

void NetworkLink::onError(QTcpSocket* socket, QAbstractSocket::SocketError error) {
    // A remote close is handled by onDisconnected(), which follows it.
    if (closing || error == QAbstractSocket::RemoteHostClosedError) return;
    // Errors left after the link was already torn down are ignored.
    if (!connecting && !live) return;
    const QString line =
        Messages::text("strtc_ClientSocketError") + QStringLiteral(": ") + socket->errorString();
    if (connecting) {
        if (log) log(line, LogError);
        // The connect wait reports the failure itself once every socket has settled.
        finishWaitWhenSettled();
        return;
    }
    // On a live link the engine logs the line and fails the command in flight with it.
    closeSockets();
    emit lost(line, false);
}
