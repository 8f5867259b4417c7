#pragma once

#include "relay/RelayState.h"

#include <QString>
#include <QStringList>
#include <optional>

// What the command line asks of this start.
struct StartOptions {
    bool showMainWindow = false; // first argument exactly "show"
    bool singleInstance = true;  // "singleinstance=f" (or "--singleinstance=f") switches it off
    bool headless = false;       // "--headless"
    QString dataFolder;          // "--data-dir DIR"
    bool help = false;           // "--help" or "-h": print the usage and exit
    bool version = false;        // "--version": print the version and exit
    QString wakeArgument;        // what a second start hands to the running one
    QStringList errors;          // options that could not be understood

    // "--relay INSTRUMENT,PROTOCOL,PORT": relay that instrument from the start, through the
    // relay service host of "--relay-host HOST" (for this run only) or of the settings.
    std::optional<RelayStart> relay;
    QString relayHost;
};

// arguments excludes the program name.
StartOptions parseStartOptions(const QStringList& arguments);

QString usageText();
QString versionText();
