/*
 * Parses the command line into StartOptions in one pass and collects every problem in errors
 * rather than stopping at the first. Network options come from a table that maps each option to
 * its settings element and a value check. The other options are matched one by one, and
 * singleinstance is accepted with or without "--" and in any case. The wake argument is the first
 * argument, or the second when the first is "open".
 */
#include "app/StartOptions.h"

#include <QHostAddress>

namespace {
struct NetworkOption {
    const char* option;
    const char* element;
    // Port accepts 0 to 65535, Address only a literal IPv4 or IPv6 address, Host any non-empty
    // text.
    enum Kind { Port, Address, Host } kind;
};
const NetworkOption networkOptions[] = {
    {"discovery-port", "DiscoveryPort", NetworkOption::Port},
    {"discovery-bind", "DiscoveryBindAddress", NetworkOption::Address},
    {"discovery-broadcast", "DiscoveryBroadcastAddress", NetworkOption::Address},
    {"smtp-port", "SMTP_Port", NetworkOption::Port},
    {"bugreport-host", "BugReportHost", NetworkOption::Host},
};

bool acceptable(NetworkOption::Kind kind, const QString& value) {
    bool ok = false;
    switch (kind) {
    case NetworkOption::Port:
        // The left operand runs first, so ok is set before it is read; "70000" and "x" both fail.
        return value.toUInt(&ok) <= 65535 && ok;
    case NetworkOption::Address:
        // setAddress parses literals only, so a name such as "localhost" is refused.
        return QHostAddress().setAddress(value);
    case NetworkOption::Host:
        return !value.isEmpty();
    }
    return false;
}

// "--name VALUE" or "--name=VALUE"; returns true when the argument was one of them.
bool takeNetworkOption(const QStringList& arguments, int& i, StartOptions& options) {
    const QString& argument = arguments.at(i);
    for (const NetworkOption& known : networkOptions) {
        // Example: "--smtp-port 2525" and "--smtp-port=2525" both add ("SMTP_Port", "2525").
        const QString name = QStringLiteral("--") + QLatin1String(known.option);
        QString value;
        if (argument == name) {
            if (i + 1 >= arguments.size()) {
                options.errors << name + QStringLiteral(" needs a value");
                return true;
            }
            // The next argument is taken as the value even when it starts with "--".
            value = arguments.at(++i);
        } else if (argument.startsWith(name + QLatin1Char('='))) {
            value = argument.mid(name.size() + 1);
        } else {
            continue;
        }
        if (acceptable(known.kind, value))
            options.networkSettings.append({QLatin1String(known.element), value});
        else
            options.errors << QStringLiteral("%1: \"%2\" cannot be used").arg(name, value);
        // Returning true for a refused value too keeps the main loop from matching this argument
        // again.
        return true;
    }
    return false;
}

// A script runs headless and needs its instrument.
void readScriptOptions(StartOptions& options) {
    // This reports the case where exactly one of the two was given.
    if (options.scriptFile.isEmpty() != options.scriptInstrument.isEmpty())
        options.errors << QStringLiteral("--script and --instrument go together");
    if (!options.scriptFile.isEmpty()) options.headless = true;
}
} // namespace

StartOptions parseStartOptions(const QStringList& arguments) {
    StartOptions options;
    options.showMainWindow = !arguments.isEmpty() && arguments.first() == QLatin1String("show");
    const bool openFirst =
        !arguments.isEmpty() &&
        arguments.first().compare(QLatin1String("open"), Qt::CaseInsensitive) == 0;
    // value() gives an empty string past the end: "open report.txt" hands over "report.txt", and
    // no arguments give an empty wake argument.
    options.wakeArgument = arguments.value(openFirst ? 1 : 0);
    // An argument that matches no branch is ignored and not reported.
    for (int i = 0; i < arguments.size(); ++i) {
        // The index may already have moved past a value that was taken here.
        if (takeNetworkOption(arguments, i, options)) continue;
        const QString& argument = arguments.at(i);
        QString bare = argument;
        // "--" is stripped only to find the name and value; the later branches still compare the
        // full argument, so only singleinstance matches without "--".
        if (bare.startsWith(QLatin1String("--"))) bare = bare.mid(2);
        const qsizetype equals = bare.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? bare : bare.left(equals);
        const QString value = equals < 0 ? QString() : bare.mid(equals + 1);
        if (name.compare(QLatin1String("singleinstance"), Qt::CaseInsensitive) == 0) {
            // Only the exact value "f" switches it off; "singleinstance" or "singleinstance=t"
            // leaves it on.
            if (value == QLatin1String("f")) options.singleInstance = false;
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            options.help = true;
        } else if (argument == QLatin1String("--version")) {
            options.version = true;
        } else if (argument == QLatin1String("--headless")) {
            options.headless = true;
        } else if (argument == QLatin1String("--data-dir")) {
            if (i + 1 < arguments.size())
                options.dataFolder = arguments.at(++i);
            else
                options.errors << QStringLiteral("--data-dir needs a folder");
        } else if (name == QLatin1String("data-dir") && argument.startsWith(QLatin1String("--"))) {
            // "--data-dir=DIR" form; "--data-dir=" sets an empty folder.
            options.dataFolder = value;
        } else if (argument == QLatin1String("--script") ||
                   argument == QLatin1String("--instrument")) {
            // Both take the next argument, and a repeated option keeps its last value.
            QString& target = argument == QLatin1String("--script") ? options.scriptFile
                                                                    : options.scriptInstrument;
            if (i + 1 < arguments.size())
                target = arguments.at(++i);
            else
                options.errors << argument + QStringLiteral(" needs a value");
        }
    }
    // Checked after every argument is read, so the order of --script and --instrument does not
    // matter.
    readScriptOptions(options);
    return options;
}

QString usageText() {
    return QStringLiteral(
        "Usage: tarnserver [show] [--headless] [--data-dir DIR] [singleinstance=f]\n"
        "                  [--script FILE --instrument NAME|PORT]\n"
        "       tarnserver --help | --version\n"
        "  show               show the main window at start (GUI only)\n"
        "  --headless         run without a display, answering questions as their countdown would\n"
        "  --data-dir DIR     use DIR instead of ~/.local/share/Quorvane/Tarn Server/\n"
        "  singleinstance=f   allow a second running program on this computer\n"
        "  --discovery-port N, --discovery-bind ADDRESS, --discovery-broadcast ADDRESS\n"
        "                     where discovery requests are answered (2602, every interface,\n"
        "                     255.255.255.255)\n"
        "  --smtp-port N      the mail server's port for the address mail (25)\n"
        "  --bugreport-host HOST[:PORT]  where bug reports are posted (/bugreport)\n"
        "  --script FILE --instrument NAME|PORT\n"
        "                     run the command script once against that instrument, print its\n"
        "                     replies and summary, then end (headless; exit code 1 on errors)\n"
        "  --help, -h         print this text and exit\n"
        "  --version          print the version and exit\n"
        "See tarnserver(1).\n");
}

QString versionText() {
    return QStringLiteral("tarnserver " TARN_VERSION "\n");
}
