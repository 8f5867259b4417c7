// The transfer steps on their own, with a queue and no head: what each step puts next to itself
// and the progress it reports.
#include "headfs/FileTransfers.h"
#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "headfs/Fat.h"
#include "headfs/FileSystemContext.h"

#include <gtest/gtest.h>

namespace {
// A context that holds only the queue: executeQueue does nothing, so whatever a completion queues
// stays in commands for the test to read, and log and error text is collected in lines.
class QueueOnly : public FileSystemContext {
public:
    TTarnCommands& queue() override { return commands; }
    void executeQueue() override {}
    void log(const QString& text, int) override { lines << text; }
    void logError(const QString& text) override { lines << text; }
    bool repliesToClient(const TTarnCommand&) const override { return false; }

    TTarnCommands commands;
    QStringList lines;
};

class FileTransfersTest : public ::testing::Test {
protected:
    // Adds the text as an internal command and translates it, so complete() receives it in the
    // same form the pump would pass.
    TTarnCommand& queued(const QString& text) {
        TTarnCommand* command = context.commands.addInternal(text);
        translateCommand(context.commands, *command);
        return *command;
    }
    // Runs the command at the front as the pump would once it is done: its completion.
    bool completeFront(QString& answer) {
        // After the first step the front is a command that an earlier completion queued, not one
        // from queued(), so it is translated here before being completed.
        TTarnCommand& front = *context.commands.current();
        translateCommand(context.commands, front);
        const bool ok = transfers.complete(front, answer, context);
        // Removing the finished front leaves what complete() queued at the front, so the next call
        // runs the following step.
        context.commands.deleteAt(0);
        return ok;
    }
    QStringList texts() const {
        QStringList result;
        for (int i = 0; i < context.commands.count(); ++i)
            result << context.commands.commandAt(i)->Text;
        return result;
    }
    // Marks a sector header as read, with its number and next pointer and no data. The refusal
    // test shows that an empty Sector counts as no header read.
    void header(int number, int next) { fat.Sector = {true, quint16(number), quint16(next), {}}; }

    TFat fat;
    TFileTransfers transfers{fat};
    QueueOnly context;
};

// A segment lands at number × 128, so sector 5 is written at 640. 126 bytes fit after the two
// pointer bytes: the pointer is 0, and the header's next sector (9) goes back to FirstFree. 127
// bytes do not fit, so the pointer keeps the chain at 9. Sector 224 instead points at 225 when the
// data goes on, and at 0 when it ends, and leaves FirstFree alone.
TEST_F(FileTransfersTest, SetSectorChoosesThePointerByTheKindOfSector) {
    const QString data126 = QByteArray(126, 'a').toBase64();
    const QString data127 = QByteArray(127, 'a').toBase64();
    struct Case {
        const char* what;
        int number;
        int next;
        QString data;
        int pointer;
        int firstFree;
    };
    for (const Case& c : {
             Case{"file ends here", 5, 9, data126, 0, 9},
             Case{"file goes on", 5, 9, data127, 9, 0},
             Case{"last FAT sector", 224, 77, data126, 0, 0},
             Case{"FAT goes on", 224, 0, data127, 225, 0},
         }) {
        SCOPED_TRACE(c.what);
        // FirstFree is reset for each case because the case where the data fits changes it.
        fat.FirstFree = 0;
        header(c.number, c.next);
        queued("SET SECTOR " + c.data);
        QString answer;
        ASSERT_TRUE(completeFront(answer));
        ASSERT_EQ(context.commands.count(), 1);
        const TTarnCommand& segment = *context.commands.current();
        // The queued segment's third field is the byte offset, and its fourth field onward is the
        // base64 of the pointer bytes followed by the data.
        const QByteArray written = QByteArray::fromBase64(segment.Text.section(' ', 3).toLatin1());
        EXPECT_EQ(segment.Text.section(' ', 2, 2).toInt(), c.number * 128);
        EXPECT_EQ(written.left(2), TFat::PointerBytes(c.pointer));
        EXPECT_EQ(written.mid(2), QByteArray::fromBase64(c.data.toLatin1()));
        EXPECT_EQ(fat.FirstFree, c.firstFree);
        context.commands.clear();
    }
}

// Each refusal leaves the command's error in Answer and queues nothing, so the refused command is
// the only one left in the queue.
TEST_F(FileTransfersTest, SetSectorRefusesWhatWouldBreakTheChains) {
    struct Case {
        const char* what;
        int number;
        int next;
        QString error;
    };
    const QString more = QByteArray(200, 'a').toBase64();
    for (const Case& c : {Case{"FAT past the last sector", 256, 0, "Invalid fat next pointer!"},
                          Case{"free chain ends", 207, 208, "The free chain ends at sector 207"},
                          Case{"no next sector", 3, 0, "The free chain ends at sector 3"}}) {
        SCOPED_TRACE(c.what);
        header(c.number, c.next);
        TTarnCommand& command = queued("SET SECTOR " + more);
        QString answer;
        EXPECT_FALSE(transfers.complete(command, answer, context));
        EXPECT_EQ(command.Answer, c.error);
        EXPECT_EQ(context.commands.count(), 1) << "nothing is queued after it";
        context.commands.clear();
    }
    fat.Sector = {};
    TTarnCommand& command = queued("SET SECTOR QUJD");
    QString answer;
    EXPECT_FALSE(transfers.complete(command, answer, context));
    EXPECT_EQ(command.Answer, "No sector header read");
}

// Segments are 16 bytes. Offset 608 is 4 × 128 + 96, so the 40 bytes fill 608–623 and then the
// last segment, 624–639. The 8 bytes left over need the header of next sector 11 to be read before
// a SET SECTOR carries them.
TEST_F(FileTransfersTest, SegmentWritesGoOnWithinTheSectorThenToTheNextOne) {
    fat.WriteName = "a.txt";
    fat.WriteSize = 100;
    header(4, 11);
    const QByteArray data(40, 'z');
    queued("SET SECTOR_SEGMENT 608 " + data.toBase64()); // the sector's second to last segment
    QString answer;
    ASSERT_TRUE(completeFront(answer));
    EXPECT_EQ(context.commands.current()->Text,
              "SET SECTOR_SEGMENT 624 " + QString(data.mid(16).toBase64()));
    ASSERT_TRUE(completeFront(answer));
    EXPECT_EQ(texts(), QStringList({"READ SECTOR_HEADER 11",
                                    "SET SECTOR " + QString(data.mid(32).toBase64())}))
        << "the sector is full: the rest goes to its next sector";
}

// Write progress is the share of WriteSize already moved. This segment takes 16 of the 40 bytes
// and 24 remain, so progress is (100 − 24) × 100 / 100 = 76.
TEST_F(FileTransfersTest, ProgressFollowsTheBytesMoved) {
    fat.WriteName = "a.txt";
    fat.WriteSize = 100;
    TTarnCommand& write = queued("SET SECTOR_SEGMENT 0 " + QByteArray(40, 'z').toBase64());
    QString answer;
    ASSERT_TRUE(transfers.complete(write, answer, context));
    EXPECT_EQ(write.Progress, (100 - 24) * 100 / 100);
    EXPECT_EQ(write.StatusText, "Writing file");
    context.commands.clear();

    // 126 of the 200 bytes are already buffered. Segment 0 adds 14 bytes, because its first two
    // bytes are the next pointer (zeros here, hence Next 0). Later segments add 16 each. The
    // totals 140, 156 and 172 give 70, 78 and 86 per cent.
    fat.ReadSize = 200;
    fat.FileBuffer = QByteArray(126, 'f');
    for (int segment = 0; segment < 3; ++segment) {
        TTarnCommand* read = context.commands.insertKindAfter(CommandKind::FatReadSegment, nullptr);
        read->Arg1 = 1;
        read->Arg2 = segment;
        read->AnswerBytes = QByteArray(16, char(segment));
        ASSERT_TRUE(transfers.complete(*read, answer, context));
        EXPECT_EQ(read->StatusText, "Reading file");
        const int expected = std::min(100, (126 + 14 + 16 * segment) * 100 / 200);
        EXPECT_EQ(read->Progress, expected);
    }
    // Sector.Data holds the data bytes of the three segments read: 14, then 16, then 16.
    EXPECT_EQ(fat.Sector.Next, 0);
    EXPECT_EQ(fat.Sector.Data.size(), 14 + 32);
}

// Once enough bytes arrive for ReadSize, progress is 100 and ReadSize is cleared. A reply shorter
// than a segment fails, and its message names the sector and segment taken from Arg1 and Arg2.
TEST_F(FileTransfersTest, ReadingTheLastSegmentEndsTheReadProgress) {
    fat.ReadSize = 20;
    TTarnCommand* read = context.commands.insertKindAfter(CommandKind::FatReadSegment, nullptr);
    read->AnswerBytes = QByteArray(16, 'x');
    QString answer;
    ASSERT_TRUE(transfers.complete(*read, answer, context));
    ASSERT_TRUE(transfers.complete(*read, answer, context));
    read->Arg2 = 1;
    ASSERT_TRUE(transfers.complete(*read, answer, context));
    EXPECT_EQ(read->Progress, 100);
    EXPECT_EQ(fat.ReadSize, 0);
    read->AnswerBytes = QByteArray(3, 'x');
    EXPECT_FALSE(transfers.complete(*read, answer, context));
    EXPECT_EQ(read->Answer, "Short memory read at sector 0 segment 1");
}
} // namespace
