#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

class FileSystemContext;
class TFat;
class TTarnCommand;
class TTarnCommands;

// The head's file system worked with nothing but 16-byte memory reads and writes: every step is
// a queue entry that puts its follow-up steps next to itself, so a transfer runs back to back
// while each exchange still goes through the queue's retries and time-outs. A step whose
// command already failed does nothing, so a failed transfer stops at its first fault.
class TFileTransfers {
public:
    explicit TFileTransfers(TFat& fat);

    static bool handles(int kind);
    // Before a command is sent or completed: true when it put steps in front of itself (the pump
    // was restarted) or failed; false when it goes on to the head or to completion.
    bool preExecute(TTarnCommand& command, FileSystemContext& context);
    // After the head answered (or at once for a local step): the step's effect and the reply.
    // False when the command is to fail with its Answer.
    bool complete(TTarnCommand& command, QString& answer, FileSystemContext& context);

    // Queues the whole format: the free chain through every data sector, an empty FAT, and the
    // log line that tells it finished.
    void format(FileSystemContext& context);
    // Appends the FAT write (its image as it stands now) to the queue.
    void writeFat(TTarnCommands& queue);

    // The FAT's geometry and its table, in the instrument log.
    void logInfo(FileSystemContext& context) const;

    // The raw bytes of a read that would not decompress are kept in this file of the data folder.
    static QString keptFileName() { return QStringLiteral("storedfile.txt"); }

private:
    bool insertSteps(TTarnCommand& command, TTarnCommands& queue);
    bool readFileSteps(TTarnCommand& command, TTarnCommands& queue);
    bool setFileSteps(TTarnCommand& command, TTarnCommands& queue);
    bool clearFileSteps(TTarnCommand& command, TTarnCommands& queue);
    void checkFits(const QString& name, int storedSize) const;
    void prepareHeadStep(TTarnCommand& command);
    void loadImage(FileSystemContext& context);
    void takeSegment(TTarnCommand& command);
    void checkHeaderOf(const TTarnCommand& command) const;
    void finishChainSector(TTarnCommand& command, TTarnCommands& queue);
    void finishWalkSector(TTarnCommand& command, TTarnCommands& queue);
    void checkNext(int next, const QSet<int>& seen) const;
    void checkSector(int sector) const;
    QString readFileAnswer(TTarnCommand& command, const FileSystemContext& context);
    void setSector(TTarnCommand& command, TTarnCommands& queue);
    void setSectorSegmentDone(TTarnCommand& command, TTarnCommands& queue);
    QString folderParam(const TTarnCommand& command) const;

    TFat& fat;
    QSet<int> chainRead;   // sectors of the chain being read
    QSet<int> chainWalked; // sectors of the chain being freed
};
