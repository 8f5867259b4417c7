/*
 * Clock::current() returns the installed clock, or the system clock when none is installed; a
 * manual clock moves only when advanced.
 */
#include "app/Clock.h"

#include "formats/DateTimeFormat.h"

#include <QDateTime>

namespace {
const SystemClock systemClock;
const Clock* installed = nullptr;
} // namespace

const Clock& Clock::current() { return installed ? *installed : systemClock; }

void Clock::install(const Clock* clock) { installed = clock; }

double SystemClock::now() const { return toDays(QDateTime::currentDateTime()); }

ManualClock::ManualClock(double start) : time(start) {}

// 86400 seconds make one day, so advancing 3600 seconds adds 1/24.
void ManualClock::advanceSeconds(double seconds) { time += seconds / 86400.0; }
