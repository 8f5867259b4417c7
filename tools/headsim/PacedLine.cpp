#include "headsim/PacedLine.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qint64 kBitsPerByte = 10; // start bit, 8 data bits, stop bit
constexpr qint64 kNsPerSecond = 1'000'000'000;

// The index of the last byte of the first whole frame (DLE ETX, stuffed DLEs skipped), or -1.
qsizetype firstFrameEnd(const QByteArray& bytes) {
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != 0x10) continue;
        if (bytes[i + 1] == 0x03) return i + 1;
        ++i;
    }
    return -1;
}

} // namespace

qint64 LineDirection::runByteEnd(qint64 byteOfRun) const {
    return runStart + (byteOfRun + 1) * kBitsPerByte * kNsPerSecond / baud;
}

void LineDirection::push(const QByteArray& bytes, qint64 nowNs) {
    if (bytes.isEmpty()) return;
    if (pending.isEmpty()) {
        runStart = std::max(nowNs, freeAt);
        runTaken = 0;
    }
    pending += bytes;
    freeAt = runByteEnd(runTaken + pending.size() - 1);
}

qint64 LineDirection::passedAt(qsizetype index) const {
    return runByteEnd(runTaken + index);
}

QByteArray LineDirection::take(qint64 nowNs) {
    qsizetype count = 0;
    while (count < pending.size() && passedAt(count) <= nowNs)
        ++count;
    if (count > 0) lastTaken = passedAt(count - 1);
    const QByteArray passed = pending.left(count);
    pending.remove(0, count);
    runTaken += count;
    return passed;
}

PacedLine::PacedLine(int baud, Bytes arrived, Bytes leave, QObject* parent)
    : QObject(parent)
    , in(baud)
    , out(baud)
    , arrived(std::move(arrived))
    , leave(std::move(leave))
    , sliceBytes(std::max<qsizetype>(1, baud / kBitsPerByte / 200)) {
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0) return;
    // The kernel may otherwise let a timer fire up to 50 us late to batch wake-ups, and every
    // answer's last byte would reach the far end that much after it passed on the line.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    notifier = new QSocketNotifier(timerFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        quint64 expirations = 0;
        [[maybe_unused]] const auto got = ::read(timerFd, &expirations, sizeof expirations);
        run();
    });
}

PacedLine::~PacedLine() {
    delete notifier;
    if (timerFd >= 0) ::close(timerFd);
}

qint64 PacedLine::nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void PacedLine::receive(const QByteArray& bytes) {
    const qint64 now = nowNs();
    if (answerWrittenNs > 0 && in.pendingCount() == 0 && out.pendingCount() == 0)
        emit turnaround(now - std::exchange(answerWrittenNs, 0));
    in.push(bytes, now);
    run();
}

// A head answers within microseconds of a request's last byte: an answer given while that
// request is delivered starts from the byte's arrival on the line, not from when this process
// got round to it.
void PacedLine::send(const QByteArray& bytes) {
    out.push(bytes, arrivalNs > 0 ? arrivalNs : nowNs());
    run();
}

// Delivers what has passed in either direction. The callbacks may delete this line (a closed
// connection takes its session with it).
void PacedLine::run() {
    QPointer<PacedLine> self(this);
    const QByteArray sent = out.take(nowNs());
    if (!sent.isEmpty()) {
        leave(sent);
        if (!self) return;
        if (out.pendingCount() == 0) {
            answerWrittenNs = nowNs();
            emit answerLag(answerWrittenNs - out.lastTakenNs());
            if (!self) return;
        }
    }
    const qint64 now = nowNs();
    const QByteArray got = in.take(now);
    if (!got.isEmpty()) {
        arrivalNs = in.lastTakenNs();
        arrived(got);
        if (!self) return;
        arrivalNs = 0;
    }
    arm();
}

// The next moment something is due: the end of the first whole request waiting to arrive (or
// its last byte), and the end of the next slice of what the head writes.
qint64 PacedLine::nextWake() const {
    qint64 wake = 0;
    if (in.pendingCount() > 0) {
        const qsizetype end = firstFrameEnd(in.pendingBytes());
        wake = in.passedAt(end >= 0 ? end : in.pendingCount() - 1);
    }
    if (out.pendingCount() > 0) {
        const qint64 slice = out.passedAt(std::min(out.pendingCount(), sliceBytes) - 1);
        wake = wake == 0 ? slice : std::min(wake, slice);
    }
    return wake;
}

void PacedLine::arm() {
    const qint64 wake = nextWake();
    if (timerFd < 0) {
        // Without a timerfd the pace holds to the millisecond, never early.
        if (wake > 0) {
            const qint64 waitNs = std::max<qint64>(0, wake - nowNs());
            QTimer::singleShot(int((waitNs + 999'999) / 1'000'000), Qt::PreciseTimer, this,
                               &PacedLine::run);
        }
        return;
    }
    itimerspec when{};
    if (wake > 0) {
        when.it_value.tv_sec = wake / kNsPerSecond;
        when.it_value.tv_nsec = wake % kNsPerSecond;
    }
    // All zero disarms the timer; an absolute time already past fires at once.
    ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}
