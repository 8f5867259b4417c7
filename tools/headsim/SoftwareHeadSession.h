#pragma once

#include "link/Framing.h"

#include <QByteArray>
#include <QObject>
#include <functional>

class PacedLine;
class SoftwareHead;
class SoftwareHeadFaults;

// One byte stream to a software head: cuts request frames out of what arrives, lets the head
// answer and the faults shape the answer, and writes the result back through the writer.
// The head and the faults may be shared by several sessions.
class SoftwareHeadSession : public QObject {
    Q_OBJECT
public:
    using Writer = std::function<void(const QByteArray&)>;
    static constexpr int ResetAnnounceDelayMs = 200;

    SoftwareHeadSession(SoftwareHead& head, SoftwareHeadFaults& faults, Writer writer,
                        QObject* parent = nullptr);

    void receive(const QByteArray& bytes);
    // From now on the session keeps to an N-baud 8N1 line: a request is taken once its bytes
    // would have arrived and what the head writes leaves at the line's rate; 0 ends the pace.
    void setBaud(int baud);
    // The line while a baud rate is set, else null.
    PacedLine* pacedLine() const { return line; }
    // While this says no, frames are read and left unanswered, like a head without power.
    void setPowered(std::function<bool()> isPowered) { powered = std::move(isPowered); }
    // Writes the text a head sends when it has restarted.
    void announceReset();
    // Writes bytes that belong to no frame.
    void sendNoise();

signals:
    // A request frame with a good checksum was taken; reply is empty when nothing was sent.
    void requestHandled(const QByteArray& request, const QByteArray& reply);

private:
    void handleBody(const QByteArray& body);
    void deliver(const QByteArray& wire, bool resetFollows);
    void take(const QByteArray& bytes);
    void write(const QByteArray& bytes);

    SoftwareHead& head;
    SoftwareHeadFaults& faults;
    Writer writer;
    std::function<bool()> powered;
    FrameReader reader;
    PacedLine* line = nullptr;
};
