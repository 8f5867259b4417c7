/*
 * Holds the command vocabulary clients may use and the queue of pending commands. create splits a
 * line into one command per separator piece, and place hands those commands to the list, which
 * owns them from then on; index 0 is the running command. add appends client lines and handles
 * STOP on arrival. The insert methods put helper steps before or after a given command, and bind
 * them to it as children once it has run. notifySet filters SET notices for the grid, and
 * abortForStop drops the commands queued ahead of a STOP.
 */
#include "commands/TarnCommands.h"

#include "base/Clock.h"

#include <algorithm>

namespace CommandVocabulary {

const QStringList& verbs() {
    static const QStringList list{"READ",  "SET",   "WRITE",      "ASCAN",  "STOP",
                                  "CLEAR", "RESET", "DISCONNECT", "PROMPT", "LOG"};
    return list;
}

// Both spellings "EMISSION" and "EMMISSION" are listed, so either one is a valid READ name. The
// second string is hint text for the parameters.
const std::vector<CommandName>& readNames() {
    static const std::vector<CommandName> names{
        {"SOFTVER", ""},
        {"ID", ""},
        {"TEMP", ""},
        {"ELECTROMETER", "[mass, autocenter]"},
        {"FLOORS", ""},
        {"FILAMENT", ""},
        {"EMISSION", ""},
        {"EMMISSION", ""},
        {"INTERLOCK", ""},
        {"DATE", ""},
        {"TIME", ""},
        {"DACS", "[mass]"},
        {"ELECTROMETER_VOLTAGE", ""},
        {"ELECTROMETER_RAW", ""},
        {"FILE", "[file_name]"},
        {"DIR", ""},
        {"FILAMENT_TEST", "0"},
        {"REGISTER", "0"},
        {"ADC_INPUT", ""},
        {"FIL_MONITOR", ""},
        {"SECTOR_HEADER", ""},
        {"FAT", ""},
        {"DEGAS", ""},
        {"DETAILED_DIR", ""},
        {"ADC_SET_DACS", "DC DC 0 RF"},
        {"ADC_SET_MASS", "[mass]"},
        {"3REGISTERS", "base_address"},
        {"RF_ID", ""},
        {"RF_TEMP", ""},
        {"RF_SOFTVER", ""},
        {"PING", ""},
        {"RF_TEST", ""},
        {"STREAMS_PUMPS", ""},
        {"TP", "x1 y1 x2 y2"},
    };
    return names;
}

// Several entries are "UNUSED" placeholders; isSetName and menuEntries skip them.
const std::vector<CommandName>& setNames() {
    static const std::vector<CommandName> names{
        {"FOCUS", ""},
        {"SOURCE_VOLTAGE", ""},
        {"EENERGY", ""},
        {"SOURCE_CURRENT", ""},
        {"HT", "ON"},
        {"MASS", "32"},
        {"AMP_GAIN", "100M"},
        {"AMP_BANDWIDTH", "2"},
        {"MASS_MULT", "1"},
        {"MASS_OFFSET", "0"},
        {"FORCE_CONTROL_SHUTDOWN", ""},
        {"AUTORANGE", ""},
        {"RF_FREQ", "2.1288"},
        {"UNUSED", ""},
        {"UNUSED", ""},
        {"EMISSION", "1"},
        {"EMMISSION", "1"},
        {"UNUSED", ""},
        {"SETTLING_TIME", "100 0.5"},
        {"UNITS", "pressure"},
        {"STREAM", "0 0"},
        {"PUMPS", "0"},
        {"VACUUM_PUMP", "0"},
        {"ECU_RESOLUTION", "(MassMult MassOffset LowMassMult LowMassOffset LowMassChangeover "
                           "DCMult DCOffset PoleBias"},
        {"UNUSED", ""},
        {"SEM_VOLTAGE", "800"},
        {"AVERAGING", "5"},
        {"FLOORS_TYPE", "MAX|MIN|AVG|NONE"},
        {"UNUSED", ""},
        {"UNUSED", ""},
        {"OUTPUT", "(channel, value)"},
        {"DATETIME", "2008 12 31 23 59 59"},
        {"GAIN_ALIGNMENT", "(mult offset mult2 offset2...)"},
        {"PRECISION", "4"},
        {"DACMODE", "INSTRUMENT|SERVER|TABLE|NONE"},
        {"PRESSURE_ALIGNMENT", "(floor, multiplier, maximum)"},
        {"DACS", "RF DC"},
        {"DAC_ALIGNMENT", "DAC_ALIGNMENT"},
        {"ADC_INPUT", "0"},
        {"RF_GAIN", "HIGH"},
        {"REGISTER", "register value"},
        {"FILE", "file_name contents"},
        {"CLIENT_TYPE", ""},
        {"DC_ALIGNMENT", "1 0 1 0"},
        {"SECTOR", ""},
        {"SECTOR_SEGMENT", ""},
        {"DEGAS", "0|1"},
        {"SCRIPT_START", ""},
        {"SCRIPT_END", ""},
        {"REGISTERS", "address=value [address2=value2]"},
        {"3REGISTERS", "base_address value1 value2 value3"},
        {"RF_ONLY", "0|1"},
        {"DAC", "address value[%]"},
        {"TEMP_AUTO_SETTLING", ""},
        {"RF_TEMP", "35"},
        {"TGD", "2 8 2000"},
        {"CUSTOM", "id"},
        {"GAIN_DSP_ALIGNMENT", ""},
        {"STREAMS_PUMPS", "1 1 0"},
        {"SERIAL_BUS_SPEED", "0"},
        {"USER_DAC", "channel {0,1,2} value"},
    };
    return names;
}

namespace {
// A linear scan with exact, case-sensitive comparison, so names have to arrive in upper case, as
// cut makes them.
bool holds(const std::vector<CommandName>& names, const QString& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const CommandName& entry) { return entry.name == name; });
}
} // namespace

bool isReadName(const QString& name) {
    return holds(readNames(), name);
}

// "UNUSED" is in the table but never counts as a SET name.
bool isSetName(const QString& name) {
    return name != "UNUSED" && holds(setNames(), name);
}

// Keeps the table's order and drops the placeholders and any name containing "FORCE", so
// FORCE_CONTROL_SHUTDOWN never reaches a menu.
std::vector<CommandName> menuEntries(const std::vector<CommandName>& names) {
    std::vector<CommandName> entries;
    std::copy_if(names.begin(), names.end(), std::back_inserter(entries),
                 [](const CommandName& entry) {
                     return entry.name != "UNUSED" && !entry.name.contains("FORCE");
                 });
    return entries;
}

} // namespace CommandVocabulary

namespace {

constexpr QChar groupSeparator(28);

// Returns a view into the same text, so trimming a piece copies nothing until toString.
QStringView leadingTrimmed(QStringView text) {
    qsizetype first = 0;
    while (first < text.size() && text[first].isSpace())
        ++first;
    return text.sliced(first);
}

// Group ids start at 1, so GroupId 0 means the command belongs to no group.
quint64 nextGroupId() {
    static quint64 counter = 0;
    return ++counter;
}

} // namespace

TTarnCommands::TTarnCommands(QObject* parent)
    : TAdvancedList(true, parent) {
    setFieldTitles(QStringLiteral("Command"));
}

// Null when the queue is empty.
TTarnCommand* TTarnCommands::current() const {
    return count() > 0 ? commandAt(0) : nullptr;
}

// A new command starts with empty text and takes the queue's current default retries and autorange
// flag.
std::unique_ptr<TTarnCommand> TTarnCommands::createKind(int kind) const {
    auto command = std::make_unique<TTarnCommand>(QString(), kind);
    command->Retries = retries;
    command->AutorangeAllowed = AutorangeAllowed;
    return command;
}

// A line holding character 28 becomes one command per piece; only the last piece carries the
// client, so the line gets one reply.
std::vector<std::unique_ptr<TTarnCommand>> TTarnCommands::create(const QString& text, int replyTag,
                                                                 QObject* client) const {
    // Pieces after the first lose their leading blanks, the last one its trailing blanks too.
    // Cut in one pass: copying the rest of the line for every piece grows with the square of
    // the line's length.
    QStringList pieces;
    qsizetype start = 0;
    // Example: "A", separator, " B ", separator, " C " gives "A", "B " and "C". The first piece is
    // never trimmed, and a line without a separator is kept unchanged.
    for (qsizetype cut = text.indexOf(groupSeparator); cut >= 0;
         cut = text.indexOf(groupSeparator, start)) {
        const QStringView piece = QStringView(text).sliced(start, cut - start);
        pieces.append((start == 0 ? piece : leadingTrimmed(piece)).toString());
        start = cut + 1;
    }
    pieces.append(start == 0 ? text : QStringView(text).sliced(start).trimmed().toString());
    const bool group = pieces.size() > 1;
    const quint64 groupId = group ? nextGroupId() : 0;

    std::vector<std::unique_ptr<TTarnCommand>> commands;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        auto command = createKind(CommandKind::Unknown);
        const bool last = i == pieces.size() - 1;
        command->Text = pieces[i];
        command->ReplyTag = replyTag;
        // Every piece shares the reply tag, but only the last one gets the client and GroupLast;
        // the earlier ones are GroupMember, and all of them share groupId.
        command->Client = last ? client : nullptr;
        command->GroupMember = group && !last;
        command->GroupLast = group && last;
        command->GroupId = groupId;
        commands.push_back(std::move(command));
    }
    return commands;
}

// Each command's Queue is set and ownership passes to the list. Indices run consecutively, so the
// commands keep their order. A group returns null, since no single command stands for it.
TTarnCommand* TTarnCommands::place(std::vector<std::unique_ptr<TTarnCommand>> commands, int index) {
    TTarnCommand* placed = nullptr;
    for (auto& command : commands) {
        command->Queue = this;
        placed = command.get();
        insert(index++, command.release());
    }
    return commands.size() == 1 ? placed : nullptr;
}

// A command not in the queue gives 0, so the insert lands at the front.
int TTarnCommands::indexBefore(const TTarnCommand* command) const {
    return std::max(0, indexOf(command));
}

// A command not in the queue gives count(), so the insert lands at the end.
int TTarnCommands::indexAfter(const TTarnCommand* command) const {
    const int index = indexOf(command);
    return index < 0 ? count() : index + 1;
}

TTarnCommand* TTarnCommands::add(const QString& text, int replyTag, QObject* client) {
    auto commands = create(text, replyTag, client);
    const bool single = commands.size() == 1;
    TTarnCommand* last = nullptr;
    for (auto& command : commands) {
        // Only a piece whose text is exactly STOP, in any case and with no blanks, is handled
        // here. Its abort runs before it is appended, so every queued command but the running one
        // goes.
        if (command->Text.toUpper() == "STOP") translateStopAtArrival(*command);
        std::vector<std::unique_ptr<TTarnCommand>> one;
        one.push_back(std::move(command));
        last = place(std::move(one), count());
    }
    return single ? last : nullptr;
}

TTarnCommand* TTarnCommands::addInternal(const QString& text) {
    return add(text, 0, nullptr);
}

// What a command's rules put in front of it while it runs is done on its behalf: when such a
// step fails, the command fails with it rather than putting the step in front of itself again
// and again. The commands its translation spells out (before it first runs) stay independent.
void TTarnCommands::bindToCommand(std::vector<std::unique_ptr<TTarnCommand>>& steps,
                                  const TTarnCommand* command) const {
    // Nothing is bound when there is no command, when it has not run yet, or when it is not
    // queued. A step that already has a Parent keeps it.
    if (!command || command->Executions == 0 || !contains(command)) return;
    for (auto& step : steps)
        if (!step->Parent) step->Parent = command;
}

TTarnCommand* TTarnCommands::insertBefore(const QString& text, const TTarnCommand* command) {
    auto steps = create(text, 0, nullptr);
    bindToCommand(steps, command);
    return place(std::move(steps), indexBefore(command));
}

void TTarnCommands::insertListBefore(const QStringList& texts, const TTarnCommand* command) {
    int index = indexBefore(command);
    for (const QString& text : texts) {
        auto steps = create(text, 0, nullptr);
        bindToCommand(steps, command);
        // The index moves on by the number of commands placed, so the texts and the pieces within
        // each text keep their order.
        const int placed = int(steps.size());
        place(std::move(steps), index);
        index += placed;
    }
}

TTarnCommand* TTarnCommands::insertKindBefore(int kind, const TTarnCommand* command) {
    std::vector<std::unique_ptr<TTarnCommand>> one;
    one.push_back(createKind(kind));
    bindToCommand(one, command);
    return place(std::move(one), indexBefore(command));
}

// Unlike insertKindBefore, this sets Parent whenever the command is queued, even before it first
// runs, and copies SettleRead to the step.
TTarnCommand* TTarnCommands::insertStepBefore(int kind, const TTarnCommand* command) {
    const bool queued = contains(command);
    TTarnCommand* step = insertKindBefore(kind, command);
    if (queued) {
        step->Parent = command;
        step->SettleRead = command->SettleRead;
    }
    return step;
}

// Steps placed after a command are never bound to it, so their failure does not fail it.
TTarnCommand* TTarnCommands::insertKindAfter(int kind, const TTarnCommand* command) {
    std::vector<std::unique_ptr<TTarnCommand>> one;
    one.push_back(createKind(kind));
    return place(std::move(one), indexAfter(command));
}

TTarnCommand* TTarnCommands::insertAfter(const QString& text, const TTarnCommand* command) {
    return place(create(text, 0, nullptr), indexAfter(command));
}

// Line i goes to index i, so the first line lands ahead of the current command. Progress counts up
// per line: with 4 lines it is 25, 50, 75 and 100.
void TTarnCommands::prependList(const QStringList& texts, const QString& caption) {
    const qsizetype n = texts.size();
    for (qsizetype i = 0; i < n; ++i) {
        auto commands = create(texts[i], 0, nullptr);
        for (auto& command : commands) {
            command->Progress = int((i + 1) * 100 / n);
            command->StatusText = caption;
        }
        place(std::move(commands), int(i));
    }
}

void TTarnCommands::setDefaultRetries(int n) {
    // Example: 0 becomes 1 and 50 becomes 20.
    retries = std::clamp(n, 1, 20);
}

// The "Latest SET" grid keeps one row per name for the life of the process, so a name a client
// invents is not entered: only the SET table's names and the values the mass-to-DAC engine
// enters itself.
void TTarnCommands::notifySet(const QString& name, const QString& parameters) {
    static const QStringList serverEntries{QStringLiteral("calc_RF"),
                                           QStringLiteral("prop_dac_mode")};
    // Names are compared case-sensitively, and every accepted notice is stamped with the current
    // clock time.
    if (!CommandVocabulary::isSetName(name) && !serverEntries.contains(name)) return;
    emit setCommand(name, parameters, Clock::current().now());
}

// Only the commands ahead of the STOP go: those queued behind it were sent after it and still
// expect their replies. The running command stays so its exchange can end, but loses its client.
void TTarnCommands::abortForStop(const TTarnCommand* stop) {
    // The abort flag is set and stopRequested is emitted before the queue is trimmed. Example: for
    // [running, a, b, STOP, c], a and b go, c stays, and the running command loses its client.
    Scan.Abort = true;
    emit stopRequested();
    const int stopIndex = indexOf(stop);
    const int end = stopIndex < 0 ? count() : stopIndex;
    if (end > 1) deleteRange(1, end - 1);
    TTarnCommand* first = current();
    // When the STOP itself is first in the queue it is left untouched.
    if (first && first != stop) first->Client = nullptr;
}

// A STOP is finished as it arrives, with state Done and an OK reply. The abort runs while it is
// not yet in the queue, so its index reads as -1.
void TTarnCommands::translateStopAtArrival(TTarnCommand& stop) {
    stop.cut();
    stop.Kind = CommandKind::Stop;
    stop.OkReply = true;
    stop.State = CommandState::Done;
    stop.Translated = true;
    abortForStop(&stop);
}

QString TTarnCommands::columnText(int index, int column) const {
    // Only column 0 carries text.
    return column == 0 ? commandAt(index)->displayText() : QString();
}
