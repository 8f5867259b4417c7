#pragma once

#include <QString>
#include <QStringList>

// What the command line asks of this start.
struct StartOptions {
    bool showMainWindow = false; // first argument exactly "show"
    bool singleInstance = true;  // "singleinstance=f" (or "--singleinstance=f") switches it off
    bool headless = false;       // "--headless"
    QString dataFolder;          // "--data-dir DIR"
    QString scriptFile;          // "--script FILE": run it once, then end (headless)
    QString scriptInstrument;    // "--instrument NAME-or-PORT": what the script runs against
    bool help = false;           // "--help" or "-h": print the usage and exit
    bool version = false;        // "--version": print the version and exit
    QString wakeArgument;        // what a second start hands to the running one
    QStringList errors;          // options that could not be understood
};

// arguments excludes the program name.
StartOptions parseStartOptions(const QStringList& arguments);

QString usageText();
QString versionText();
