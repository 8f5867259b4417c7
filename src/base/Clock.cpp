#include "base/Clock.h"

#include <QDateTime>
#include <optional>

namespace {
const SystemClock systemClock;
const Clock* installed = nullptr;
} // namespace

const Clock& Clock::current() {
    return installed ? *installed : systemClock;
}

void Clock::install(const Clock* clock) {
    installed = clock;
}

// The local offset is looked up once a minute: asking the C library for local time on every call
// costs it a look at the time-zone file, and the server asks several times per command.
double SystemClock::now() const {
    static qint64 offsetMs = 0;
    static std::optional<qint64> checkedAtMs;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (!checkedAtMs || nowMs - *checkedAtMs > 60000 || nowMs < *checkedAtMs) {
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(nowMs).offsetFromUtc()) * 1000;
        checkedAtMs = nowMs;
    }
    constexpr double unixEpochInDays = 25569.0; // 1970-01-01 counted from 1899-12-30
    return double(nowMs + offsetMs) / 86400000.0 + unixEpochInDays;
}

ManualClock::ManualClock(double start)
    : time(start) {}

void ManualClock::advanceSeconds(double seconds) {
    time += seconds / 86400.0;
}
