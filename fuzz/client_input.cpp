// Client bytes through the message cutter, then every message through the command's cutting and
// parameter reading and through the queue, where character 28 splits a line into a group.
#include "FuzzSupport.h"
#include "commands/TarnCommands.h"
#include "server/ClientInput.h"

#include <QObject>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

// Kept thin on purpose: only this function knows how bytes reach the cutter. A primary client
// whose first bytes announce the framed dialect gets frames cut, as a session would.
QStringList cutMessages(const uint8_t* data, size_t size, size_t chunk, bool primary) {
    ClientInput input;
    QStringList messages;
    std::optional<bool> frames;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t length = std::min(chunk, size - at);
        input.append(QByteArrayView(reinterpret_cast<const char*>(data + at), qsizetype(length)));
        if (!frames) frames = primary && input.announcesFramed();
        while (const std::optional<ClientInput::Message> message = input.next(*frames)) {
            FUZZ_EXPECT(!message->overLong || message->text.size() <= ClientInput::maxMessage);
            messages += message->text;
        }
        // What is held stays bounded by one message at the limit and what came since.
        FUZZ_EXPECT(input.heldBytes() <= 2 * ClientInput::maxMessage + qsizetype(chunk));
    }
    return messages;
}

void checkCut(const TTarnCommand& command) {
    FUZZ_EXPECT(command.ParamCount == command.Params.size());
    for (const QString& param : command.Params) {
        FUZZ_EXPECT(!param.isEmpty());
        FUZZ_EXPECT(!param.contains(QLatin1Char(' ')) && !param.contains(QLatin1Char('\t')));
        FUZZ_EXPECT(!param.contains(QLatin1Char('\r')) && !param.contains(QLatin1Char('\n')));
    }
}

void readParameters(const TTarnCommand& command) {
    // The first two and the last; past that the accessors repeat. Every accessor refuses a
    // missing parameter the same way, so one of them reads it.
    QList<int> indexes{0, 1, command.ParamCount - 1};
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (const int index : indexes) {
        if (index < 0 || index >= command.ParamCount) continue;
        refusedOrDone([&] { command.paramIsPercent(index); });
        refusedOrDone([&] { command.paramFloat(index); });
        // Word and byte read through paramInt and refuse what it refuses.
        if (refusedOrDone([&] { command.paramInt(index); })) {
            refusedOrDone([&] { command.paramWord(index); });
            refusedOrDone([&] { command.paramByte(index); });
        }
        refusedOrDone([&] { command.paramPercentOf(index, 65535); });
    }
    FUZZ_EXPECT(command.paramString(command.ParamCount, false).isEmpty());
    FUZZ_EXPECT(!refusedOrDone([&] { command.paramInt(command.ParamCount); }));
    refusedOrDone([&] { command.checkOnOff(); });
    command.hasParam(QStringLiteral("AUTOCENTER"));
    command.isSet();
    command.displayText();
}

void handle(const QString& message) {
    TTarnCommand command(message);
    command.cut();
    checkCut(command);
    readParameters(command);
    command.removeParams(1, 2);
    FUZZ_EXPECT(command.ParamCount <= command.Params.size());
    readParameters(command);
}

void queue(const QStringList& messages) {
    TTarnCommands commands;
    QObject client;
    int tag = 0;
    for (const QString& message : messages) {
        const bool group = message.contains(QChar(28));
        const TTarnCommand* added = commands.add(message, ++tag, &client);
        FUZZ_EXPECT((added == nullptr) == group);
    }
    for (int i = 0; i < commands.count(); ++i) {
        TTarnCommand& command = *commands.commandAt(i);
        command.cut();
        checkCut(command);
        commands.columnText(i, 0);
    }
}

} // namespace

// The first byte chooses how the rest arrives: bit 7 says from the primary client, the low
// seven bits give the segment size (0: all at once).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] & 0x7F ? data[0] & 0x7F : size;
    const bool primary = data[0] & 0x80;
    const QStringList messages = cutMessages(data + 1, size - 1, chunk, primary);
    for (const QString& message : messages)
        handle(message);
    queue(messages);
    return 0;
}
