/*
 * Carries one byte stream to and from a software head. Incoming bytes reach take() directly or,
 * with a baud rate set, after the PacedLine has held them for their line time. The FrameReader
 * cuts frames out, requestPayload checks each body's checksum, the head answers and the faults
 * shape the answer. All output, including the reset text and noise, leaves through write(), so it
 * is paced like the replies.
 */
#include "headsim/SoftwareHeadSession.h"

#include "headsim/PacedLine.h"
#include "headsim/SoftwareHead.h"
#include "headsim/SoftwareHeadFaults.h"
#include "link/Crc16.h"

#include <QTimer>

namespace {

// The payload of a frame body, or nothing when the checksum does not match: a head cannot
// trust the operation code of a damaged request, so it stays silent and the sender retries.
std::optional<QByteArray> requestPayload(const QByteArray& body) {
    const QByteArray bytes = Framing::unstuff(body);
    if (bytes.size() < 2) return std::nullopt;
    // The last two bytes are the CRC, low byte first. An unstuffed body of 5 bytes gives a 3-byte
    // payload, checked against byte 3 plus byte 4 shifted left by 8.
    const QByteArray payload = bytes.chopped(2);
    const quint16 received =
        quint16(quint8(bytes[bytes.size() - 2]) | quint8(bytes[bytes.size() - 1]) << 8);
    if (Crc16::checksum(payload) != received) return std::nullopt;
    return payload;
}

} // namespace

SoftwareHeadSession::SoftwareHeadSession(SoftwareHead& head, SoftwareHeadFaults& faults,
                                         Writer writer, QObject* parent)
    : QObject(parent)
    , head(head)
    , faults(faults)
    , writer(std::move(writer)) {}

void SoftwareHeadSession::setBaud(int baud) {
    // The old line is removed first, so a rate of 0 or less leaves the session unpaced.
    delete line;
    line = nullptr;
    if (baud <= 0) return;
    line = new PacedLine(
        baud, [this](const QByteArray& bytes) { take(bytes); },
        [this](const QByteArray& bytes) { writer(bytes); }, this);
}

void SoftwareHeadSession::receive(const QByteArray& bytes) {
    if (line)
        line->receive(bytes);
    else
        take(bytes);
}

void SoftwareHeadSession::write(const QByteArray& bytes) {
    if (line)
        line->send(bytes);
    else
        writer(bytes);
}

void SoftwareHeadSession::take(const QByteArray& bytes) {
    for (const FrameReader::Event& event : reader.feed(bytes))
        if (event.kind == FrameReader::Kind::Frame) handleBody(event.body);
}

void SoftwareHeadSession::handleBody(const QByteArray& body) {
    const std::optional<QByteArray> request = requestPayload(body);
    if (!request) return;
    if (powered && !powered()) {
        emit requestHandled(*request, {});
        return;
    }
    const QByteArray reply = head.answer(*request);
    // The reset request is taken whatever happens to the answer, so a reply that is dropped or
    // empty still lets the reset text follow.
    const bool resetFollows = head.takeResetRequest();
    // An empty answer skips shape(), so it uses up no fault counter.
    const std::optional<QByteArray> wire = reply.isEmpty() ? std::nullopt : faults.shape(reply);
    // Reports the reply as the head made it, before any NAK, 0xFE or checksum fault replaced or
    // framed it.
    emit requestHandled(*request, wire ? reply : QByteArray());
    deliver(wire.value_or(QByteArray()), resetFollows);
}

void SoftwareHeadSession::deliver(const QByteArray& wire, bool resetFollows) {
    // Read at each reply, so a delay change applies from the next answer on.
    const int delay = faults.delayMs();
    auto send = [this, wire, resetFollows] {
        if (!wire.isEmpty()) write(wire);
        if (resetFollows)
            QTimer::singleShot(ResetAnnounceDelayMs, this, [this] { announceReset(); });
    };
    if (delay > 0)
        QTimer::singleShot(delay, this, send);
    else
        send();
}

void SoftwareHeadSession::announceReset() {
    write(SoftwareHeadFaults::ResetAnnouncement);
}

void SoftwareHeadSession::sendNoise() {
    write(SoftwareHeadFaults::Noise);
}
