/*
 * Runs file transfers on the head's memory by splitting each file command into small queued steps:
 * memory reads and writes of one segment, plus local steps that read or walk one sector chain.
 * Commands are re-entered, with Arg2 counting their passes: preExecute puts steps in front of a
 * command (or after it) and returns, the steps run, and then the command comes back to preExecute
 * with a higher Arg2 and, once it runs, to complete. The shared TFat model carries the state
 * between steps: the sector header read last, the free chain's head, the buffer a chain is read
 * into, and the name and sizes of the transfer in progress. chainRead and chainWalked hold the
 * sectors already visited by a chain read or a chain walk.
 */
#include "headfs/FileTransfers.h"

#include "base/Folders.h"
#include "base/TarnError.h"
#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "formats/HexForm.h"
#include "formats/TextFormat.h"
#include "headfs/Fat.h"
#include "headfs/FileSystemContext.h"
#include "headfs/StoredForm.h"
#include "texts/Messages.h"

#include <QFile>
#include <algorithm>

namespace {
using namespace CommandKind;

// Sector addresses must also fit two bytes, so a sector passes checkSector only if it ends at or
// before 0x10000, which means sector 511 at most.
constexpr int AddressSpace = 0x10000; // addresses travel as two bytes

// True when any command this one serves has failed, so its remaining steps are skipped. The
// 10000-step bound stops the walk if the parent links ever form a loop.
bool ancestorFailed(const TTarnCommand& command) {
    int depth = 0;
    for (const TTarnCommand* parent = command.Parent.get(); parent && depth < 10000;
         parent = parent->Parent.get(), ++depth)
        if (parent->State == CommandState::Failed || parent->State == CommandState::Error)
            return true;
    return false;
}

// A step put after the current one serves the same command as the current one.
TTarnCommand* servingAlike(TTarnCommand* step, const TTarnCommand& current) {
    step->Parent = current.Parent;
    return step;
}

// The step serves the command itself, so the step is skipped if that command fails.
TTarnCommand* servingThis(TTarnCommand* step, const TTarnCommand& command) {
    step->Parent = &command;
    return step;
}

// Decoding aborts at the first invalid character, and that raises TarnError instead of sending
// partial data.
QByteArray fromBase64(const QString& text) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw TarnError(QStringLiteral("Invalid Base64 data"));
    return decoded.decoded;
}

QString base64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Builds a head memory request. The address is sent high byte first, so 0x7000 becomes 0x70 0x00,
// followed by the tail: a length byte for a read, or a length byte and the data for a write.
// Resetting State and FrameBuilt makes a command that already ran go out again as a new frame.
void memoryRequest(TTarnCommand& command, int opcode, int address, const QByteArray& tail) {
    command.Opcode = opcode;
    command.Data.clear();
    command.Data.append(char((address >> 8) & 0xFF));
    command.Data.append(char(address & 0xFF));
    command.Data.append(tail);
    command.State = CommandState::New;
    command.buildPayload();
    command.FrameBuilt = false;
}

// A failure found before anything is sent: the pump fails the command at its next turn.
bool failNow(TTarnCommand& command, const QString& text, FileSystemContext& context) {
    command.Answer = text;
    command.State = CommandState::Error;
    // Setting Attempts past Retries leaves no retries, so the pump fails the command instead of
    // resending it.
    command.Attempts = command.Retries + 1;
    context.executeQueue();
    return true;
}

struct FileText {
    QString name;
    QString content;
};

// SET FILE name content: the content is everything after the name, trimmed.
FileText fileText(const TTarnCommand& command) {
    const QString name = command.paramString(0);
    // Takes the text after the first occurrence of the name in ParamText. For "a.txt  hello " the
    // content is "hello".
    return {name, command.ParamText.mid(command.ParamText.indexOf(name) + name.size()).trimmed()};
}
} // namespace

TFileTransfers::TFileTransfers(TFat& model)
    : fat(model) {}

// These are the kinds this class runs. Both preExecute and complete pass every other kind through
// unchanged.
bool TFileTransfers::handles(int kind) {
    switch (kind) {
    case FatLoad:
    case FatReadHeader:
    case FatReadImage:
    case FatClearBuffer:
    case FatReadChain:
    case FatReadSegment:
    case FatWalkChain:
    case ReadFat:
    case ReadDir:
    case ReadDetailedDir:
    case ReadFile:
    case ReadSectorHeader:
    case SetFile:
    case SetSector:
    case SetSectorSegment:
    case ClearFile:
        return true;
    default:
        return false;
    }
}

// Returns true when the command has been taken over here: its steps were queued, or it failed
// before anything was sent. It returns false when the command should go on as usual, either as a
// head request built here or with no steps to add.
bool TFileTransfers::preExecute(TTarnCommand& command, FileSystemContext& context) {
    if (!handles(command.Kind)) return false;
    // A step whose served command has already failed becomes a no-op: no opcode, already Done.
    if (ancestorFailed(command)) {
        command.Opcode = -1;
        command.State = CommandState::Done;
        return false;
    }
    try {
        // These three kinds are single memory requests to the head, so they are converted in place
        // and sent.
        if (command.Kind == FatReadHeader || command.Kind == FatReadSegment ||
            command.Kind == SetSectorSegment) {
            prepareHeadStep(command);
            return false;
        }
        if (!insertSteps(command, context.queue())) return false;
    } catch (const TarnError& error) {
        return failNow(command, error.message(), context);
    }
    context.executeQueue();
    return true;
}

void TFileTransfers::prepareHeadStep(TTarnCommand& command) {
    switch (command.Kind) {
    case FatReadHeader:
        // Reads the first segment of the FAT area, which holds the FAT chain's next pointer and
        // the header ParseHeader checks.
        memoryRequest(command, HeadOp::ReadMemBlock, fat.FatAddress,
                      QByteArray(1, char(fat.SegmentSize)));
        break;
    case FatReadSegment:
        // Example: sector 5, segment 3 reads 16 bytes at 5*128 + 3*16 = 688.
        checkSector(command.Arg1);
        memoryRequest(command, HeadOp::ReadMemBlock,
                      command.Arg1 * fat.SectorSize + command.Arg2 * fat.SegmentSize,
                      QByteArray(1, char(fat.SegmentSize)));
        break;
    default: {
        // SET SECTOR_SEGMENT writes at most one segment. setSectorSegmentDone sends the bytes
        // beyond it. For example, address 65530 with 16 bytes would end at 65546 and is refused.
        const int address = command.paramInt(0);
        const QByteArray data = fromBase64(command.paramString(1)).left(fat.SegmentSize);
        if (data.isEmpty()) throw TarnError(QStringLiteral("No data to write"));
        if (address < 0 || address + data.size() > AddressSpace)
            throw TarnError(
                formatText(QStringLiteral("Address %d is outside the memory"), {qint64(address)}));
        memoryRequest(command, HeadOp::WriteMemBlock, address,
                      QByteArray(1, char(data.size())) + data);
        break;
    }
    }
}

// The local steps and the client commands put their steps in front of themselves; the command
// runs again once they are done. True when steps were put in front.
bool TFileTransfers::insertSteps(TTarnCommand& command, TTarnCommands& queue) {
    // The pass guard used by the one-pass kinds. The first pass marks Arg2 and adds steps, and the
    // rerun sees Arg2 set and lets the command finish.
    const auto firstPass = [&command] {
        if (command.Arg2 != 0) return false;
        command.Arg2 = 1;
        return true;
    };
    // Queues one segment read per segment, in front of the command. FatReadChain asks for all
    // SegmentsPerSector segments (8 × 16 bytes = one 128-byte sector), while a header needs only
    // segment 0.
    const auto segments = [&](int sector, int count) {
        checkSector(sector);
        for (int segment = 0; segment < count; ++segment) {
            TTarnCommand* read =
                servingThis(queue.insertKindBefore(FatReadSegment, &command), command);
            read->Arg1 = sector;
            read->Arg2 = segment;
        }
    };
    switch (command.Kind) {
    case FatLoad:
        // The header read goes after FatLoad but still serves FatLoad's own parent, so it and the
        // image read it leads to run before the command that asked for the load.
        if (fat.Loaded != 1) servingAlike(queue.insertKindAfter(FatReadHeader, &command), command);
        return false;
    case FatClearBuffer:
        // Starts a chain read with an empty buffer and no visited sectors, so a new read cannot be
        // refused by sectors an earlier chain visited.
        fat.FileBuffer.clear();
        chainRead.clear();
        return false;
    case FatReadImage:
        if (!firstPass()) return false;
        // READ FILE without a name reads the FAT area's chain into FileBuffer, and complete then
        // parses it.
        servingThis(queue.insertBefore(QStringLiteral("READ FILE"), &command), command);
        return true;
    case FatReadChain:
        if (!firstPass()) return false;
        segments(command.Arg1, fat.SegmentsPerSector);
        return true;
    case FatWalkChain:
    case ReadSectorHeader:
        if (!firstPass()) return false;
        // A negative sector means the head of the free chain, the sector that a following SET
        // SECTOR will write.
        if (command.Arg1 < 0) command.Arg1 = fat.FirstFree;
        segments(command.Arg1, 1);
        return true;
    case ReadFat:
        if (!firstPass()) return false;
        servingThis(queue.insertKindBefore(FatReadHeader, &command), command);
        return true;
    case ReadDir:
    case ReadDetailedDir:
        if (!firstPass()) return false;
        servingThis(queue.insertKindBefore(FatLoad, &command), command);
        return true;
    case ReadFile:
        return readFileSteps(command, queue);
    case SetFile:
        return setFileSteps(command, queue);
    case ClearFile:
        return clearFileSteps(command, queue);
    default:
        return false;
    }
}

// With a name the file's chain, without one the FAT area's own chain.
bool TFileTransfers::readFileSteps(TTarnCommand& command, TTarnCommands& queue) {
    if (command.Arg2 != 0) return false;
    command.Arg2 = 1;
    // An empty name selects the FAT chain with size 0, which turns off progress reporting in
    // takeSegment.
    const QString name = command.paramString(0, false);
    int start = fat.FatSector();
    int size = 0;
    if (!name.isEmpty()) {
        const TFatEntry* entry = fat.Find(name, true);
        if (!entry)
            throw TarnError(QStringLiteral("File \"") + name + QStringLiteral("\" not found"));
        start = entry->FirstSector;
        size = entry->Size;
    }
    fat.ReadSize = size;
    // Arg1 keeps the stored size, because the chain read fills whole sector payloads and
    // readFileAnswer must cut the buffer back to the file's bytes.
    command.Arg1 = size;
    servingThis(queue.insertKindBefore(FatClearBuffer, &command), command);
    // FatClearBuffer is inserted first and FatReadChain second, both in front of the command, so
    // the buffer is emptied before the chain is read.
    servingThis(queue.insertKindBefore(FatReadChain, &command), command)->Arg1 = start;
    return true;
}

// Load the FAT; refuse a file that cannot fit before anything changes; free the old file of the
// name; then send the stored bytes along the free chain. The last pass (in complete) writes the
// FAT.
bool TFileTransfers::setFileSteps(TTarnCommand& command, TTarnCommands& queue) {
    const FileText file = fileText(command);
    switch (command.Arg2) {
    case 0:
        servingThis(queue.insertKindBefore(FatLoad, &command), command);
        break;
    case 1:
        // Checked only now, with the FAT loaded, so a file that cannot fit is refused before CLEAR
        // FILE frees the old file of the same name.
        checkFits(file.name, int(StoredForm::compress(file.content).size()));
        servingThis(queue.insertBefore(QStringLiteral("CLEAR FILE ") + file.name, &command),
                    command);
        break;
    case 2: {
        const QByteArray stored = StoredForm::compress(file.content);
        fat.WriteSize = int(stored.size());
        fat.ReadSize = 0;
        fat.WriteName = file.name;
        // The entry is added before its bytes are written and counts as on the head only when the
        // last pass calls MarkOnHead.
        fat.AddEntry(file.name, int(stored.size()));
        servingThis(queue.insertBefore(QStringLiteral("READ SECTOR_HEADER"), &command), command);
        servingThis(queue.insertBefore(QStringLiteral("SET SECTOR ") + base64(stored), &command),
                    command);
        break;
    }
    default:
        return false;
    }
    ++command.Arg2;
    return true;
}

// The free space counts the sectors the old file of the name gives back; the FAT image must
// still fit its own area with the new entry in it.
void TFileTransfers::checkFits(const QString& name, int storedSize) const {
    // The FAT holds the name as 8-bit text ended by a zero byte.
    if (std::any_of(name.begin(), name.end(),
                    [](QChar c) { return c.unicode() == 0 || c.unicode() > 0xFF; }))
        throw TarnError(QStringLiteral("Invalid file name"));
    // This limit is checked before the space check, so an oversize file is refused by size even
    // when the head has room.
    if (storedSize > StoredForm::MaxStoredBytes)
        throw TarnError(formatText(QStringLiteral("File too large: %d bytes stored, at most %d"),
                                   {qint64(storedSize), qint64(StoredForm::MaxStoredBytes)}));
    const TFatEntry* old = fat.Find(name, true);
    // Sectors of the existing file of the same name count as free, because CLEAR FILE gives them
    // back before the write.
    const int available = fat.FreeSectors() + (old ? fat.SectorsFor(old->Size) : 0);
    if (fat.SectorsFor(storedSize) > available)
        throw TarnError(formatText(
            QStringLiteral("Not enough space on the head: %d bytes needed, %d bytes free"),
            {qint64(fat.SectorsFor(storedSize) * fat.SectorSize),
             qint64(available * fat.SectorSize)}));
    // Estimates the image with the new entry: the current image plus the name, its zero byte and
    // 12 more bytes. With the defaults the FAT area spans sectors 224 to 255, so (256 − 224) × 126
    // = 4032 image bytes fit.
    const int imageSize = int(fat.BuildImage().size()) + 4 + int(name.size()) + 1 + 8;
    if (imageSize > (fat.MaxSector - fat.FatSector()) * fat.PayloadSize)
        throw TarnError(QStringLiteral("The FAT has no room for another file"));
}

bool TFileTransfers::clearFileSteps(TTarnCommand& command, TTarnCommands& queue) {
    // Pass 0 loads the FAT if needed. Pass 1 starts the walk, and pass 2 removes the entry and
    // rewrites the FAT. When the FAT is already loaded, pass 0 goes straight on to pass 1.
    if (command.Arg2 == 0) {
        command.Arg2 = 1;
        // Without a loaded FAT nobody knows whether the file is there.
        if (fat.Loaded != 1) {
            servingThis(queue.insertKindBefore(FatLoad, &command), command);
            return true;
        }
    }
    if (command.Arg2 != 1) return false;
    const TFatEntry* entry = fat.Find(command.paramString(0), true);
    // With no file to free, the command finishes at once and complete does nothing, because Arg2
    // is still 1.
    if (!entry) return false; // nothing on the head to free
    checkSector(entry->FirstSector);
    servingThis(queue.insertKindBefore(FatWalkChain, &command), command)->Arg1 = entry->FirstSector;
    // The freed chain becomes the head of the free chain. The old head is kept so that
    // finishWalkSector can link it behind the freed chain's last sector.
    fat.SavedFirstFree = fat.FirstFree;
    fat.FirstFree = entry->FirstSector;
    chainWalked.clear();
    command.Arg2 = 2;
    return true;
}

bool TFileTransfers::complete(TTarnCommand& command, QString& answer, FileSystemContext& context) {
    // Returning true means the command succeeded, and false means that the error text was put in
    // Answer. Skipped steps of a failed command report success so that they add no second error.
    if (!handles(command.Kind) || ancestorFailed(command)) return true;
    TTarnCommands& queue = context.queue();
    try {
        switch (command.Kind) {
        case FatReadHeader:
            // A good header queues the image read right after it, for the same served command.
            if (!fat.ParseHeader(command.AnswerBytes))
                throw TarnError(QStringLiteral("Tarn FAT not formatted"));
            servingAlike(queue.insertKindAfter(FatReadImage, &command), command);
            break;
        case FatReadImage:
            // Arg2 is 1 only on the rerun, after READ FILE has filled FileBuffer with the FAT
            // chain.
            if (command.Arg2 == 1) loadImage(context);
            break;
        case FatReadChain:
            if (command.Arg2 == 1) finishChainSector(command, queue);
            break;
        case FatWalkChain:
            if (command.Arg2 == 1) finishWalkSector(command, queue);
            break;
        case FatReadSegment:
            takeSegment(command);
            break;
        case ReadFat:
            // FatLoad ran in front of this command, so a FAT still not loaded here means that the
            // load failed or the image was empty.
            if (fat.Loaded != 1) throw TarnError(QStringLiteral("Failed to read FAT"));
            answer = Messages::text("strtc_OK");
            break;
        case ReadDir:
            // A client gets the bare names. Otherwise the listing is the table form.
            answer = context.repliesToClient(command) ? fat.ListNames(folderParam(command))
                                                      : fat.ListTable(folderParam(command));
            break;
        case ReadDetailedDir:
            if (fat.Loaded != 1)
                throw TarnError(QStringLiteral("FAT error: FAT invalid or not formatted!"));
            answer = fat.ListDetailed(folderParam(command));
            break;
        case ReadFile:
            answer = readFileAnswer(command, context);
            break;
        case ReadSectorHeader:
            answer = formatText(QStringLiteral("Sector %d, next sector %d"),
                                {qint64(fat.Sector.Number), qint64(fat.Sector.Next)});
            break;
        case SetSector:
            setSector(command, queue);
            break;
        case SetSectorSegment:
            setSectorSegmentDone(command, queue);
            break;
        case SetFile:
            // Only the final pass, after the bytes were sent, marks the entry as on the head and
            // queues the FAT write.
            if (command.Arg2 != 3) break;
            fat.MarkOnHead(fileText(command).name);
            writeFat(queue);
            break;
        case ClearFile:
            if (command.Arg2 != 2) break;
            fat.RemoveEntry(fat.Find(command.paramString(0), true));
            writeFat(queue);
            break;
        default:
            break;
        }
    } catch (const TarnError& error) {
        command.Answer = error.message();
        return false;
    }
    return true;
}

// An empty image is only logged, so the load does not fail. A broken image fails the command, with
// the parser's message prefixed.
void TFileTransfers::loadImage(FileSystemContext& context) {
    try {
        if (!fat.ParseImage(fat.FileBuffer)) {
            context.logError(QStringLiteral("Failed to read FAT"));
            return;
        }
    } catch (const TarnError& error) {
        throw TarnError(QStringLiteral("Failed to read FAT: ") + error.message());
    }
    logInfo(context);
}

void TFileTransfers::logInfo(FileSystemContext& context) const {
    context.log(
        formatText(QStringLiteral("FAT loaded, tarn sector size %d, logical sector size "
                                  "%d, sector count %d"),
                   {qint64(fat.SegmentSize), qint64(fat.SectorSize), qint64(fat.SectorCount)}));
    context.log(fat.ListTable(QString()));
}

void TFileTransfers::takeSegment(TTarnCommand& command) {
    const QByteArray& bytes = command.AnswerBytes;
    if (bytes.size() < fat.SegmentSize)
        throw TarnError(formatText(QStringLiteral("Short memory read at sector %d segment %d"),
                                   {qint64(command.Arg1), qint64(command.Arg2)}));
    TSector& sector = fat.Sector;
    if (command.Arg2 == 0) {
        sector.Number = quint16(command.Arg1);
        // The first two bytes of segment 0 are the next pointer, high byte first. Bytes 0x00 0x05
        // point to sector 5.
        sector.Next = quint16(quint8(bytes[0]) * 256 + quint8(bytes[1]));
        sector.Data = bytes.mid(2, fat.SegmentSize - 2);
    } else {
        sector.Data += bytes.left(fat.SegmentSize);
    }
    sector.Valid = true;
    // Example: ReadSize 500, two sectors buffered (252 bytes) and segment 0 of the third (14
    // bytes) gives 266 × 100 / 500 = 53%. At 100% ReadSize is zeroed, so later segments stop
    // reporting.
    if (fat.ReadSize <= 0) return;
    const qint64 read = fat.FileBuffer.size() + sector.Data.size();
    command.Progress = int(std::min<qint64>(100, read * 100 / fat.ReadSize));
    command.StatusText = QStringLiteral("Reading file");
    if (command.Progress >= 100) fat.ReadSize = 0;
}

void TFileTransfers::checkSector(int sector) const {
    // The sector must lie below MaxSector and must also end inside the two-byte address space.
    if (sector < 0 || sector >= fat.MaxSector || (sector + 1) * fat.SectorSize > AddressSpace)
        throw TarnError(
            formatText(QStringLiteral("Sector %d is outside the memory"), {qint64(sector)}));
}

// A chain that comes back to a sector it passed, or leaves the memory, is refused before it is
// followed.
void TFileTransfers::checkNext(int next, const QSet<int>& seen) const {
    // The check runs before the next sector is queued, so a looping or out-of-range pointer ends
    // the transfer instead of reading forever.
    if (seen.contains(next))
        throw TarnError(
            formatText(QStringLiteral("Sector chain loops back to sector %d"), {qint64(next)}));
    checkSector(next);
}

void TFileTransfers::checkHeaderOf(const TTarnCommand& command) const {
    // The header must be the one this command's segment reads produced, not one left over from
    // another chain.
    if (!fat.Sector.Valid || fat.Sector.Number != command.Arg1)
        throw TarnError(
            formatText(QStringLiteral("Sector %d was not read"), {qint64(command.Arg1)}));
}

void TFileTransfers::finishChainSector(TTarnCommand& command, TTarnCommands& queue) {
    checkHeaderOf(command);
    // Each sector adds its 126 payload bytes. A next pointer of 0 ends the chain, and any other
    // pointer queues a read of that sector right after this one.
    fat.FileBuffer += fat.Sector.Data;
    chainRead.insert(command.Arg1);
    const int next = fat.Sector.Next;
    if (next == 0) return;
    checkNext(next, chainRead);
    servingAlike(queue.insertKindAfter(FatReadChain, &command), command)->Arg1 = next;
}

// The freed chain's last sector takes the old free chain behind it.
void TFileTransfers::finishWalkSector(TTarnCommand& command, TTarnCommands& queue) {
    checkHeaderOf(command);
    chainWalked.insert(command.Arg1);
    const int next = fat.Sector.Next;
    if (next != 0) {
        checkNext(next, chainWalked);
        servingAlike(queue.insertKindAfter(FatWalkChain, &command), command)->Arg1 = next;
        return;
    }
    // At the freed chain's last sector, only its two pointer bytes are rewritten, so that it
    // points at the saved free chain head.
    servingAlike(queue.insertAfter(formatText(QStringLiteral("SET SECTOR_SEGMENT %d %s"),
                                              {qint64(fat.Sector.Number) * fat.SectorSize,
                                               base64(TFat::PointerBytes(fat.SavedFirstFree))}),
                                   &command),
                 command);
}

QString TFileTransfers::readFileAnswer(TTarnCommand& command, const FileSystemContext& context) {
    // Nothing is decoded when neither a client nor the log will see the answer.
    if (!context.repliesToClient(command) && !command.ShowInLog) return {};
    if (command.paramString(0, false).isEmpty()) return hexForm(fat.FileBuffer);
    try {
        return StoredForm::decompress(fat.FileBuffer.left(command.Arg1));
    } catch (const TarnError& error) {
        QFile kept(Folders::dataFile(keptFileName()));
        // The raw stored bytes are kept in the data folder for inspection. If that file cannot be
        // opened, the decompression error is still raised.
        if (kept.open(QIODevice::WriteOnly | QIODevice::Truncate)) kept.write(fat.FileBuffer);
        throw TarnError(QStringLiteral("Decompression error ") + error.message());
    }
}

// Uses the header read last: a data sector goes on along the free chain or ends the file there;
// a FAT sector goes on to the sector after it.
void TFileTransfers::setSector(TTarnCommand& command, TTarnCommands& queue) {
    const QByteArray data = fromBase64(command.paramString(0));
    TSector& sector = fat.Sector;
    if (!sector.Valid) throw TarnError(QStringLiteral("No sector header read"));
    // More than 126 bytes means the data goes on past this sector.
    const bool more = data.size() > fat.PayloadSize;
    int pointer = 0;
    // Data sectors lie below SectorCount and follow the free chain. When the data ends here, the
    // free chain's head moves to this sector's old next.
    if (sector.Number < fat.SectorCount) {
        if (more) {
            pointer = sector.Next;
            if (pointer == 0 || pointer >= fat.SectorCount)
                throw TarnError(formatText(QStringLiteral("The free chain ends at sector %d"),
                                           {qint64(sector.Number)}));
        } else {
            fat.FirstFree = sector.Next;
        }
    } else {
        // FAT sectors are consecutive. Sector.Next is overwritten so that setSectorSegmentDone
        // goes on to sector Number + 1. With the defaults the FAT starts at sector 224, past the
        // 208 data sectors.
        pointer = more ? sector.Number + 1 : 0;
        sector.Next = quint16(pointer);
    }
    if (pointer > fat.MaxSector) throw TarnError(QStringLiteral("Invalid fat next pointer!"));
    servingAlike(queue.insertAfter(formatText(QStringLiteral("SET SECTOR_SEGMENT %d %s"),
                                              {qint64(sector.Number) * fat.SectorSize,
                                               base64(TFat::PointerBytes(pointer) + data)}),
                                   &command),
                 command);
}

void TFileTransfers::setSectorSegmentDone(TTarnCommand& command, TTarnCommands& queue) {
    const int address = command.paramInt(0);
    // The parameter holds the full remaining bytes, of which the head write took the first
    // segment. The rest is what this sector or the next one still needs.
    const QByteArray rest = fromBase64(command.paramString(1)).mid(fat.SegmentSize);
    if (!fat.WriteName.isEmpty() && fat.WriteSize > 0) {
        command.Progress =
            std::clamp(int((fat.WriteSize - rest.size()) * 100 / fat.WriteSize), 0, 100);
        command.StatusText = QStringLiteral("Writing file");
    }
    if (rest.isEmpty()) return;
    const int next = address + fat.SegmentSize;
    // Example: sector 10 is written at 1280, 1296 … 1392. After 1392 the next address, 1408, is 11
    // × 128, so that sector is full.
    if (next % fat.SectorSize != 0) {
        servingAlike(queue.insertAfter(formatText(QStringLiteral("SET SECTOR_SEGMENT %d %s"),
                                                  {qint64(next), base64(rest)}),
                                       &command),
                     command);
        return;
    }
    // A full sector continues in the sector its header points to. The header is read first, so
    // setSector can see where the chain goes on from there.
    const int following = fat.Sector.Next != 0 ? fat.Sector.Next : fat.FirstFree;
    TTarnCommand* header = servingAlike(
        queue.insertAfter(formatText(QStringLiteral("READ SECTOR_HEADER %d"), {qint64(following)}),
                          &command),
        command);
    servingAlike(queue.insertAfter(QStringLiteral("SET SECTOR ") + base64(rest), header), command);
}

void TFileTransfers::writeFat(TTarnCommands& queue) {
    // Clearing the write name stops progress reporting for the FAT write itself.
    fat.WriteName.clear();
    fat.ReadSize = 0;
    queue.addInternal(
        formatText(QStringLiteral("READ SECTOR_HEADER %d"), {qint64(fat.FatSector())}));
    queue.addInternal(QStringLiteral("SET SECTOR ") + base64(fat.BuildImage()));
}

void TFileTransfers::format(FileSystemContext& context) {
    fat.Clear();
    context.log(QStringLiteral("Formatting FAT, please wait..."));
    TTarnCommands& queue = context.queue();
    // Every data sector gets only its two pointer bytes, pointing at the sector after it, so the
    // whole data area becomes one free chain starting at sector 0.
    for (int sector = 0; sector < fat.SectorCount; ++sector)
        queue.addInternal(
            formatText(QStringLiteral("SET SECTOR_SEGMENT %d %s"),
                       {qint64(sector) * fat.SectorSize, base64(TFat::PointerBytes(sector + 1))}));
    writeFat(queue);
    queue.addInternal(QStringLiteral("LOG Finished formatting."));
    context.executeQueue();
}

QString TFileTransfers::folderParam(const TTarnCommand& command) const {
    return command.paramString(0, false);
}
