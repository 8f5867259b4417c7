#pragma once

#include "commands/TarnCommand.h"
#include "config/AdvancedList.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

// A READ or SET name with the syntax text shown to users and offered by the script editor.
struct CommandName {
    QString name;
    QString syntax;
};

// The words of the command language.
namespace CommandVocabulary {
const QStringList& verbs(); // READ SET WRITE ASCAN STOP CLEAR RESET DISCONNECT PROMPT LOG
const std::vector<CommandName>& readNames(); // in table order
const std::vector<CommandName>& setNames();  // in table order, "UNUSED" slots included
bool isReadName(const QString& name);
bool isSetName(const QString& name); // "UNUSED" is not
// The script editor's menu entries: the names without "UNUSED" and without names holding "FORCE".
std::vector<CommandName> menuEntries(const std::vector<CommandName>& names);
} // namespace CommandVocabulary

// The scan of one instrument, driven by ASCAN and its scan step.
struct ScanState {
    double StartTime = 0;
    double StartMass = 0;
    double EndMass = 0;
    double Step = 0;
    int PointsPerBlock = 0;
    qint64 Remaining = 0;
    double CurrentMass = 0;
    bool FirstMassSet = false;
    bool Finished = false;
    bool Abort = false;
    QString Output;
    int PointsInBlock = 0;
    bool Trend = false;
};

// The command queue of one instrument. It owns its commands; the first one is the current one.
class TTarnCommands : public TAdvancedList {
    Q_OBJECT
public:
    explicit TTarnCommands(QObject* parent = nullptr);

    TTarnCommand* commandAt(int index) const { return static_cast<TTarnCommand*>(itemAt(index)); }
    TTarnCommand* current() const;

    // A client line; returns nullptr for a line holding several commands (character 28).
    TTarnCommand* add(const QString& text, int replyTag, QObject* client);
    TTarnCommand* addInternal(const QString& text);
    // "Before" a command that is not queued means the front, "after" one means the end.
    TTarnCommand* insertBefore(const QString& text, const TTarnCommand* command);
    void insertListBefore(const QStringList& texts, const TTarnCommand* command);
    TTarnCommand* insertKindBefore(int kind, const TTarnCommand* command);
    TTarnCommand* insertStepBefore(int kind, const TTarnCommand* command);
    TTarnCommand* insertKindAfter(int kind, const TTarnCommand* command);
    TTarnCommand* insertAfter(const QString& text, const TTarnCommand* command);
    // Puts the texts at the front in their order with progress i*100/n and the caption.
    void prependList(const QStringList& texts, const QString& caption);

    int defaultRetries() const { return retries; }
    void setDefaultRetries(int n);

    // Raises setCommand with the clock's time for a name of the SET table or one of the server's
    // own entries ("calc_RF", "prop_dac_mode"); other names are dropped.
    void notifySet(const QString& name, const QString& parameters);
    // The abort a STOP makes: scan aborted, readings complete, commands ahead of it dropped.
    void abortForStop(const TTarnCommand* stop);

    QString columnText(int index, int column) const override;

    int ProtocolLevel = 0;
    bool DegasEnabled = false;
    bool AutorangeAllowed = false;
    ScanState Scan;

signals:
    void setCommand(const QString& name, const QString& parameters, double time);
    // A STOP arrived: the readings buffer is to take its readings as complete.
    void stopRequested();

private:
    std::vector<std::unique_ptr<TTarnCommand>> create(const QString& text, int replyTag,
                                                      QObject* client) const;
    std::unique_ptr<TTarnCommand> createKind(int kind) const;
    TTarnCommand* place(std::vector<std::unique_ptr<TTarnCommand>> commands, int index);
    void bindToCommand(std::vector<std::unique_ptr<TTarnCommand>>& steps,
                       const TTarnCommand* command) const;
    int indexBefore(const TTarnCommand* command) const;
    int indexAfter(const TTarnCommand* command) const;
    void translateStopAtArrival(TTarnCommand& stop);

    int retries = 3;
};
