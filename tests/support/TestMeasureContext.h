#pragma once

#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "config/ConfigRecords.h"
#include "measure/MeasureContext.h"

#include <QStringList>

// An instrument as the measurement rules see it: a real command queue, its settings, a clock the
// test sets, and every log line and notice recorded. The pump is not run; tests count its calls.
class TestMeasureContext : public MeasureContext {
public:
    TestMeasureContext() { commands.ProtocolLevel = 9; }

    TTarnCommands& queue() override { return commands; }
    void executeQueue() override { ++pumpRuns; }
    void log(const QString& text, int) override { logLines << text; }
    void logDetail(const QString& text) override {
        logLines << text;
        detailLines << text;
    }
    void logError(const QString& text) override {
        logLines << text;
        errorLines << text;
    }
    void sendProgress(const QString&) override {}
    void sendStatusNotice(const QString& text) override { notices << text; }
    void sendEmissionOffNotice() override {}
    bool isVirtual() const override { return virtualHead; }
    bool isConnected() const override { return true; }
    int protocolLevel() const override { return commands.ProtocolLevel; }
    const TDebugSettings& debug() const override { return debugSettings; }
    const TInstrumentConfig& settings() const override { return config; }
    double now() const override { return clock; }
    QString resultFormat() const override { return QStringLiteral("%0.16e"); }

    // The front command, translated as the pump does (translation may put helpers in front).
    TTarnCommand* translatedFront() {
        for (int guard = 0; guard < 100; ++guard) {
            TTarnCommand* command = commands.current();
            if (!command || command->Translated) return command;
            translateCommand(commands, *command);
        }
        return nullptr;
    }

    TTarnCommands commands;
    TDebugSettings debugSettings;
    TInstrumentConfig config;
    double clock = 46000;
    bool virtualHead = false;
    QStringList logLines, detailLines, errorLines, notices;
    int pumpRuns = 0;
};
