#pragma once

#include <QString>

// A fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) writes a bug report with the call
// stack to a file before the process dies with the signal's default action. The handler may only
// make async-signal-safe calls, so everything it writes besides the stack is prepared here.
namespace FatalSignalReport {

void install(const QString& reportFile, const QString& header);
// Replaces the prepared header (from the event loop; the handler sees the old or the new one).
void setHeader(const QString& header);

} // namespace FatalSignalReport
