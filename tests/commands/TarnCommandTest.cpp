/*
 * Checks the command model and its queue. TTarnCommand::cut splits a received line into verb, name
 * and parameters, and the typed accessors read those parameters or throw TarnError with the text a
 * client later sees. TTarnCommands keeps commands in run order and offers insert, prepend and
 * delete operations, group splitting on character 28, and early handling of a bare STOP. Most
 * tests inspect a lone command or queue. Two of them build a TformServer on a temporary data
 * folder with a quick virtual head: one talks to it over a TCP client, the other drains its queue
 * directly. The last tests pin the read and set name tables that the set grid and the menu depend
 * on.
 */
#include "base/Folders.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/TempDataDir.h"

#include <QObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Collects the Text of every queued command in queue order, so that a whole queue can be compared
// with one QStringList.
QStringList texts(const TTarnCommands& queue) {
    QStringList result;
    for (int i = 0; i < queue.count(); ++i)
        result << queue.commandAt(i)->Text;
    return result;
}

// ---- cutting a line ----

struct CutCase {
    const char* text;
    const char* verb;
    const char* name;
    const char* paramText;
    QStringList params;
};

// Google Test calls this to name a parameter in its output. Percent encoding keeps tabs, CR, LF
// and the 0x01 byte in the lines readable.
void PrintTo(const CutCase& c, std::ostream* out) {
    *out << QString(c.text).toUtf8().toPercentEncoding().constData();
}

class TarnCommandCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(TarnCommandCut, GivesVerbNameAndParameters) {
    const CutCase& c = GetParam();
    TTarnCommand command(QString::fromLatin1(c.text));
    // Verb, Name and the parameter fields are only filled by cut(), so each test calls it right
    // after constructing the command.
    command.cut();
    EXPECT_EQ(command.Verb, c.verb);
    EXPECT_EQ(command.Name, c.name);
    EXPECT_EQ(command.ParamText, c.paramText);
    EXPECT_EQ(command.Params, c.params);
    EXPECT_EQ(command.ParamCount, c.params.size());
    // cut() must leave Text untouched, including its control characters and case, because other
    // code and the display still show the original line.
    EXPECT_EQ(command.Text, QString::fromLatin1(c.text)) << "the text is kept as given";
}

// The rows pin the splitting rules. Verb and name are upper-cased and separated by spaces only, so
// "READ\tID" stays one verb and "SET MASS\t5" keeps the tab inside the name. Parameters, however,
// split on tabs and runs of spaces, and the outer blanks are trimmed from ParamText. PROMPT, ASCAN
// and a "HAL>" verb take no name. "HAL>read mass 5" keeps ParamText but has no Params. The 0x01
// after STOP disappears entirely.
INSTANTIATE_TEST_SUITE_P(
    Lines, TarnCommandCut,
    ::testing::Values(
        CutCase{"read id", "READ", "ID", "", {}}, CutCase{"READ  ID", "READ", "ID", "", {}},
        CutCase{"READ\tID", "READ\tID", "", "", {}},
        CutCase{"\r\nSET MASS 28", "SET", "MASS", "28", {"28"}},
        CutCase{"set mass 28 autocenter", "SET", "MASS", "28 autocenter", {"28", "autocenter"}},
        CutCase{"SET MASS\t5", "SET", "MASS\t5", "", {}},
        CutCase{"write Output 1\t2\r\n", "WRITE", "OUTPUT", "1\t2", {"1", "2"}},
        CutCase{"ASCAN 1   100 1 ", "ASCAN", "", "1   100 1", {"1", "100", "1"}},
        CutCase{"PROMPT Hello  World", "PROMPT", "", "Hello  World", {"Hello", "World"}},
        CutCase{"CLEAR", "CLEAR", "", "", {}},
        CutCase{"clear file a\\b.txt", "CLEAR", "FILE", "a\\b.txt", {"a\\b.txt"}},
        CutCase{"HAL>read mass 5", "HAL>READ", "", "mass 5", {}}, CutCase{"", "", "", "", {}},
        CutCase{"STOP \x01", "STOP", "", "", {}}));

// ---- parameter accessors ----

enum class Accessor { String, Float, Int, Word, Byte, PercentOf, IsPercent };

struct AccessorCase {
    const char* line;
    Accessor accessor;
    int index;
    bool required;
    // Holds the number expected back. For the String accessor it is the string's length, and for
    // IsPercent it is 1 or 0.
    double value;      // expected when error is empty
    const char* error; // expected message, or empty
};

void PrintTo(const AccessorCase& c, std::ostream* out) {
    *out << c.line << " #" << c.index;
}

// Maps every accessor to a double so one table can hold all of them. A string is reduced to its
// length and a bool to 1 or 0.
double read(const TTarnCommand& command, const AccessorCase& c) {
    switch (c.accessor) {
    case Accessor::String:
        return command.paramString(c.index, c.required).size();
    case Accessor::Float:
        return command.paramFloat(c.index, c.required);
    case Accessor::Int:
        return command.paramInt(c.index, c.required);
    case Accessor::Word:
        return command.paramWord(c.index, c.required);
    case Accessor::Byte:
        return command.paramByte(c.index, c.required);
    case Accessor::PercentOf:
        // Reads the parameter as a share of 65535 and ignores the case's required flag. For
        // example, 50% gives 65535 × 0.5 = 32767.5, which the table expects as 32768.
        return double(command.paramPercentOf(c.index, 65535));
    case Accessor::IsPercent:
        return command.paramIsPercent(c.index, c.required) ? 1 : 0;
    }
    // Reached only if the accessor value is outside the enum.
    return 0;
}

class TarnCommandParams : public ::testing::TestWithParam<AccessorCase> {};

TEST_P(TarnCommandParams, ReadValueOrGiveErrorText) {
    const AccessorCase& c = GetParam();
    TTarnCommand command(QString::fromLatin1(c.line));
    command.cut();
    // A case with no error text only checks the value. A case with error text must throw.
    if (QString(c.error).isEmpty()) {
        EXPECT_DOUBLE_EQ(read(command, c), c.value);
        return;
    }
    try {
        read(command, c);
        ADD_FAILURE() << "no error";
    } catch (const TarnError& error) {
        // Only TarnError is caught here. Any other exception leaves the test through Google Test
        // as an unexpected exception.
        EXPECT_EQ(error.message(), QString::fromLatin1(c.error));
    }
}

// The message expected whenever a required parameter is missing, or its index is past the
// parameter count.
constexpr const char* kCount = "Incorrect number of parameters";

// A leading "$" reads hexadecimal: "$10" gives 16 and "$ff" gives 255. The hex error names only
// the text after the "$", such as "G2". A comma is no decimal point, and both "inf" and the
// overflowing "1e999" are refused. Int rounds halves to the even neighbour: 2.5 gives 2, 3.5 gives
// 4 and -2.5 gives -2. Int also accepts "50%" and "1e3", and refuses anything past the signed
// 32-bit range. Word allows 0 to 65535 and Byte allows 0 to 255. A missing optional parameter
// reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Accessors, TarnCommandParams,
    ::testing::Values(
        AccessorCase{"SET MASS", Accessor::Float, 0, true, 0, kCount},
        AccessorCase{"SET MASS", Accessor::Float, 0, false, 0, ""},
        AccessorCase{"SET MASS", Accessor::String, 0, false, 0, ""},
        AccessorCase{"SET MASS 1 2", Accessor::Int, 2, true, 0, kCount},
        AccessorCase{"SET MASS 1,5", Accessor::Float, 0, true, 0, "\"1,5\" is not a valid number!"},
        AccessorCase{"SET MASS 28.25", Accessor::Float, 0, true, 28.25, ""},
        AccessorCase{"SET MASS -1.5E-3", Accessor::Float, 0, true, -0.0015, ""},
        AccessorCase{"SET MASS $10", Accessor::Float, 0, true, 16, ""},
        AccessorCase{"SET MASS $1A", Accessor::Float, 0, true, 26, ""},
        AccessorCase{"SET FOCUS $ff", Accessor::Float, 0, true, 255, ""},
        AccessorCase{"SET MASS $1G", Accessor::Float, 0, true, 0,
                     "String G is not a valid hexadecimal number"},
        AccessorCase{"SET MASS $", Accessor::Float, 0, true, 0, "\"$\" is not a valid number!"},
        AccessorCase{"SET MASS inf", Accessor::Float, 0, true, 0, "\"inf\" is not a valid number!"},
        AccessorCase{"SET MASS 1e999", Accessor::Float, 0, true, 0,
                     "\"1e999\" is not a valid number!"},
        AccessorCase{"SET X $1F", Accessor::Int, 0, true, 31, ""},
        AccessorCase{"SET X $ff", Accessor::Int, 0, true, 255, ""},
        AccessorCase{"SET X $1G2", Accessor::Int, 0, true, 0,
                     "String G2 is not a valid hexadecimal number"},
        AccessorCase{"SET X $7FFFFFFF", Accessor::Int, 0, true, 2147483647, ""},
        AccessorCase{"SET X $80000000", Accessor::Int, 0, true, 0,
                     "\"$80000000\" is not a valid number!"},
        AccessorCase{"SET X $", Accessor::Int, 0, true, 0, "\"$\" is not a valid number!"},
        AccessorCase{"SET X 2.5", Accessor::Int, 0, true, 2, ""},
        AccessorCase{"SET X 3.5", Accessor::Int, 0, true, 4, ""},
        AccessorCase{"SET X -2.5", Accessor::Int, 0, true, -2, ""},
        AccessorCase{"SET X 50%", Accessor::Int, 0, true, 50, ""},
        AccessorCase{"SET X 1e3", Accessor::Int, 0, true, 1000, ""},
        AccessorCase{"SET X 3000000000", Accessor::Int, 0, true, 0,
                     "\"3000000000\" is not a valid number!"},
        AccessorCase{"SET X abc", Accessor::Int, 0, true, 0, "\"abc\" is not a valid number!"},
        AccessorCase{"SET DACS 70000", Accessor::Word, 0, true, 0,
                     "Parameter value \"70000\" is not a valid 2-byte number!"},
        AccessorCase{"SET DACS -1", Accessor::Word, 0, true, 0,
                     "Parameter value \"-1\" is not a valid 2-byte number!"},
        AccessorCase{"SET DACS $FFFF", Accessor::Word, 0, true, 65535, ""},
        AccessorCase{"SET X 256", Accessor::Byte, 0, true, 0,
                     "Parameter value \"256\" is not a valid 1-byte number!"},
        AccessorCase{"SET X 255", Accessor::Byte, 0, true, 255, ""},
        AccessorCase{"SET DAC 1 50%", Accessor::PercentOf, 1, true, 32768, ""},
        AccessorCase{"SET DAC 1 100%", Accessor::PercentOf, 1, true, 65535, ""},
        AccessorCase{"SET DAC 1 x%", Accessor::PercentOf, 1, true, 0,
                     "\"x%\" is not a valid number!"},
        AccessorCase{"SET DAC 1", Accessor::PercentOf, 1, true, 0, kCount},
        AccessorCase{"SET DAC 1 50%", Accessor::IsPercent, 1, true, 1, ""},
        AccessorCase{"SET DAC 1 50", Accessor::IsPercent, 1, true, 0, ""},
        AccessorCase{"SET DAC 1", Accessor::IsPercent, 1, false, 0, ""}));

// A "$" parameter of a number is read as hexadecimal wherever the command goes; here to a
// virtual head, which answers on its own.
TEST(TarnCommandParamsOther, HexadecimalNumbersReachTheVirtualHead) {
    TempDataDir data;
    // The server reads its files from the source data folder and writes into the temporary one,
    // which is removed when the test ends.
    Folders::init(QStringLiteral(TARN_SOURCE_DATA), data.path());
    TformServer server;
    // freePort supplies a port that is free on this machine, so the server can listen while other
    // tests run.
    server.settings.IP_Port = freePort();
    server.debug.QuickVirtual = true;
    // The virtual head's peak table is loaded before the server starts, so readings can be
    // answered from the first command on.
    server.pipeline().virtualHead().loadPeakTable();
    server.startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(server.settings.IP_Port));
    ASSERT_TRUE(client.waitForConnected(5000));
    // Each row gives a line, its full reply or an empty reply for a reading, and the mass expected
    // afterwards, with -1 meaning the mass is not checked. "READ ELECTROMETER $1C" moves the mass
    // to 0x1C = 28, and the failing SET MASS rows after it must leave the mass at 28.
    const struct {
        const char* line;
        const char* reply; // empty: a reading
        double mass;       // after the command; -1: not checked
    } cases[] = {
        {"SET MASS $1A", "OK", 26},
        {"SET MASS $ff", "OK", 255},
        {"SET FOCUS $10", "OK", -1},
        {"SET SOURCE_VOLTAGE $A", "OK", -1},
        {"SET EENERGY $0", "OK", -1},
        {"SET RF_FREQ $2", "OK", -1},
        {"READ ELECTROMETER $1C", "", 28},
        {"SET MASS $1G", "!Error: String G is not a valid hexadecimal number failed", 28},
        {"SET FOCUS $x1", "!Error: String x1 is not a valid hexadecimal number failed", -1},
        {"SET MASS $", "!Error: \"$\" is not a valid number! failed", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each command is sent as one line ending in CR LF.
        client.write(QByteArray(c.line) + "\r\n");
        QByteArray reply;
        // Replies can arrive in several pieces, so reading continues until the collected text ends
        // with CR LF, for up to ten seconds.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                reply += client.readAll();
                return reply.endsWith("\r\n");
            },
            10000));
        // Drops the CR LF so the reply can be compared with the table's text.
        reply.chop(2);
        // A non-empty expected reply must match exactly. An empty one is a reading, which only
        // must not be an "!" error.
        if (*c.reply)
            EXPECT_EQ(reply, QByteArray(c.reply));
        else
            EXPECT_FALSE(reply.startsWith('!')) << reply.toStdString();
        if (c.mass >= 0) EXPECT_DOUBLE_EQ(server.pipeline().currentMass(), c.mass);
    }
}

struct OnOffCase {
    const char* line;
    bool accepted;
};

void PrintTo(const OnOffCase& c, std::ostream* out) {
    *out << c.line;
}

class TarnCommandOnOff : public ::testing::TestWithParam<OnOffCase> {};

TEST_P(TarnCommandOnOff, AcceptsExactlyOneOnOrOff) {
    TTarnCommand command(QString::fromLatin1(GetParam().line));
    command.cut();
    // An accepted line must not throw at all. A refused line must throw TarnError with the fixed
    // message.
    if (GetParam().accepted) {
        EXPECT_NO_THROW(command.checkOnOff());
        return;
    }
    try {
        command.checkOnOff();
        ADD_FAILURE() << "accepted";
    } catch (const TarnError& error) {
        EXPECT_EQ(error.message(), "Expected ON or OFF");
    }
}

// Exactly one parameter is allowed, and it must be ON or OFF in any case. "SET HT ON 1" is refused
// for its extra parameter, and "SET HT 1" because 1 is neither word.
INSTANTIATE_TEST_SUITE_P(Lines, TarnCommandOnOff,
                         ::testing::Values(OnOffCase{"SET HT on", true},
                                           OnOffCase{"SET HT OFF", true},
                                           OnOffCase{"SET HT", false},
                                           OnOffCase{"SET HT ON 1", false},
                                           OnOffCase{"SET HT 1", false}));

TEST(TarnCommandParamsOther, LookupIgnoresCaseAndRemovingFollowsTheCount) {
    TTarnCommand command("SET OUTPUT 0 1 2 3 4");
    command.cut();
    EXPECT_TRUE(command.hasParam("2"));
    // Removing two parameters from index 2 takes "2" and "3" out of 0 to 4, and ParamCount follows
    // the list.
    command.removeParams(2, 2);
    EXPECT_EQ(command.Params, QStringList({"0", "1", "4"}));
    EXPECT_EQ(command.ParamCount, 3);
    // Asking to remove more parameters than remain removes only those that exist, so the count
    // drops from 3 to 2.
    command.removeParams(2, 5);
    EXPECT_EQ(command.ParamCount, 2);
    // A start index past the end changes nothing.
    command.removeParams(7, 1);
    EXPECT_EQ(command.ParamCount, 2);

    TTarnCommand reading("READ ELECTROMETER 28 AutoCenter");
    reading.cut();
    // The lookup ignores case, so "AUTOCENTER" finds "AutoCenter".
    EXPECT_TRUE(reading.hasParam("AUTOCENTER"));
}

TEST(TarnCommandParamsOther, ErrorReplyJoinsTheMessageTexts) {
    TTarnCommand command("SET MASS");
    // Works without cut(): the failure alone sets the reply, the state and the kind.
    command.failTranslation("Incorrect number of parameters");
    // The error reply wraps the message as "!Error: " + message + " failed". The server test above
    // expects the same form on the wire.
    EXPECT_EQ(command.Answer, "!Error: Incorrect number of parameters failed");
    EXPECT_EQ(command.State, CommandState::Error);
    EXPECT_EQ(command.Kind, CommandKind::Failed);
}

// ---- display text ----

TEST(TarnCommandDisplay, TextOrKindAndOperationNameWithAttempts) {
    TTarnCommand text("READ ID");
    EXPECT_EQ(text.displayText(), "READ ID");
    text.Attempts = 2;
    // A non-zero attempt count is appended straight after the text, with no space.
    EXPECT_EQ(text.displayText(), "READ ID(attempt: #2)");

    TTarnCommand named({}, CommandKind::ReadingStep);
    named.Opcode = HeadOp::ReadADC;
    // A command without text shows its opcode number and name, joined by a slash.
    EXPECT_EQ(named.displayText(), "303/ReadADC");

    TTarnCommand unnamed({}, HeadOp::ReadDegas);
    unnamed.Opcode = HeadOp::ReadDegas;
    // When an opcode has no name, the text is its number followed by an empty name.
    EXPECT_EQ(unnamed.displayText(), "35/");

    TTarnCommand noOpcode({}, CommandKind::ScanStep);
    // A command with neither text nor a set opcode shows nothing.
    EXPECT_EQ(noOpcode.displayText(), "");
}

TEST(TarnCommandDisplay, QueueShowsTheDisplayTextInItsOneColumn) {
    TTarnCommands queue;
    EXPECT_EQ(queue.fieldTitles(), QStringList{"Command"});
    queue.addInternal("READ TEMP")->Attempts = 1;
    // The single column shows displayText, including the attempt count set after the command was
    // queued.
    EXPECT_EQ(queue.columnText(0, 0), "READ TEMP(attempt: #1)");
}

// ---- queue operations ----

TEST(TarnCommandQueue, NewCommandTakesTheQueueDefaults) {
    TTarnCommands queue;
    // Later commands copy the queue's retry count and autorange permission at the moment they are
    // added. The remaining fields take the fixed defaults checked below.
    queue.setDefaultRetries(7);
    queue.AutorangeAllowed = true;
    QObject client;
    TTarnCommand* command = queue.add("READ ID", 12, &client);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Retries, 7);
    EXPECT_TRUE(command->AutorangeAllowed);
    EXPECT_EQ(command->ReplyTag, 12);
    EXPECT_EQ(command->Client, &client);
    EXPECT_EQ(command->Kind, CommandKind::Unknown);
    EXPECT_EQ(command->Opcode, -1);
    EXPECT_EQ(command->Timeout, 5);
    EXPECT_EQ(command->AddressByte, 1);
    EXPECT_EQ(command->RepeatCount, 1);
    EXPECT_EQ(command->State, CommandState::New);
    EXPECT_FALSE(command->Translated);
    EXPECT_EQ(command->Queue, &queue);
    // The queue was empty, so the newly added command is also the current one.
    EXPECT_EQ(queue.current(), command);
}

TEST(TarnCommandQueue, SetNoticeIsRaisedOnlyForNamesTheGridKeeps) {
    TTarnCommands queue;
    QSignalSpy spy(&queue, &TTarnCommands::setCommand);
    const struct {
        const char* name;
        bool raised;
    } cases[] = {{"MASS", true},    {"USER_DAC", true}, {"calc_RF", true}, {"prop_dac_mode", true},
                 {"UNUSED", false}, {"ZORBEL", false},  {"MASS_", false},  {"", false}};
    for (const auto& c : cases) {
        spy.clear();
        queue.notifySet(QString::fromLatin1(c.name), QStringLiteral("1 2"));
        EXPECT_EQ(spy.count(), c.raised ? 1 : 0) << c.name;
    }
}

// Every name a client makes up would otherwise stay in the grid for the life of the process.
TEST(TarnCommandQueue, LatestSetGridKeepsNoInventedNames) {
    TempDataDir data;
    Folders::init(QStringLiteral(TARN_SOURCE_DATA), data.path());
    TformServer server;
    // The server is never started here, so no listening port is needed. The queue is run directly.
    server.settings.IP_Port = 1;
    server.debug.QuickVirtual = true;
    // Three hundred made-up names, each carrying 8000 characters, would grow the grid a great deal
    // if they were kept.
    const QString longText(8000, QLatin1Char('x'));
    for (int i = 0; i < 300; ++i)
        server.commandQueue().addInternal(QStringLiteral("SET INVENTED%1 ").arg(i) + longText);
    // WRITE counts as a set for the grid, so FOCUS must appear. "UNUSED" is a table entry yet not
    // a set name, and "MASS_MULT" is a real set name.
    for (const char* line : {"SET MASS 28", "write FOCUS -50", "SET UNUSED 1", "SET MASS_MULT 2"})
        server.commandQueue().addInternal(QString::fromLatin1(line));
    server.executeQueue();
    // Waits until every queued command has run, which may take up to 30 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.commandQueue().count() == 0; }, 30000));
    QStringList names;
    for (const auto& entry : server.latestSets())
        names << entry.first;
    EXPECT_TRUE(names.contains(QStringLiteral("MASS"))) << names.join(' ').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("FOCUS")));
    // Prints the number of names on failure, since printing the 8000-character entries would flood
    // the log.
    EXPECT_TRUE(names.filter(QStringLiteral("INVENTED")).isEmpty()) << names.size();
    EXPECT_FALSE(names.contains(QStringLiteral("UNUSED")));
    EXPECT_TRUE(names.contains(QStringLiteral("MASS_MULT")));
}

TEST(TarnCommandQueue, DefaultRetriesAreClampedToOneToTwenty) {
    TTarnCommands queue;
    // Values below 1 become 1 and values above 20 become 20. Values in between are kept as given.
    for (const auto& [given, kept] : {std::pair{0, 1}, {-5, 1}, {1, 1}, {20, 20}, {21, 20}}) {
        queue.setDefaultRetries(given);
        EXPECT_EQ(queue.defaultRetries(), kept) << given;
    }
}

TEST(TarnCommandQueue, InsertOperationsPlaceCommandsAroundTheGivenOne) {
    TTarnCommands queue;
    TTarnCommand* a = queue.addInternal("A");
    TTarnCommand* b = queue.addInternal("B");
    queue.insertBefore("before B", b);
    queue.insertListBefore({"L1", "L2"}, a);
    queue.insertAfter("after A 1", a);
    // Each insertAfter goes straight behind A, so the later insert ends up ahead of the earlier
    // one. insertListBefore keeps its list in order.
    queue.insertAfter("after A 2", a);
    queue.insertAfter("after B", b);
    EXPECT_EQ(texts(queue),
              QStringList({"L1", "L2", "A", "after A 2", "after A 1", "before B", "B", "after B"}));
}

TEST(TarnCommandQueue, KindCommandsHaveNoTextAndStepsKnowTheirParent) {
    TTarnCommands queue;
    TTarnCommand* reading = queue.addInternal("READ ELECTROMETER");
    reading->SettleRead = true;
    // A step inserted before a command takes that command as its Parent and copies its SettleRead.
    // A kind inserted after a command gets no parent.
    TTarnCommand* step = queue.insertStepBefore(CommandKind::ReadingStep, reading);
    TTarnCommand* after = queue.insertKindAfter(CommandKind::ScanFlush, reading);
    EXPECT_EQ(queue.indexOf(step), 0);
    EXPECT_EQ(queue.indexOf(after), 2);
    EXPECT_TRUE(step->Text.isEmpty());
    EXPECT_EQ(step->Kind, CommandKind::ReadingStep);
    EXPECT_TRUE(step->SettleRead);
    EXPECT_EQ(step->Parent.get(), reading);
    EXPECT_EQ(after->Parent.get(), nullptr);
}

TEST(TarnCommandQueue, CommandNotQueuedMeansFrontForBeforeAndEndForAfter) {
    TTarnCommands queue;
    queue.addInternal("A");
    TTarnCommand stranger("X");
    // A command that is not in the queue counts as absent: insertBefore then goes to the front,
    // and insertAfter with nullptr goes to the end.
    queue.insertBefore("front", &stranger);
    queue.insertAfter("end", nullptr);
    // The step goes to the front ahead of "front", has empty text, and gets no parent because its
    // command is not queued.
    TTarnCommand* step = queue.insertStepBefore(CommandKind::ReadingStep, &stranger);
    EXPECT_EQ(texts(queue), QStringList({"", "front", "A", "end"}));
    EXPECT_EQ(step->Parent.get(), nullptr);
}

TEST(TarnCommandQueue, PrependListGivesProgressAndCaption) {
    TTarnCommands queue;
    queue.addInternal("LATER");
    queue.prependList({"READ SOFTVER", "READ ID", "READ TEMP"}, "Connecting");
    EXPECT_EQ(texts(queue), QStringList({"READ SOFTVER", "READ ID", "READ TEMP", "LATER"}));
    // Progress counts the prepended commands only: with three of them, (i + 1) × 100 / 3 in
    // integer division gives 33, 66 and 100. The command already queued keeps 0.
    const int expected[] = {33, 66, 100, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(queue.commandAt(i)->Progress, expected[i]) << i;
    // The caption is checked on the last prepended command.
    EXPECT_EQ(queue.commandAt(2)->StatusText, "Connecting");
}

TEST(TarnCommandQueue, ParentReadsAsNullOnceDeleted) {
    TTarnCommands queue;
    TTarnCommand* parent = queue.addInternal("SET EMISSION 1 1");
    TTarnCommand* step = queue.insertStepBefore(CommandKind::ReadingStep, parent);
    ASSERT_TRUE(step->Parent);
    // Deleting the parent frees it, and the step's Parent must then test false instead of pointing
    // at the freed command.
    queue.deleteAt(queue.indexOf(parent));
    EXPECT_FALSE(step->Parent);
    EXPECT_EQ(step->Parent.get(), nullptr);
}

TEST(TarnCommandQueue, ClientReadsAsNullOnceTheConnectionIsGone) {
    TTarnCommands queue;
    auto client = std::make_unique<QObject>();
    TTarnCommand* command = queue.add("READ ID", 0, client.get());
    // Destroying the client object must leave the command's Client reading as null, just as a
    // closed connection would.
    client.reset();
    EXPECT_EQ(command->Client, nullptr);
}

// ---- group lines ----

TEST(TarnCommandGroup, LineWithSeparatorsQueuesOneCommandPerPieceAndOnlyTheLastReplies) {
    TTarnCommands queue;
    QObject client;
    const QString line =
        QString("SET MASS 10") + QChar(28) + "  READ ELECTROMETER " + QChar(28) + " READ TEMP";
    // A line split into pieces returns nullptr instead of one command. The pieces share one group
    // id, and each keeps the reply tag.
    EXPECT_EQ(queue.add(line, 7, &client), nullptr);
    ASSERT_EQ(queue.count(), 3);
    EXPECT_EQ(texts(queue), QStringList({"SET MASS 10", "READ ELECTROMETER ", "READ TEMP"}));
    for (int i = 0; i < 3; ++i) {
        const TTarnCommand* piece = queue.commandAt(i);
        const bool last = i == 2;
        EXPECT_EQ(piece->ReplyTag, 7);
        // Only the last piece keeps the client, so a client gets a single reply for the whole
        // line.
        EXPECT_EQ(piece->Client, last ? &client : nullptr);
        EXPECT_EQ(piece->GroupMember, !last);
        EXPECT_EQ(piece->GroupLast, last);
        EXPECT_NE(piece->GroupId, 0u);
        EXPECT_EQ(piece->GroupId, queue.commandAt(0)->GroupId);
    }
}

TEST(TarnCommandGroup, PiecesAfterTheFirstLoseLeadingBlanksAndTheLastTrailingOnesToo) {
    const QChar fs(28);
    const struct {
        QString line;
        QStringList pieces;
    } cases[] = {
        {QString("A") + fs + " B " + fs + " C ", {"A", "B ", "C"}},
        {fs + QString("X"), {"", "X"}},
        {QString("X") + fs, {"X", ""}},
        {QString(" A ") + fs + fs + "  ", {" A ", "", ""}},
        {QString("A") + fs + " \t\r\n B" + fs +
             "\x01"
             "C",
         {"A", "B",
          "\x01"
          "C"}},
        {QString("A") + fs + QChar(0xA0) + "B", {"A", "B"}},
        {QString("  READ ID  "), {"  READ ID  "}},
    };
    for (const auto& c : cases) {
        TTarnCommands queue;
        queue.add(c.line, 1, nullptr);
        EXPECT_EQ(texts(queue), c.pieces) << c.line.toStdString();
    }
}

TEST(TarnCommandGroup, SingleLineIsNoGroup) {
    TTarnCommands queue;
    const TTarnCommand* command = queue.add("READ ID", 1, nullptr);
    ASSERT_NE(command, nullptr);
    EXPECT_FALSE(command->GroupMember);
    EXPECT_FALSE(command->GroupLast);
    // A group id of 0 means the command belongs to no group.
    EXPECT_EQ(command->GroupId, 0u);
}

// ---- STOP at arrival ----

TEST(TarnCommandStop, StopAtArrivalDropsQueuedCommandsAndSilencesTheRunningOne) {
    TTarnCommands queue;
    QObject client;
    TTarnCommand* running = queue.add("ASCAN 1 10 1", 1, &client);
    queue.add("READ ID", 2, &client);
    queue.add("READ TEMP", 3, &client);
    QSignalSpy stopped(&queue, &TTarnCommands::stopRequested);
    // A bare STOP arriving behind queued commands keeps only the first, running command, and
    // clears that command's client so it sends no reply. STOP comes back already translated, of
    // the Stop kind, with an OK reply, and it sets Scan.Abort and emits stopRequested once.
    TTarnCommand* stop = queue.add("STOP", 4, &client);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(texts(queue), QStringList({"ASCAN 1 10 1", "STOP"}));
    EXPECT_EQ(running->Client, nullptr);
    EXPECT_EQ(stop->Client, &client);
    EXPECT_TRUE(stop->Translated);
    EXPECT_EQ(stop->Kind, CommandKind::Stop);
    EXPECT_TRUE(stop->OkReply);
    EXPECT_TRUE(queue.Scan.Abort);
    EXPECT_EQ(stopped.count(), 1);
}

TEST(TarnCommandStop, StopWithTrailingSpaceWaitsItsTurn) {
    TTarnCommands queue;
    QObject client;
    queue.add("READ ID", 1, &client);
    queue.add("READ TEMP", 2, &client);
    // With a trailing space the line is not caught on arrival. It is queued last, untranslated,
    // and no abort is set.
    TTarnCommand* stop = queue.add("stop ", 3, &client);
    EXPECT_EQ(queue.count(), 3);
    EXPECT_FALSE(stop->Translated);
    EXPECT_FALSE(queue.Scan.Abort);
}

TEST(TarnCommandStop, StopOnEmptyQueueIsJustQueued) {
    TTarnCommands queue;
    TTarnCommand* stop = queue.add("stop", 1, nullptr);
    // On an empty queue the STOP simply becomes the current command.
    EXPECT_EQ(queue.current(), stop);
}

// ---- vocabulary ----

TEST(TarnCommandVocabulary, TablesHoldTheNamesInOrder) {
    const auto& reads = CommandVocabulary::readNames();
    const auto& sets = CommandVocabulary::setNames();
    // The counts and the positions checked below fix the order of both tables, so inserting or
    // removing a name there must be reflected in these tests.
    ASSERT_EQ(reads.size(), 34u);
    ASSERT_EQ(sets.size(), 61u);
    EXPECT_EQ(reads.front().name, "SOFTVER");
    EXPECT_EQ(reads.back().name, "TP");
    EXPECT_EQ(reads.back().syntax, "x1 y1 x2 y2");
    EXPECT_EQ(sets[13].name, "UNUSED");
    EXPECT_EQ(sets[27].syntax, "MAX|MIN|AVG|NONE");
    EXPECT_EQ(sets.back().name, "USER_DAC");
    EXPECT_TRUE(CommandVocabulary::isSetName("MASS_MULT"));
    // "UNUSED" fills a slot in the set table, but it is not a set name.
    EXPECT_FALSE(CommandVocabulary::isSetName("UNUSED"));
    EXPECT_TRUE(CommandVocabulary::isReadName("3REGISTERS"));
    EXPECT_TRUE(CommandVocabulary::verbs().contains("WRITE"));
}

TEST(TarnCommandVocabulary, MenuSkipsUnusedAndForce) {
    const auto entries = CommandVocabulary::menuEntries(CommandVocabulary::setNames());
    // Seven of the 61 set names are left out: the "UNUSED" slots and the names containing "FORCE".
    EXPECT_EQ(entries.size(), 61u - 6u - 1u);
    for (const CommandName& entry : entries) {
        EXPECT_NE(entry.name, "UNUSED");
        EXPECT_FALSE(entry.name.contains("FORCE"));
    }
}

} // namespace
