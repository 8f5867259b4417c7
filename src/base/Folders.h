#pragma once

#include <QString>

// The process-wide folders, fixed once at start. Every path ends with "/".
class Folders {
public:
    // dataFolderOverride replaces the per-user data folder (the --data-dir option; tests use it).
    static void init(const QString& programFolder, const QString& dataFolderOverride = QString());

    static QString programFolder();
    static QString dataFolder();
    static QString logFolder();
    static QString configFile();
    static QString programFile(const QString& name) { return programFolder() + name; }
    static QString dataFile(const QString& name) { return dataFolder() + name; }

    static QString defaultDataFolder();
};
