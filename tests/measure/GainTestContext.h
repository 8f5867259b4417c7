#pragma once

#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "config/ConfigRecords.h"
#include "measure/MeasureContext.h"
#include "support/TestMeasureContext.h"

#include <QStringList>

// An instrument as the gain rules see it: a real command queue, recorded log lines and notices.
class GainTestContext : public TestMeasureContext {
public:
    GainTestContext() {
        commands.ProtocolLevel = 8;
        clock = 0;
    }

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
};
