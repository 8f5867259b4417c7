// The head's file system over a real pty, against the software head: format, write, read,
// replace, delete, and heads whose memory lies.
#include "base/Folders.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"
#include "headfs/Fat.h"
#include "headfs/StoredForm.h"
#include "headsim/SoftwareHead.h"
#include "server/TformServer.h"
#include "support/ClientConnection.h"
#include "support/Ports.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Letters that hardly compress, so that the stored size follows the length closely.
QString letters(int count, quint32 seed = 7) {
    // A fixed seed gives the same text on every call, so letters(n, s) is a prefix of letters(m,
    // s) for m > n. Later checks can therefore regenerate the exact content they wrote.
    QRandomGenerator random(seed);
    QString text;
    for (int i = 0; i < count; ++i)
        text += QChar('a' + int(random.bounded(26)));
    return text;
}

// A text whose stored form is exactly `size` bytes long.
QString storedAs(int size) {
    // This is a linear search over lengths 1 to 4·size−1 for the first text whose compressed form
    // is exactly size bytes. If the compressed size jumps over size, nothing matches.
    for (int length = 1; length < 4 * size; ++length)
        if (StoredForm::compress(letters(length)).size() == size) return letters(length);
    // ADD_FAILURE does not stop the test. The caller then goes on with an empty text.
    ADD_FAILURE() << "no text stores as " << size << " bytes";
    return {};
}

class HeadFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.connectWithHandshake();
        ASSERT_TRUE(server().isConnected());
    }
    TformServer& server() { return rig.server(); }
    TTarnCommands& queue() { return server().commandQueue(); }
    const TFat& fat() { return server().fat(); }
    // Runs a command as the operator does: its answer goes to the instrument log.
    void shown(const QString& text) {
        queue().addInternal(text)->ShowInLog = true;
        server().executeQueue();
        ASSERT_TRUE(rig.idle());
    }
    bool logged(const QString& text) { return rig.logged(text); }
    // The reply a plain client gets to one command.
    std::string reply(const QString& command) {
        // The server and the plain client are started only on the first call; later calls reuse
        // that client.
        if (!client) {
            server().settings.IP_Port = freePort();
            server().startServer();
            client = connectClient(quint16(server().settings.IP_Port));
        }
        client->write((command + "\r\n").toLatin1());
        const QByteArray received = readUntil(*client, "\r\n", 30000);
        // The two bytes cut off here are the reply's trailing CRLF.
        return received.left(received.size() - 2).toStdString();
    }
    int requests() const { return int(rig.head.requests.size()); }
    // The memory requests since request `from`: operation code and address.
    QList<std::pair<int, int>> memoryRequests(int from) const {
        // Bytes 3 and 4 hold the address, high byte first. For example, 0x70 and 0x10 give 0x7010,
        // which is 28688.
        QList<std::pair<int, int>> found;
        for (const QByteArray& payload : rig.head.requests.mid(from)) {
            const int opcode = quint8(payload.at(2));
            if (opcode == HeadOp::ReadMemBlock || opcode == HeadOp::WriteMemBlock)
                found.append({opcode, quint8(payload.at(3)) * 256 + quint8(payload.at(4))});
        }
        return found;
    }
    int pointerOf(int sector) const {
        // Sectors are 128 bytes long, and each begins with a two-byte, high-first pointer to the
        // next sector. For sector 3, this reads addresses 384 and 385.
        const QByteArray bytes = rig.softHead.memory(sector * 128, 2);
        return quint8(bytes[0]) * 256 + quint8(bytes[1]);
    }
    void setPointer(int sector, int next) {
        rig.softHead.setMemory(sector * 128, TFat::PointerBytes(next));
    }

    RecordingOperator console;
    PtyInstrument rig;
    std::unique_ptr<QTcpSocket> client;
};

TEST_F(HeadFileSystemTest, FormatWritesTheFreeChainThenTheFatThenTheLogLine) {
    rig.softHead.blankMemory();
    console.answer = Operator::Answer::Yes;
    const int before = requests();
    ASSERT_TRUE(server().formatFileSystem());
    EXPECT_EQ(console.questions, QStringList{"Are you sure?"});
    // Queued at once: the first segment write may already be on its way.
    ASSERT_EQ(queue().count(), 208 + 3);
    // Command i writes, at address i·128, the pointer to sector i+1. The last free sector, 207,
    // therefore points to 208, which is past the end.
    for (int i = 0; i < 208; ++i) {
        const QString expected = QString("SET SECTOR_SEGMENT %1 %2")
                                     .arg(i * 128)
                                     .arg(QString(TFat::PointerBytes(i + 1).toBase64()));
        ASSERT_EQ(queue().commandAt(i)->Text, expected) << i;
    }
    // 224 × 128 = 28672, which is 0x7000, the FAT area that exchange 208 reads.
    EXPECT_EQ(queue().commandAt(208)->Text, "READ SECTOR_HEADER 224");
    EXPECT_TRUE(queue().commandAt(209)->Text.startsWith("SET SECTOR VEZUMhCAANAAAAACAAAA"));
    EXPECT_EQ(queue().commandAt(210)->Text, "LOG Finished formatting.");
    ASSERT_TRUE(rig.idle());

    EXPECT_TRUE(logged("Formatting FAT, please wait..."));
    EXPECT_TRUE(logged("Finished formatting."));
    // The LOG command makes no memory request, but the FAT write needs two 16-byte segments. That
    // gives 208 + 1 + 2 = 211 memory requests.
    const auto exchanges = memoryRequests(before);
    // The FAT's pointer and its 15-byte image take two segments.
    ASSERT_EQ(exchanges.size(), 208 + 3);
    EXPECT_EQ(exchanges[207], std::pair(int(HeadOp::WriteMemBlock), 207 * 128));
    EXPECT_EQ(exchanges[208], std::pair(int(HeadOp::ReadMemBlock), 0x7000));
    EXPECT_EQ(exchanges[209], std::pair(int(HeadOp::WriteMemBlock), 0x7000));
    EXPECT_EQ(exchanges[210], std::pair(int(HeadOp::WriteMemBlock), 0x7010));
    EXPECT_EQ(rig.softHead.memory(0, SoftwareHead::MemorySize),
              SoftwareHead().memory(0, SoftwareHead::MemorySize))
        << "the same empty file system a fresh software head holds";

    shown("READ DIR");
    // 26624 = 208 × 128.
    EXPECT_TRUE(logged("26624 bytes in 208 sectors free, first free sector 0"));
}

TEST_F(HeadFileSystemTest, StoredBytesFillOneSectorUpTo126AndTwoFrom127) {
    struct Case {
        int stored;
        int sectors;
    };
    // A sector's 128 bytes hold a 2-byte pointer and 126 data bytes. So 126 stored bytes fit one
    // sector and 127 need two.
    for (const Case& c : {Case{126, 1}, Case{127, 2}}) {
        SCOPED_TRACE(c.stored);
        rig.softHead.formatMemory();
        // Reconnecting after the reformat makes the server forget the FAT it had loaded before.
        server().disconnectInstrument(false);
        rig.connectWithHandshake();
        const QString content = storedAs(c.stored);
        const int before = requests();
        shown("SET FILE test\\a.txt " + content);

        const TFatEntry* entry = fat().Find("test\\a.txt", true);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Size, c.stored);
        EXPECT_EQ(entry->FirstSector, 0);
        EXPECT_EQ(fat().FirstFree, c.sectors) << "the free chain moves on past the file";
        // Pointer 0 ends a file's chain, while the free chain goes on at the file's end sector.
        EXPECT_EQ(pointerOf(0), c.sectors == 1 ? 0 : 1);
        if (c.sectors == 2) EXPECT_EQ(pointerOf(1), 0);
        EXPECT_EQ(pointerOf(c.sectors), c.sectors + 1) << "the free chain stays linked";
        // One header read per sector, one write per 16 bytes (pointer included).
        int dataWrites = 0;
        int headerReads = 0;
        for (const auto& [opcode, address] : memoryRequests(before)) {
            // Requests at 0x7000 and above belong to the FAT area, so they are left out of the
            // count.
            if (address >= 0x7000) continue;
            (opcode == HeadOp::WriteMemBlock ? dataWrites : headerReads) += 1;
        }
        EXPECT_EQ(headerReads, c.sectors);
        // Worked out: 127 bytes over 2 sectors gives (127 + 4 + 15) / 16 = 9 writes, and 126 bytes
        // over 1 sector gives (126 + 2 + 15) / 16 = 8.
        EXPECT_EQ(dataWrites, (c.stored + 2 * c.sectors + 15) / 16);

        // READ FAT reloads the table from the head, which shows that what was written there, not
        // just the local copy, lists the file.
        shown("READ FAT");
        ASSERT_NE(fat().Find("test\\a.txt", true), nullptr) << "the FAT on the head lists it";
        EXPECT_EQ(fat().FirstFree, c.sectors);
        EXPECT_EQ(reply("READ FILE test\\a.txt"), content.toStdString());
    }
}

TEST_F(HeadFileSystemTest, WritingANameAgainReplacesTheFile) {
    EXPECT_EQ(reply("SET FILE t.txt " + letters(300, 1)), "OK");
    // Names match without regard to case: T.TXT replaces t.txt and keeps the new spelling.
    EXPECT_EQ(reply("SET FILE T.TXT second content"), "OK");
    EXPECT_EQ(reply("READ DIR"), "T.TXT") << "listed once, as last written";
    EXPECT_EQ(reply("READ FAT"), "OK");
    ASSERT_EQ(fat().count(), 1);
    // The new content fits in one sector, leaving 207 of the 208 free.
    EXPECT_EQ(fat().FreeSectors(), 207) << "the old file's sectors went back to the free chain";
    EXPECT_EQ(reply("READ FILE t.txt"), "second content");

    EXPECT_EQ(reply("CLEAR FILE t.txt"), "OK");
    shown("READ FAT");
    EXPECT_EQ(fat().count(), 0);
    EXPECT_EQ(fat().FreeSectors(), 208);
    // Every sector is on the free chain once more: walk it.
    QSet<int> seen;
    // The walk stops at sector 208 or at the first sector seen twice. Seeing all 208 sectors
    // therefore proves the chain is one loop-free line through every sector.
    for (int sector = fat().FirstFree; sector < 208 && !seen.contains(sector);
         sector = pointerOf(sector))
        seen.insert(sector);
    EXPECT_EQ(seen.size(), 208);
}

TEST_F(HeadFileSystemTest, ClearingAMissingNameNeedsNoExchange) {
    // The FAT is loaded first, so the missing name is found missing locally, without asking the
    // head.
    shown("READ FAT");
    const int before = requests();
    EXPECT_EQ(reply("CLEAR FILE nothere.txt"), "OK");
    EXPECT_EQ(requests(), before);
}

TEST_F(HeadFileSystemTest, NamedReadNeedsALoadedFat) {
    const int before = requests();
    EXPECT_EQ(reply("READ FILE a.txt"), "!Error: FAT not loaded failed");
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(reply("READ FAT"), "OK");
    EXPECT_EQ(reply("READ FILE a.txt"), "!Error: File \"a.txt\" not found failed");
}

TEST_F(HeadFileSystemTest, AWrittenFileReadsBackAfterAReconnect) {
    const QString content = "<settings>" + letters(700, 3) + "</settings>";
    shown("WRITE FILE settings\\settings.xml " + content);
    server().disconnectInstrument(false);
    EXPECT_EQ(fat().Loaded, 0) << "a disconnect forgets the FAT";
    rig.connectWithHandshake();
    // The FAT is not loaded again by the handshake. READ DIR below loads it, and after that the
    // named read works.
    EXPECT_EQ(reply("READ FILE settings\\settings.xml"), "!Error: FAT not loaded failed");
    EXPECT_EQ(reply("READ DIR settings"), "settings.xml");
    EXPECT_EQ(reply("READ FILE settings\\settings.xml"), content.toStdString());
}

TEST_F(HeadFileSystemTest, AWriteThatDoesNotFitChangesNothing) {
    shown("SET FILE small.txt hello");
    const QByteArray memory = rig.softHead.memory(0, SoftwareHead::MemorySize);
    const int before = requests();
    // Comparing rfind(..., 0) with 0 is a starts-with check.
    EXPECT_EQ(reply("SET FILE small.txt " + letters(60000, 5))
                  .rfind("!Not enough space on the head: ", 0),
              0);
    for (const auto& [opcode, address] : memoryRequests(before))
        EXPECT_NE(opcode, int(HeadOp::WriteMemBlock)) << address;
    EXPECT_EQ(rig.softHead.memory(0, SoftwareHead::MemorySize), memory);
    EXPECT_EQ(reply("READ FILE small.txt"), "hello") << "the old file is still there";
}

TEST_F(HeadFileSystemTest, ChainsThatLoopOrLeaveTheMemoryEndInAnError) {
    struct Case {
        const char* what;
        int sector;
        int next;
        QString error;
    };
    for (const Case& c : {Case{"loop", 2, 1, "Sector chain loops back to sector 1"},
                          Case{"outside", 1, 300, "Sector 300 is outside the memory"}}) {
        SCOPED_TRACE(c.what);
        rig.softHead.formatMemory();
        server().disconnectInstrument(false);
        rig.connectWithHandshake();
        // After a fresh format, the 500 letters take sectors 0, 1 and 2, and the last of these
        // ends its chain with pointer 0.
        shown("SET FILE long.txt " + letters(500, 9)); // three sectors: 0, 1, 2
        ASSERT_EQ(pointerOf(2), 0);
        // For the loop case, sector 2 is sent back to sector 1. For the other case, sector 1
        // points to 300, beyond the memory.
        setPointer(c.sector, c.next);
        const int before = requests();
        EXPECT_EQ(reply("READ FILE long.txt"), "!" + c.error.toStdString());
        // A sector is 128 bytes, read as eight 16-byte requests, so three sectors allow at most
        // 24.
        EXPECT_LE(requests() - before, 3 * 8) << "no sector is read twice";
        EXPECT_EQ(reply("CLEAR FILE long.txt"), "!" + c.error.toStdString())
            << "the walk stops too";
    }
}

TEST_F(HeadFileSystemTest, HeadsWithoutASoundFatAreRefused) {
    // Each image gets the two zero bytes of a sector pointer in front of it.
    const auto header = [](const QByteArray& image) { return QByteArray::fromHex("0000") + image; };
    struct Case {
        const char* what;
        QByteArray fatSector;
        QString error;
    };
    for (const Case& c : {
             Case{"blank", QByteArray(16, '\0'), "Tarn FAT not formatted"},
             Case{"too many sectors", header("TFT2" + QByteArray::fromHex("108001000000000200")),
                  "Invalid FAT geometry"},
             Case{"sector size 0", header("TFT2" + QByteArray::fromHex("100000D00000000200")),
                  "Invalid FAT geometry"},
             Case{"entry outside",
                  header("TFT2" + QByteArray::fromHex("108000D000000002000100F0000161") +
                         QByteArray(9, '\0')),
                  "Failed to read FAT: FAT entry a starts outside the data area"},
         }) {
        SCOPED_TRACE(c.what);
        // The FAT sector at 0x7000 is filled up to 128 bytes with zeros.
        rig.softHead.setMemory(0x7000, c.fatSector.leftJustified(128, '\0'));
        server().disconnectInstrument(false);
        rig.connectWithHandshake();
        EXPECT_EQ(reply("READ DIR").rfind("!" + c.error.toStdString(), 0), 0);
        EXPECT_NE(fat().Loaded, 1);
    }
}

TEST_F(HeadFileSystemTest, StoredBytesThatDoNotInflateAreKeptAside) {
    shown("SET FILE bad.txt " + letters(200, 4));
    // A freshly formatted head puts the file in sector 0, so address 2 is its first stored byte,
    // just after the pointer.
    rig.softHead.setMemory(2, QByteArray(20, 'x'));
    EXPECT_EQ(reply("READ FILE bad.txt").rfind("!Decompression error ", 0), 0);
    // The stored bytes that failed to decompress are kept in this data file, starting with the
    // overwritten bytes.
    QFile kept(Folders::dataFile("storedfile.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_TRUE(kept.readAll().startsWith(QByteArray(20, 'x')));
}

// The software head as its own program keeps its memory in a file across a restart.
class HeadsimRun {
public:
    // The program's first line is expected to start with "device: " (8 characters). If it does
    // not, device stays empty and the callers' asserts stop the test.
    explicit HeadsimRun(const QStringList& arguments) {
        process.setProgram(TARN_HEADSIM_BINARY);
        process.setArguments(arguments);
        process.start();
        process.waitForReadyRead(10000);
        const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
        if (line.startsWith("device: ")) device = line.mid(8);
    }
    ~HeadsimRun() {
        // The program is asked to quit and killed if it has not ended within 5 s. The second wait
        // collects it after a kill.
        process.write("quit\n");
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
    QProcess process;
    QString device;
};

TEST(HeadFileMemoryTest, FormatWriteRestartReadOnTheSoftwareHeadProgram) {
    RecordingOperator console;
    console.answer = Operator::Answer::Yes;
    QTemporaryDir folder;
    const QString memory = folder.filePath("head.mem");
    PtyInstrument rig;
    const QString content = "kept " + letters(150, 11);
    {
        // The inner scope ends this first run, and with it the program, before the second run
        // opens the same memory file.
        HeadsimRun sim({"--unformatted", "--memory", memory});
        ASSERT_FALSE(sim.device.isEmpty());
        rig.server().settings.COM_Port = sim.device;
        rig.connectWithHandshake();
        ASSERT_TRUE(rig.server().isConnected());
        ASSERT_TRUE(rig.server().formatFileSystem());
        // Formatting means more than two hundred exchanges, so this step gets a longer idle wait.
        ASSERT_TRUE(rig.idle(60000));
        rig.server().writeHeadFile("keep\\me.txt", content);
        ASSERT_TRUE(rig.idle());
        rig.server().disconnectInstrument(false);
    }
    // This run has no --unformatted, so it starts from whatever the first run left in the file.
    HeadsimRun sim({"--memory", memory});
    ASSERT_FALSE(sim.device.isEmpty());
    rig.server().settings.COM_Port = sim.device;
    rig.connectWithHandshake();
    rig.server().showDirectory(); // reads the FAT
    ASSERT_TRUE(rig.idle());
    rig.server().readHeadFile("keep\\me.txt");
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(rig.logged(content.left(60)));
}
} // namespace

namespace {
// A framed client hears how far a long transfer has come, once a second has passed since its
// last reply.
TEST_F(HeadFileSystemTest, LongTransfersSendProgressToAFramedClient) {
    const QByteArray stx("\002");
    const QByteArray etx("\003");
    server().settings.IP_Port = freePort();
    server().startServer();
    auto framed = connectClient(quint16(server().settings.IP_Port));
    // Polls until a reply carrying this id has arrived and ends with ETX. A time-out is not
    // reported here; whatever had arrived is returned.
    const auto exchangeFramed = [&](const QByteArray& id, const QString& command) {
        framed->write(stx + id + ':' + command.toLatin1() + etx);
        QByteArray received;
        QTest::qWaitFor(
            [&] {
                framed->waitForReadyRead(20);
                received += framed->readAll();
                return received.contains(stx + id + ':') && received.endsWith(etx);
            },
            30000);
        return received;
    };
    exchangeFramed("1", "SET CLIENT_TYPE ZORBEL");
    // The pause makes more than a second pass since the last reply, so the coming long transfer
    // reports its progress.
    QTest::qWait(1100);
    const QByteArray written = exchangeFramed("2", "SET FILE big.txt " + letters(2000, 2));
    EXPECT_TRUE(written.contains(">Writing file" + etx)) << written.toStdString();
    EXPECT_TRUE(written.endsWith(stx + "2:OK" + etx));
    QTest::qWait(1100);
    const QByteArray read = exchangeFramed("3", "READ FILE big.txt");
    EXPECT_TRUE(read.contains(stx + ">100>Reading file" + etx)) << read.left(200).toStdString();
    // The same seed regenerates the 2000 letters that were written.
    EXPECT_TRUE(read.endsWith(stx + "3:" + letters(2000, 2).toLatin1() + etx));
}
} // namespace

namespace {
// The window's Write file sends inssettings.xml from the program's folder; FAT info logs the table.
TEST_F(HeadFileSystemTest, WindowCommandsSendTheSettingsFileAndShowTheFat) {
    rig.data.write("inssettings.xml", "<settings>window</settings>");
    server().writeSettingsFile();
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(reply("READ FILE settings\\settings.xml"), "<settings>window</settings>");
    server().logFatInfo();
    EXPECT_TRUE(
        logged("FAT loaded, tarn sector size 16, logical sector size 128, sector count 208"));
    // In this C++ literal, "\\x09" is backslash-x-09 text, which is how the tab in the FAT line
    // appears in the log.
    EXPECT_TRUE(logged("settings\\settings.xml\\x09")) << "tabs are written escaped";
    // 26496 = 207 × 128. The first free sector is 1 because the settings file occupies sector 0.
    EXPECT_TRUE(logged("26496 bytes in 207 sectors free, first free sector 1"));
    server().readSettingsFile();
    ASSERT_TRUE(rig.idle());
    EXPECT_TRUE(logged("<settings>window</settings>"));
}
} // namespace
