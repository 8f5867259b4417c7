#pragma once

#include <QString>

class TTarnCommand;
class TTarnCommands;

// What the file transfers use of their instrument: its queue and pump, its log, and whether a
// command's answer goes to a client. The pipeline provides it.
class FileSystemContext {
public:
    virtual ~FileSystemContext() = default;

    virtual TTarnCommands& queue() = 0;
    virtual void executeQueue() = 0;
    virtual void log(const QString& text, int kind = 0) = 0;
    virtual void logError(const QString& text) = 0;
    virtual bool repliesToClient(const TTarnCommand& command) const = 0;
};
