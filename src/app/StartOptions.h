#pragma once

#include <QList>
#include <QPair>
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
    // "--discovery-port N", "--discovery-bind ADDRESS", "--discovery-broadcast ADDRESS",
    // "--smtp-port N", "--bugreport-host HOST[:PORT]": element of "settings/network" and value.
    QList<QPair<QString, QString>> networkSettings;
};

// arguments excludes the program name.
StartOptions parseStartOptions(const QStringList& arguments);

QString usageText();
QString versionText();
