#pragma once

#include "config/ConfigRecords.h"
#include "measure/MeasureContext.h"
#include "measure/Translation.h"
#include "server/TarnCommands.h"

#include <QStringList>

// An instrument as the gain rules see it: a real command queue, recorded log lines and notices.
class GainTestContext : public MeasureContext {
public:
    GainTestContext() { commands.ProtocolLevel = 8; }

    TTarnCommands& queue() override { return commands; }
    void executeQueue() override { ++pumpRuns; }
    void log(const QString& text, int) override { logLines << text; }
    void logDetail(const QString& text) override { detailLines << text; }
    void logError(const QString& text) override { errorLines << text; }
    void sendProgress(const QString&) override {}
    void sendStatusNotice(const QString& text) override { notices << text; }
    void sendEmissionOffNotice() override {}
    bool isVirtual() const override { return false; }
    bool isConnected() const override { return true; }
    int protocolLevel() const override { return commands.ProtocolLevel; }
    const TDebugSettings& debug() const override { return debugSettings; }
    const TInstrumentConfig& settings() const override { return config; }
    double now() const override { return 0; }
    QString resultFormat() const override { return QStringLiteral("%0.16e"); }

    // Queues the text and translates it, as the pump does when it reaches the front.
    TTarnCommand& translated(const QString& text) {
        TTarnCommand* command = commands.addInternal(text);
        translateCommand(commands, *command);
        return *command;
    }
    QStringList queuedTexts() const {
        QStringList texts;
        for (int i = 0; i < commands.count(); ++i) {
            const TTarnCommand* c = commands.commandAt(i);
            texts << (c->Kind == CommandKind::ReadingStep && c->SettleRead
                          ? QStringLiteral("<settle>")
                          : c->Text);
        }
        return texts;
    }

    TTarnCommands commands;
    TDebugSettings debugSettings;
    TInstrumentConfig config;
    QStringList logLines, detailLines, errorLines, notices;
    int pumpRuns = 0;
};
