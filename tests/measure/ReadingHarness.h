#pragma once

#include "support/TestMeasureContext.h"

// A small pump that runs the reading rules against a scripted head: it translates the queue's
// front command, applies the rules, answers head requests and finishes commands as the
// instrument's pump does, without sockets or timers.
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "config/ConfigRecords.h"
#include "formats/DateTimeFormat.h"
#include "measure/MeasureContext.h"
#include "measure/ReadingRules.h"

#include <QHash>
#include <QStringList>
#include <cmath>
#include <deque>
#include <gtest/gtest.h>

class TestInstrument : public ReadingInstrument {
public:
    double currentMass() const override { return mass; }
    double massSetTime() const override { return massTime; }
    double lastMassStep() const override { return massStep; }
    int gainIndex() const override { return gain; }
    int dspGain() const override { return dsp; }
    int bandwidth() const override { return rate; }
    void floorTypeChosen(int comboIndex) override { chosenCombo = comboIndex; }
    bool serviceMode() const override { return service; }

    double mass = 0;
    double massTime = 0;
    double massStep = 0;
    int gain = 1;
    int dsp = 3;
    int rate = 2;
    int chosenCombo = -1;
    bool service = false;
};

using TestContext = TestMeasureContext;

class ReadingHarness {
public:
    ReadingHarness() { rules.watchStops(context.commands); }

    // Queues the line, runs the queue empty and gives the line's reply.
    QString run(const QString& text) {
        const quint64 id = context.commands.addInternal(text)->id();
        pump();
        return replies.value(id);
    }
    // Reads the ADC as an electrometer from now on, without the first-session input switch.
    void electrometerInput() { rules.readings().adcInput = AdcInput::Electrometer; }
    // Head sends the requests it receives; the ADC reads are counted, not listed.
    void clearRecord() {
        adcReads = 0;
        headRequests.clear();
    }

    TestContext context;
    TNoiseFloors floors;
    TestInstrument instrument;
    TReadingRules rules{floors, instrument};
    std::deque<quint32> adcValues; // raw values the head answers, in turn; then adcDefault
    quint32 adcDefault = 0x400000;
    QByteArray adcAnswerOverride;   // when set, every ADC answer is these bytes
    double millisecondsPerRead = 0; // the head's time for one ADC read
    int adcReads = 0;
    QStringList headRequests; // texts of the other head requests, in order
    QHash<quint64, QString> replies;

private:
    void pump() {
        for (int guard = 0; guard < 20000; ++guard) {
            TTarnCommand* command = context.translatedFront();
            if (!command) return;
            if (failed(*command)) {
                finish(*command, '!' + command->Answer, true);
                continue;
            }
            ++command->Executions;
            if (rules.preExecute(*command, context) == RuleResult::Handled) continue;
            QString answer;
            if (command->State != CommandState::Done && command->Opcode >= 0)
                answerFromHead(*command);
            if (command->OkReply) answer = QStringLiteral("OK");
            rules.complete(*command, answer, context);
            if (!command->ErrorText.isEmpty()) answer = '!' + command->ErrorText;
            noteHeadState(*command);
            finish(*command, answer, false);
        }
        ADD_FAILURE() << "the queue did not run empty";
    }
    static bool failed(const TTarnCommand& command) {
        return command.State == CommandState::Error ||
               (command.State == CommandState::Failed && command.Attempts > command.Retries);
    }
    void answerFromHead(TTarnCommand& command) {
        command.State = CommandState::Sent;
        command.AnswerBytes.clear();
        if (command.Opcode != HeadOp::ReadADC) {
            headRequests << command.Text;
            return;
        }
        ++adcReads;
        context.clock += millisecondsPerRead * kSecondInDays / 1000;
        if (!adcAnswerOverride.isNull()) {
            command.AnswerBytes = adcAnswerOverride;
            return;
        }
        quint32 value = adcDefault;
        if (!adcValues.empty()) {
            value = adcValues.front();
            adcValues.pop_front();
        }
        command.AnswerBytes.append(char(value >> 16)).append(char(value >> 8)).append(char(value));
    }
    // What the other parts of the instrument do with these completions.
    void noteHeadState(const TTarnCommand& command) {
        if (command.Kind == CommandKind::SetMass) {
            instrument.massStep = std::abs(command.Mass - instrument.mass);
            instrument.mass = command.Mass;
            instrument.massTime = context.clock;
        } else if (command.Kind == HeadOp::SetGain) {
            instrument.gain = command.GainIndex;
            rules.gainChanged();
        }
    }
    void finish(TTarnCommand& command, const QString& answer, bool failure) {
        replies.insert(command.id(), answer);
        if (!failure && --command.RepeatCount > 0) {
            command.Attempts = 1;
            return;
        }
        if (TTarnCommand* parent = command.Parent.get(); failure && parent) {
            parent->State = CommandState::Failed;
            parent->Attempts = parent->Retries + 1;
        }
        context.commands.deleteAt(context.commands.indexOf(&command));
    }
};
