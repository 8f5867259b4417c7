#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

class QSocketNotifier;

// One direction of an N-baud 8N1 line (10 bits a byte): bytes handed to it pass one after the
// other at the line's rate; the first byte of a batch starts when the line is free.
class LineDirection {
public:
    explicit LineDirection(int baud)
        : baud(baud) {}

    void push(const QByteArray& bytes, qint64 nowNs);
    // The bytes whose last bit has passed by nowNs.
    QByteArray take(qint64 nowNs);
    qsizetype pendingCount() const { return pending.size(); }
    const QByteArray& pendingBytes() const { return pending; }
    // When pending byte `index` (0 is the oldest) will have passed.
    qint64 passedAt(qsizetype index) const;
    // When the last byte taken had passed.
    qint64 lastTakenNs() const { return lastTaken; }

private:
    qint64 runByteEnd(qint64 byteOfRun) const;

    int baud;
    QByteArray pending;
    qint64 runStart = 0; // a run: bytes that follow each other without a gap
    qint64 runTaken = 0; // bytes of the run already taken
    qint64 freeAt = 0;   // when the last byte handed over will have passed
    qint64 lastTaken = 0;
};

// A software head's end of a serial line: requests reach the head only once their bytes would
// have arrived, and what the head writes leaves at the line's rate. The clock is a timerfd, so
// the pace holds to the microsecond rather than to the millisecond of a QTimer.
class PacedLine : public QObject {
    Q_OBJECT
public:
    using Bytes = std::function<void(const QByteArray&)>;

    PacedLine(int baud, Bytes arrived, Bytes leave, QObject* parent = nullptr);
    ~PacedLine() override;

    void receive(const QByteArray& bytes); // from the far end, as fast as it wrote them
    void send(const QByteArray& bytes);    // from the head

    static qint64 nowNs();

signals:
    // The far end's turnaround: from the moment the head's last answer byte was written to the
    // moment the next request began to arrive.
    void turnaround(qint64 nanoseconds);
    // What the head wrote was all out this long after its last byte had passed on the line:
    // this process's own lag, which a real line does not have.
    void answerLag(qint64 nanoseconds);

private:
    void run();
    void arm();
    qint64 nextWake() const;

    LineDirection in;
    LineDirection out;
    Bytes arrived;
    Bytes leave;
    qsizetype sliceBytes;       // what leaves in one write, about 5 ms of the line
    qint64 arrivalNs = 0;       // while a request is delivered: when its last byte arrived
    qint64 answerWrittenNs = 0; // when what the head wrote was last all out; 0: nothing since
    int timerFd = -1;
    QSocketNotifier* notifier = nullptr;
};
