#include "gui/Countdown.h"

#include "base/Clock.h"

#include <cmath>

namespace {
constexpr double secondsPerDay = 86400.0;
// Often enough that the number shown moves within a tenth of a second of the clock.
constexpr int pollMs = 100;
} // namespace

Countdown::Countdown(int seconds, QObject* parent)
    : QObject(parent)
    , deadline(Clock::current().now() + seconds / secondsPerDay)
    , shown(seconds) {
    poll.setInterval(pollMs);
    connect(&poll, &QTimer::timeout, this, &Countdown::check);
    poll.start();
}

int Countdown::secondsLeft() const {
    const double left = (deadline - Clock::current().now()) * secondsPerDay;
    // A hair of rounding must not show the number that just went by once more.
    return std::max(0, int(std::ceil(left - 1e-6)));
}

void Countdown::check() {
    const int left = secondsLeft();
    if (left != shown) {
        shown = left;
        emit secondsLeftChanged(left);
    }
    if (left == 0) {
        poll.stop();
        emit expired();
    }
}
