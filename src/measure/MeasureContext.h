#pragma once

#include <QString>

class TTarnCommand;
class TTarnCommands;
struct TDebugSettings;
struct TInstrumentConfig;

// What the measurement rules may use of their instrument: its queue, log, notices, settings and
// clock. The pipeline provides it; the rules never reach into the instrument object themselves.
class MeasureContext {
public:
    virtual ~MeasureContext() = default;

    virtual TTarnCommands& queue() = 0;
    virtual void executeQueue() = 0;
    virtual void log(const QString& text, int kind = 0) = 0;
    virtual void logDetail(const QString& text) = 0;
    virtual void logError(const QString& text) = 0;
    virtual void sendProgress(const QString& text) = 0;
    virtual void sendStatusNotice(const QString& text) = 0;
    virtual void sendEmissionOffNotice() = 0;

    virtual bool isVirtual() const = 0;
    virtual bool isConnected() const = 0;
    virtual int protocolLevel() const = 0;
    virtual const TDebugSettings& debug() const = 0;
    virtual const TInstrumentConfig& settings() const = 0;
    virtual double now() const = 0; // days, from the instrument's clock
    virtual QString resultFormat() const = 0;
};

// What a measurement rule did with a command before it is sent.
enum class RuleResult {
    NotMine,  // the rule does not handle this command
    Continue, // handled what it needed; the command goes on (to the head or to completion)
    Handled,  // the command was completed or the pump restarted; the pipeline stops here
};
