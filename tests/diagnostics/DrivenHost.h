#pragma once

#include "commands/TarnCommands.h"
#include "diagnostics/DiagnosticsHost.h"

#include <QStringList>

// The instrument as the service tools see it: a real queue that the test works by hand, and the
// log lines written.
class DrivenHost : public DiagnosticsHost {
public:
    TTarnCommands queue;
    QStringList logLines;
    QStringList errors;
    TTarnCommands& commandQueue() override { return queue; }
    void executeQueue() override {}
    void noteManualAction() override {}
    void log(const QString& text, int) override { logLines << text; }
    void logError(const QString& text) override { errors << text; }
    QString lineRefusal(const QString&) const override { return {}; }
    TTurboGainDecimation currentTgd() const override { return {}; }

    QStringList queued() const {
        QStringList texts;
        for (int i = 0; i < queue.count(); ++i)
            texts << queue.commandAt(i)->Text;
        return texts;
    }
};
