/*
 * Relays bytes between one of this program's instrument servers, reached on localhost at its
 * client port, and a remote relay service, over plain TCP or over HTTP POSTs. What the instrument
 * sends is queued as data messages. Each exchangeStep sends one message, either the oldest queued
 * data or a poll, and the remote side stays in Transfer until a reply or a failure, so only one
 * request is out at a time. A repeating tick drains what slow sides held back, polls, drives the
 * reconnect pauses and refills the instrument list. While running, a side that falls to Idle or
 * Error is reopened after restartAfterMs.
 */
#include "relay/TframeRelayClient.h"

#include "base/TarnError.h"
#include "relay/RelayMessages.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUdpSocket>

namespace {
// These are the states a restart reopens and the states canStop counts as down.
bool isDown(RelayState state) {
    return state == RelayState::Idle || state == RelayState::Error;
}

// Qt reports the far end closing as an error before the disconnect; the relay takes it as the
// disconnect alone.
bool isClose(QAbstractSocket::SocketError error) {
    return error == QAbstractSocket::RemoteHostClosedError;
}

// The failure text is set only when nullopt is returned. For example, " 80 " gives 80, and "0"
// gives "0 is not a valid port".
std::optional<quint16> portFromText(const QString& text, QString& failure) {
    bool isNumber = false;
    const int port = text.trimmed().toInt(&isNumber);
    if (!isNumber) {
        failure = QStringLiteral("'%1' is not a valid integer value").arg(text);
        return std::nullopt;
    }
    if (port < 1 || port > 65535) {
        failure = QStringLiteral("%1 is not a valid port").arg(port);
        return std::nullopt;
    }
    return quint16(port);
}
} // namespace

TframeRelayClient::TframeRelayClient(const TServerForms& servers, QObject* parent)
    : QObject(parent)
    , servers(servers) {
    clock.start();
    // One read is one message; a bounded buffer leaves the rest to TCP while a side is slow.
    localSocket.setReadBufferSize(readChunk);
    relaySocket.setReadBufferSize(readChunk);
    // Only the tick timer repeats; the others fire once each time they are started.
    for (QTimer* timer : {&pauseTimer, &replyTimer, &restartTimer, &listRepeatTimer})
        timer->setSingleShot(true);
    // A coarse timer may end a pause 5 % early; the service counts on the full pause.
    pauseTimer.setTimerType(Qt::PreciseTimer);
    connect(&tickTimer, &QTimer::timeout, this, &TframeRelayClient::tick);
    connect(&pauseTimer, &QTimer::timeout, this, &TframeRelayClient::onPauseOver);
    connect(&replyTimer, &QTimer::timeout, this, &TframeRelayClient::onReplyOverdue);
    connect(&restartTimer, &QTimer::timeout, this, &TframeRelayClient::restart);
    connect(&listRepeatTimer, &QTimer::timeout, this, &TframeRelayClient::refreshList);

    connect(&localSocket, &QTcpSocket::connected, this,
            [this] { setLocal(RelayState::Connected); });
    // After an error, the disconnect keeps the Error state and its text instead of falling back to
    // Idle.
    connect(&localSocket, &QTcpSocket::disconnected, this, [this] {
        if (local.state != RelayState::Error) setLocal(RelayState::Idle);
    });
    connect(&localSocket, &QTcpSocket::errorOccurred, this, &TframeRelayClient::onLocalError);
    connect(&localSocket, &QTcpSocket::readyRead, this, &TframeRelayClient::readLocal);

    connect(&relaySocket, &QTcpSocket::connected, this, &TframeRelayClient::onRelayConnected);
    connect(&relaySocket, &QTcpSocket::disconnected, this, &TframeRelayClient::onRelayDisconnected);
    connect(&relaySocket, &QTcpSocket::errorOccurred, this, &TframeRelayClient::onRelayError);
    connect(&relaySocket, &QTcpSocket::readyRead, this, &TframeRelayClient::readRelay);

    // Once the probe connects it is dropped at once, and only a remote side that is still
    // connecting becomes Connected.
    connect(&httpProbe, &QTcpSocket::connected, this, [this] {
        httpProbe.abort();
        if (remote.state == RelayState::Connecting) setRemote(RelayState::Connected);
    });
    connect(&httpProbe, &QTcpSocket::errorOccurred, this, [this] {
        // The error text is taken before the abort; any POST in flight is dropped together with
        // the probe.
        const QString failure = httpProbe.errorString();
        httpProbe.abort();
        dropPost();
        if (remote.state == RelayState::Connecting) setRemote(RelayState::Error, failure);
    });
}

TframeRelayClient::~TframeRelayClient() {
    // Cleared first so that scheduleRestart, which checks running, starts nothing during teardown.
    running = false;
    dropPost();
    // The sockets' last events must not reach a half-destroyed frame.
    localSocket.disconnect(this);
    relaySocket.disconnect(this);
    httpProbe.disconnect(this);
}

void TframeRelayClient::initialise() {
    initialised = true;
    emit stateChanged();
    // With no servers the list stays empty, and keepTicking keeps the tick running so that the
    // list is retried.
    refreshList();
    keepTicking();
}

// A stopped relay with its list filled has nothing to do at a tick: the timer then rests, so
// that an opened and stopped relay costs nothing.
void TframeRelayClient::keepTicking() {
    // For example, a stopped relay with three instruments listed is not needed and its timer
    // stops; a stopped relay with none listed keeps ticking.
    const bool needed = running || (initialised && rows.empty());
    if (needed && !tickTimer.isActive()) tickTimer.start(timings.tickMs);
    if (!needed) tickTimer.stop();
}

// The list holds only this program's instruments; the discovery request goes out as the
// instrument list of the window always sent it, and its replies are not shown.
void TframeRelayClient::refreshList() {
    // Rows are rebuilt from the servers each time, so a removed server disappears from the list.
    rows.clear();
    for (int i = 0; i < servers.count(); ++i) {
        const TformServer* server = servers.server(i);
        rows.push_back({server->serialText(), server->settings.IP_Port, server->settings.Name});
    }
    lastRefreshAt = nowMs();
    listFilled = true;
    keepTicking();
    // Sent only when a discovery request is set; the UDP socket is made on first use and then
    // kept.
    if (!discoveryRequest.isEmpty()) {
        if (!discovery) discovery = std::make_unique<QUdpSocket>();
        discovery->writeDatagram(discoveryRequest, discoveryAddress, discoveryPort);
    }
    emit listChanged();
}

// Tries the text as a client port, then as a Name, then as serial text, and the first matching row
// wins. For example, "5001" finds the row on port 5001, or failing that a row named "5001".
int TframeRelayClient::findRow(const QString& instrument) const {
    bool isNumber = false;
    const int port = instrument.toInt(&isNumber);
    const auto find = [this](auto matches) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (matches(rows[i])) return int(i);
        return -1;
    };
    int row = isNumber ? find([port](const RelayInstrumentRow& r) { return r.port == port; }) : -1;
    if (row < 0) row = find([&](const RelayInstrumentRow& r) { return r.name == instrument; });
    if (row < 0) row = find([&](const RelayInstrumentRow& r) { return r.serial == instrument; });
    return row;
}

QString TframeRelayClient::columnText(int row, int column) const {
    const RelayInstrumentRow& item = rows.at(std::size_t(row));
    // Column 0 is the serial and column 1 the port; every other column gives the name.
    switch (column) {
    case 0:
        return item.serial;
    case 1:
        return QString::number(item.port);
    default:
        return item.name;
    }
}

void TframeRelayClient::start(int row, RelayProtocol protocol, const QString& portText) {
    if (row < 0 || std::size_t(row) >= rows.size())
        throw TarnError(QStringLiteral("No instrument is selected"));
    // Closing what a previous start left open must not look like a failure to restart from.
    running = false;
    handshakeSent = false;
    requests = 0;
    totalMs = 0;
    closeBothSides();

    chosenProtocol = protocol;
    targetPort = rows[std::size_t(row)].port;
    // The server found here receives the log notes; when there is none, note only warns about
    // errors.
    target = servers.findByPort(targetPort);
    running = true;
    note(QStringLiteral("Relay: start, %1 to %2:%3")
             .arg(relayProtocolName(protocol), relayServiceHost, portText));
    // The local side starts opening before the port text is checked.
    openLocal();

    QString failure;
    const std::optional<quint16> port = portFromText(portText, failure);
    if (!port) {
        // A bad port throws for Auto and Custom, clearing running so that nothing restarts. For
        // HTTP, the bad port is shown as a remote error instead.
        if (protocol != RelayProtocol::Http) {
            running = false;
            throw TarnError(failure);
        }
        setRemote(RelayState::Error, failure);
        keepTicking();
        return;
    }
    relayPort = *port;
    openRemote();
    keepTicking();
}

void TframeRelayClient::stop() {
    running = false;
    closeBothSides();
    note(QStringLiteral("Relay: stopped"));
    keepTicking();
}

// Every wait ends and both connections close; a reply still on its way reaches nobody.
void TframeRelayClient::closeBothSides() {
    // The list repeat timer keeps running, because it serves the list rather than a connection.
    for (QTimer* timer : {&pauseTimer, &replyTimer, &restartTimer})
        timer->stop();
    pause = Pause::None;
    dropPost();
    httpProbe.abort();
    relaySocket.abort();
    // Every caller has cleared running, so neither Idle state schedules a restart.
    setRemote(RelayState::Idle);
    localSocket.abort();
    setLocal(RelayState::Idle);
}

QString TframeRelayClient::localStatusText() const {
    QString text = relayStateText(local.state);
    if (local.state == RelayState::Error) text += QStringLiteral(": ") + local.error;
    return text;
}

QString TframeRelayClient::remoteStatusText() const {
    QString text = relayStateText(remote.state);
    if (remote.state == RelayState::Error) text += QStringLiteral(": ") + remote.error;
    if (remote.state == RelayState::Connecting)
        text += QStringLiteral(": %1:%2").arg(relayServiceHost).arg(relayPort);
    return text;
}

QString TframeRelayClient::averageRequestText() const {
    // Stays empty until a request has been counted, which avoids dividing by zero. For example,
    // three requests over 450 ms show "Avg request: 150 ms".
    if (requests == 0) return {};
    return QStringLiteral("Avg request: %1 ms").arg(totalMs / requests);
}

bool TframeRelayClient::canStop() const {
    // Stopping is possible while either side is connecting, connected or transferring.
    return !(isDown(local.state) && isDown(remote.state));
}

void TframeRelayClient::setLocal(RelayState state, const QString& error) {
    const RelayState before = local.state;
    local = {state, state == RelayState::Error ? error : QString()};
    // A repeated Error is still reported, so each new failure text reaches the log and schedules a
    // restart.
    if (state == before && state != RelayState::Error) return;
    note(QStringLiteral("Relay: local ") + localStatusText(), state == RelayState::Error);
    emit stateChanged();
    // scheduleRestart does nothing when the relay is stopped or a restart is already pending.
    if (isDown(state)) scheduleRestart();
}

// Transfer and back happen ten times a second; only the other changes reach the log.
void TframeRelayClient::setRemote(RelayState state, const QString& error) {
    const RelayState before = remote.state;
    remote = {state, state == RelayState::Error ? error : QString()};
    if (state == before && state != RelayState::Error) return;
    // Routine changes still emit stateChanged; they only stay out of the log.
    const bool routine = state == RelayState::Transfer ||
                         (state == RelayState::Connected && before == RelayState::Transfer);
    if (!routine)
        note(QStringLiteral("Relay: remote ") + remoteStatusText(), state == RelayState::Error);
    emit stateChanged();
    if (isDown(state)) scheduleRestart();
}

void TframeRelayClient::note(const QString& text, bool error) {
    // Without a target server, only errors are written, as Qt warnings.
    if (!target) {
        if (error) qWarning("%s", qPrintable(text));
        return;
    }
    if (error)
        target->logError(text);
    else
        target->log(text);
}

void TframeRelayClient::openLocal() {
    setLocal(RelayState::Connecting);
    localSocket.connectToHost(QHostAddress::LocalHost, quint16(targetPort));
}

void TframeRelayClient::onLocalError(QAbstractSocket::SocketError error) {
    // The disconnected handler then sets Idle.
    if (isClose(error)) return;
    setLocal(RelayState::Error, localSocket.errorString());
}

void TframeRelayClient::readLocal() {
    // The tick reads on once the queue has room again.
    if (queuedBytes >= maxQueuedBytes) return;
    const QByteArray text = localSocket.read(readChunk);
    if (text.isEmpty()) return;
    // Each read becomes one 'D' message, and queuedBytes counts it with its prefix.
    outgoing.push_back(RelayMessages::data(text));
    queuedBytes += outgoing.back().size();
    // Sends at once if the remote side is free, instead of waiting for the tick.
    exchangeStep();
}

void TframeRelayClient::openRemote() {
    if (relayServiceHost.isEmpty()) {
        // The Error state schedules a restart, which reaches this point again until a host is set.
        setRemote(RelayState::Error, QStringLiteral("No relay service host is set"));
        return;
    }
    setRemote(RelayState::Connecting);
    // Auto and Custom both use the plain TCP connection to the service.
    if (chosenProtocol == RelayProtocol::Http)
        openHttp();
    else
        relaySocket.connectToHost(relayServiceHost, relayPort);
}

void TframeRelayClient::onRelayConnected() {
    // A connect that arrives late, after an error or a stop, changes nothing.
    if (remote.state == RelayState::Connecting) setRemote(RelayState::Connected);
}

void TframeRelayClient::onRelayDisconnected() {
    replyTimer.stop();
    // Reconnecting survives the disconnect because the announcement pause closes the socket on
    // purpose; Error keeps its failure text.
    if (remote.state != RelayState::Reconnecting && remote.state != RelayState::Error)
        setRemote(RelayState::Idle);
}

void TframeRelayClient::onRelayError(QAbstractSocket::SocketError error) {
    if (isClose(error)) return;
    replyTimer.stop();
    setRemote(RelayState::Error, relaySocket.errorString());
}

// Whatever one read delivers is one reply.
void TframeRelayClient::readRelay() {
    // While the instrument does not take what came, the rest waits in TCP; the tick reads on.
    if (localBacklogged()) return;
    const QByteArray reply = relaySocket.read(readChunk);
    if (reply.isEmpty()) return;
    replyTimer.stop();
    // Delivered before the state check, so a reply that arrives while Reconnecting still reaches
    // the instrument.
    deliver(reply);
    // A reply to "!CUSTOM" must not end the reconnect that follows it.
    if (remote.state != RelayState::Transfer) return;
    countRequest();
    setRemote(RelayState::Connected);
}

void TframeRelayClient::onReplyOverdue() {
    // A reply that arrived in time has already left Transfer, so a stale timeout does nothing.
    if (remote.state != RelayState::Transfer) return;
    const QString failure = QStringLiteral("No reply within %1 ms").arg(timings.replyLimitMs);
    // Closed first: a late reply then cannot reach the instrument out of turn.
    relaySocket.abort();
    setRemote(RelayState::Error, failure);
}

void TframeRelayClient::deliver(const QByteArray& reply) {
    const std::optional<QByteArray> text = RelayMessages::delivery(reply);
    // A reply of "0", or of one character such as "D", carries nothing for the instrument.
    if (!text || text->isEmpty()) return;
    if (local.state != RelayState::Connected) {
        note(QStringLiteral("Relay: %1 bytes for the instrument dropped: it is not connected")
                 .arg(text->size()),
             true);
        return;
    }
    localSocket.write(*text);
}

void TframeRelayClient::countRequest() {
    ++requests;
    totalMs += nowMs() - requestStartedAt;
}

void TframeRelayClient::exchangeStep() {
    // Transfer blocks further steps until a reply or a failure changes the state, and a backlog on
    // the local side holds the request back.
    if (remote.state != RelayState::Connected || localBacklogged()) return;
    setRemote(RelayState::Transfer);
    QByteArray message = RelayMessages::poll;
    // In Auto, the first request after each start, or after a restart of the remote side, is the
    // announcement, sent ahead of any queued data.
    const bool announcing = chosenProtocol == RelayProtocol::Auto && !handshakeSent;
    if (announcing) {
        message = RelayMessages::customAnnouncement;
        handshakeSent = true;
        handshakeAt = nowMs();
    } else if (!outgoing.empty()) {
        message = std::move(outgoing.front());
        outgoing.pop_front();
        // The queue now has room, so readLocal can read again.
        queuedBytes -= message.size();
    }
    requestStartedAt = nowMs();
    if (chosenProtocol == RelayProtocol::Http) {
        post(message);
    } else {
        // A failed write is reported by the connection's error event.
        relaySocket.write(message);
        // The announcement waits for no reply; the connection is closed and opened again instead.
        if (announcing)
            beginAnnouncementPause();
        else
            replyTimer.start(timings.replyLimitMs);
    }
    // Restarts the poll interval that the tick measures.
    lastRequestAt = nowMs();
}

// After "!CUSTOM" the service expects the relay connection anew: close it, wait, and let the
// tick open it again.
void TframeRelayClient::beginAnnouncementPause() {
    setRemote(RelayState::Reconnecting);
    pause = Pause::AfterAnnouncement;
    pauseTimer.start(timings.announcementCloseMs);
}

// The pauses run in a chain. The announcement wait ends with the socket closed and a settling
// wait. When that ends, pause is None, so the next tick starts the reconnect wait, and the end of
// that wait connects again. A pause that ends after the state has left Reconnecting does nothing.
void TframeRelayClient::onPauseOver() {
    const Pause over = pause;
    pause = Pause::None;
    if (remote.state != RelayState::Reconnecting) return;
    switch (over) {
    case Pause::AfterAnnouncement:
        relaySocket.abort();
        pause = Pause::Settling;
        pauseTimer.start(timings.announcementSettleMs);
        break;
    case Pause::Reconnecting:
        setRemote(RelayState::Connecting);
        relaySocket.connectToHost(relayServiceHost, relayPort);
        break;
    case Pause::Settling:
    case Pause::None:
        break;
    }
}

void TframeRelayClient::tick() {
    // A tick that starts while another is under way returns at once.
    if (tickBusy) return;
    tickBusy = true;
    const qint64 now = nowMs();
    if (remote.state == RelayState::Reconnecting) {
        if (pause == Pause::None) {
            if (relaySocket.state() != QAbstractSocket::UnconnectedState) relaySocket.abort();
            pause = Pause::Reconnecting;
            pauseTimer.start(timings.reconnectMs);
        }
    } else {
        // What a slow side held back goes on here.
        if (relaySocket.bytesAvailable() > 0) readRelay();
        if (localSocket.bytesAvailable() > 0) readLocal();
        // After an announcement, no request goes out until announcementQuietMs have passed.
        const bool quiet = !handshakeSent || now - handshakeAt > timings.announcementQuietMs;
        // Both sides must be connected, and either the poll interval has passed or data is
        // waiting.
        if (local.state == RelayState::Connected && remote.state == RelayState::Connected &&
            quiet && (now - lastRequestAt > timings.pollMs || !outgoing.empty()))
            exchangeStep();
    }
    // The list is refilled when it was never filled, or when it is empty and listRetryMs have
    // passed; the repeat timer refreshes it once more after listRepeatMs.
    if (!listFilled || (rows.empty() && now - lastRefreshAt > timings.listRetryMs)) {
        refreshList();
        listRepeatTimer.start(timings.listRepeatMs);
    }
    tickBusy = false;
}

void TframeRelayClient::scheduleRestart() {
    // A restartAfterMs of 0 or less turns restarts off, and one pending restart covers both sides.
    if (running && restartAfterMs > 0 && !restartTimer.isActive())
        restartTimer.start(restartAfterMs);
}

// Unattended: each side that is down is opened again; the side still up is left alone.
void TframeRelayClient::restart() {
    if (!running) return;
    // A side that is still up is left alone, so its connection and any data in flight are kept.
    if (isDown(local.state)) openLocal();
    if (isDown(remote.state)) {
        // The remote side starts over from the announcement, with no pause, POST, probe or socket
        // left from before.
        handshakeSent = false;
        pause = Pause::None;
        pauseTimer.stop();
        dropPost();
        httpProbe.abort();
        relaySocket.abort();
        openRemote();
    }
}
