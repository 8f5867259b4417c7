/*
 * Queues SCPI requests to a voltmeter over TCP and sends them strictly one at a time. send and
 * query add to pending. next takes the front request, opening the connection first when needed,
 * and transmit writes it and, for a query, arms the answer timer. onReadyRead, onAnswerTimeout,
 * onDisconnected and onError all end in finish, which pops the request, runs its Done and starts
 * the delay timer; that timer's timeout clears active and calls next again. The active flag keeps
 * a second request from going out while one is in flight.
 */
#include "diagnostics/GpibSocket.h"

#include <QRegularExpression>

TGPIBSocket::TGPIBSocket(QObject* parent)
    : QObject(parent) {
    // Every wait is one-shot: each timer is restarted for the one request it guards.
    for (QTimer* timer : {&answerTimer, &connectTimer, &delayTimer})
        timer->setSingleShot(true);
    connect(&socket, &QTcpSocket::connected, this, &TGPIBSocket::onConnected);
    connect(&socket, &QTcpSocket::disconnected, this, &TGPIBSocket::onDisconnected);
    connect(&socket, &QTcpSocket::errorOccurred, this, &TGPIBSocket::onError);
    connect(&socket, &QTcpSocket::readyRead, this, &TGPIBSocket::onReadyRead);
    connect(&answerTimer, &QTimer::timeout, this, &TGPIBSocket::onAnswerTimeout);
    // A connect that takes longer than connectTimeoutMs is handled as a socket error, which aborts
    // the half-open socket and fails the front request.
    connect(&connectTimer, &QTimer::timeout, this, &TGPIBSocket::onError);
    connect(&delayTimer, &QTimer::timeout, this, [this] {
        active = false;
        next();
    });
}

QString TGPIBSocket::terminatorFor(const QString& text) {
    return text.startsWith(QLatin1String("MEAS:V"), Qt::CaseInsensitive) ? QStringLiteral("DNG#")
                                                                         : QStringLiteral("\r");
}

void TGPIBSocket::send(const QString& text, bool expectAnswer, Done done) {
    // With 64 requests already waiting, the new one is refused at once and its Done sees no
    // answer; requests already queued are kept.
    if (pending.size() >= maxPending) {
        emit logLine(QStringLiteral("GPIB: too many requests waiting, dropped ") + text.trimmed());
        if (done) done(false, {});
        return;
    }
    pending.push_back({text, expectAnswer, std::move(done)});
    next();
}

void TGPIBSocket::query(const QString& text, Done done) {
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = text.split(lineEnd);
    // Empty pieces are kept and sent, and only the last line carries done: for "A\r\nB?", A goes
    // out without waiting, then B? waits for its answer and calls done.
    for (qsizetype i = 0; i < lines.size(); ++i)
        send(lines[i], lines[i].contains('?'), i + 1 == lines.size() ? done : Done{});
}

void TGPIBSocket::identify() {
    query(QStringLiteral("*IDN?"), [this](bool gotAnswer, const QString& answer) {
        if (gotAnswer) identityText = answer;
    });
}

void TGPIBSocket::clearErrors() {
    send(QStringLiteral("status:queue:clear"), false);
}

void TGPIBSocket::lastError() {
    query(QStringLiteral("status:queue?"));
}

void TGPIBSocket::sendScript(const QString& text) {
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    // Each piece holds no line end, so query sends it as a single request that expects an answer.
    for (const QString& line : text.split(lineEnd, Qt::SkipEmptyParts)) {
        if (line.contains('?'))
            query(line);
        else
            send(line, false);
    }
}

void TGPIBSocket::close() {
    socket.abort();
    waiting = false;
    connectTimer.stop();
}

// The front request goes out once the connection is there and the one before has had its delay.
void TGPIBSocket::next() {
    if (active || pending.empty()) return;
    // Set before open, so that sends arriving during the connect only queue up; the transmit then
    // happens from onConnected.
    active = true;
    attempt = 0;
    errorText.clear();
    received.clear();
    answered = false;
    if (!isOpen()) return open();
    transmit();
}

void TGPIBSocket::open() {
    identityText.clear();
    waiting = true;
    // Aborting first drops any half-open socket, so the connect starts from the unconnected state.
    socket.abort();
    connectTimer.start(connectTimeoutMs);
    socket.connectToHost(host, port);
}

void TGPIBSocket::onConnected() {
    connectTimer.stop();
    waiting = false;
    emit logLine(QStringLiteral("GPIB: Connected"));
    // A new connection first asks who is there.
    pending.push_front({QStringLiteral("*IDN?"), true, [this](bool gotAnswer, const QString& text) {
                            if (gotAnswer) identityText = text;
                        }});
    // The identity query now sits in front of the request that caused the connect, so that request
    // goes out only after *IDN? has finished and the delay has passed.
    transmit();
}

void TGPIBSocket::transmit() {
    const Request& request = pending.front();
    const QString line = request.text.trimmed();
    terminator = terminatorFor(line);
    received.clear();
    answered = false;
    waiting = true;
    ++attempt;
    // Every line ends with CR on the wire, whatever terminator its answer is expected to carry.
    if (socket.write((line + QLatin1Char('\r')).toLatin1()) < 0) {
        errorText = socket.errorString();
        return finish(false);
    }
    emit logLine(QStringLiteral("> ") + line);
    // A request without an answer is finished as soon as it is written, so its Done reports false.
    if (!request.expectAnswer) return finish(false);
    answerTimer.start(answerTimeoutMs);
}

void TGPIBSocket::onReadyRead() {
    // The bytes are read before the checks, so data that is thrown away does not stay in the
    // socket.
    const QByteArray bytes = socket.readAll();
    // Data nobody asked for (an answer after its time-out) is not kept for the next query.
    if (!active || !waiting || !answerTimer.isActive()) return;
    received += QString::fromLatin1(bytes);
    if (received.size() > maxAnswer) {
        emit logLine(QStringLiteral("GPIB: answer longer than %1 bytes dropped").arg(maxAnswer));
        // The request stays out and the answer timer keeps running, so an oversized answer ends in
        // a resend or a failed request.
        received.clear();
        return;
    }
    if (!terminator.isEmpty() && !received.contains(terminator)) return;
    answerTimer.stop();
    received = received.trimmed();
    answered = true;
    emit logLine(QStringLiteral("< ") + received);
    finish(true);
}

void TGPIBSocket::onAnswerTimeout() {
    if (!active) return;
    // Each timeout resends the same line while attempts remain and the connection is up; with
    // attempts at 3, the third silent timeout fails the request.
    if (attempt < attempts && isOpen()) return transmit();
    emit logLine(QStringLiteral("GPIB: no answer to ") + pending.front().text.trimmed());
    finish(false);
}

void TGPIBSocket::onDisconnected() {
    emit logLine(QStringLiteral("GPIB: Disconnected"));
    // Only a request still waiting is failed; since isOpen is then false, the next request reopens
    // the connection.
    if (active && waiting) finish(false);
}

void TGPIBSocket::onError() {
    if (!active || !waiting) return;
    errorText = socket.errorString();
    // A socket that is still connected is kept; an unconnected one is aborted so the next request
    // opens afresh.
    if (socket.state() != QAbstractSocket::ConnectedState) socket.abort();
    finish(false);
}

// The request is done; its Done runs, and the next one follows after the delay.
void TGPIBSocket::finish(bool gotAnswer) {
    answerTimer.stop();
    connectTimer.stop();
    waiting = false;
    if (pending.empty()) return;
    Request request = std::move(pending.front());
    pending.pop_front();
    // Done runs while active is still true, so any request it sends only queues; it goes out once
    // the delay timer clears active.
    if (request.done) request.done(gotAnswer, gotAnswer ? received : QString());
    delayTimer.start(std::max(0, delayMs));
}
