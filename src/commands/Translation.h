#pragma once

#include <QString>
#include <functional>

class TTarnCommand;
class TTarnCommands;

// What the translation needs to know of the instrument beyond its queue (protocol level, degas
// and autorange flags and the scan state live on the queue).
struct TranslationContext {
    bool fatLoaded = false;
    // Whether the loaded file-system model holds a file of that name.
    std::function<bool(const QString&)> fileOnHead;
};

// Translates a command that reached the front of its queue: kind, operation code, data bytes,
// payload, time-out, retries, post-delay, the "OK" reply mark and the helper commands it inserts
// before or after itself. An error of a parameter leaves the command in the error state with
// its error reply. A command already translated is left alone.
void translateCommand(TTarnCommands& queue, TTarnCommand& command,
                      const TranslationContext& context = {});
