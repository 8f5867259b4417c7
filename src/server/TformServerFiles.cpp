// The operator's commands for the head's file system: each queues client-language commands, so
// the window only calls them.
#include "server/TformServer.h"

#include "base/Folders.h"
#include "base/Operator.h"
#include "commands/TarnCommands.h"
#include "engine/Pipeline.h"

#include <QFile>

namespace {
// One head path, written with a backslash, serves both reading and writing the settings file.
const QString settingsFile = QStringLiteral("settings\\settings.xml");
} // namespace

const TFat& TformServer::fat() const {
    return pump->fat;
}

bool TformServer::formatFileSystem() {
    noteManualAction();
    // Only an explicit Yes formats the head; any other answer returns false with nothing queued.
    if (Operator::current().ask(QStringLiteral("Are you sure?"), Operator::Buttons::YesNo) !=
        Operator::Answer::Yes)
        return false;
    pump->files.format(*pump);
    return true;
}

void TformServer::showDirectory() {
    noteManualAction();
    // Until the FAT has been loaded (Loaded == 1), READ FAT is queued; after that the detailed
    // listing is asked for. ShowInLog puts the reply in the log.
    queue
        ->addInternal(pump->fat.Loaded == 1 ? QStringLiteral("READ DETAILED_DIR")
                                            : QStringLiteral("READ FAT"))
        ->ShowInLog = true;
    executeQueue();
}

void TformServer::readSettingsFile() {
    readHeadFile(settingsFile);
}

void TformServer::writeSettingsFile() {
    QFile file(Folders::programFile(QStringLiteral("inssettings.xml")));
    // A missing or unreadable local file sends empty contents to the head instead of stopping.
    const QString text =
        file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    writeHeadFile(settingsFile, text);
}

void TformServer::readHeadFile(const QString& name) {
    noteManualAction();
    queue->addInternal(QStringLiteral("READ FILE ") + name)->ShowInLog = true;
    executeQueue();
}

void TformServer::writeHeadFile(const QString& name, const QString& contents) {
    noteManualAction();
    // Unlike the reads, this write's reply is not marked for the log.
    queue->addInternal(QStringLiteral("SET FILE ") + name + QLatin1Char(' ') + contents);
    executeQueue();
}

void TformServer::logFatInfo() {
    pump->files.logInfo(*pump);
}
