/*
 * Reads TARN_TEST_FAULT once and, for a known value, arms a one-shot timer that 200 ms later
 * throws a TarnError, raises SIGSEGV or aborts; any other value arms nothing.
 */
#include "app/TestFault.h"

#include "base/TarnError.h"

#include <QTimer>
#include <csignal>
#include <cstdlib>

namespace {
constexpr int delayMs = 200;
}

void armTestFault() {
    const QByteArray fault = qgetenv("TARN_TEST_FAULT");
    if (fault == "exception") {
        QTimer::singleShot(delayMs, [] {
            throw TarnError(QStringLiteral("Test fault: an error no handler took"));
        });
    } else if (fault == "segv") {
        QTimer::singleShot(delayMs, [] { std::raise(SIGSEGV); });
    } else if (fault == "abort") {
        QTimer::singleShot(delayMs, [] { std::abort(); });
    }
}
