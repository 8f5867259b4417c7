#pragma once

#include "commands/TurboGainDecimation.h"

#include <QString>

class TTarnCommands;

// What the service tools (scripts, benchmarks, the heater) use of their instrument: its queue and
// pump, its log, and the rule by which a client's line is refused. The instrument server
// implements it; the tools never reach the server itself.
class DiagnosticsHost {
public:
    virtual ~DiagnosticsHost() = default;

    virtual TTarnCommands& commandQueue() = 0;
    virtual void executeQueue() = 0;
    virtual void noteManualAction() = 0;
    virtual void log(const QString& text, int kind = 0) = 0;
    virtual void logError(const QString& text) = 0;
    // Why the instrument would refuse this line from a client; empty when it takes it.
    virtual QString lineRefusal(const QString& line) const = 0;
    // The head's turbo, gain and decimation as last set.
    virtual TTurboGainDecimation currentTgd() const = 0;
};
