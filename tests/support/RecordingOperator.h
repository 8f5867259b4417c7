#pragma once

#include "base/Operator.h"

#include <QStringList>

// Stands in for the person at the console: records what was asked and answers as told.
class RecordingOperator : public Operator {
public:
    RecordingOperator() { Operator::install(this); }
    ~RecordingOperator() override { Operator::install(nullptr); }

    Answer ask(const QString& text, Buttons, int, const LogSink&) override {
        questions << text;
        return answer;
    }
    void showMessage(const QString& text, const LogSink&) override { messages << text; }
    QString chooseFile(const QString&, const QString&, bool) override { return chosenFile; }

    Answer answer = Answer::Cancel;
    QString chosenFile;
    QStringList questions;
    QStringList messages;
};
