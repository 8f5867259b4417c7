#include "app/StartOptions.h"

#include "base/TarnError.h"

namespace {
// "--name VALUE" or "--name=VALUE"; false when the argument is another one.
bool takeValue(const QStringList& arguments, int& i, const QString& name, QString& value,
               QStringList& errors) {
    const QString& argument = arguments.at(i);
    if (argument.startsWith(name + QLatin1Char('='))) {
        value = argument.mid(name.size() + 1);
        return true;
    }
    if (argument != name) return false;
    if (i + 1 < arguments.size())
        value = arguments.at(++i);
    else
        errors << name + QStringLiteral(" needs a value");
    return true;
}

void readRelayStart(const QString& text, StartOptions& options) {
    try {
        options.relay = parseRelayStart(text);
    } catch (const TarnError& error) {
        options.errors << error.message();
    }
}
} // namespace

StartOptions parseStartOptions(const QStringList& arguments) {
    StartOptions options;
    options.showMainWindow = !arguments.isEmpty() && arguments.first() == QLatin1String("show");
    const bool openFirst =
        !arguments.isEmpty() &&
        arguments.first().compare(QLatin1String("open"), Qt::CaseInsensitive) == 0;
    options.wakeArgument = arguments.value(openFirst ? 1 : 0);
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        QString relayText;
        if (takeValue(arguments, i, QStringLiteral("--relay"), relayText, options.errors)) {
            readRelayStart(relayText, options);
            continue;
        }
        if (takeValue(arguments, i, QStringLiteral("--relay-host"), options.relayHost,
                      options.errors))
            continue;
        QString bare = argument;
        if (bare.startsWith(QLatin1String("--"))) bare = bare.mid(2);
        const qsizetype equals = bare.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? bare : bare.left(equals);
        const QString value = equals < 0 ? QString() : bare.mid(equals + 1);
        if (name.compare(QLatin1String("singleinstance"), Qt::CaseInsensitive) == 0) {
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
            options.dataFolder = value;
        }
    }
    return options;
}

QString usageText() {
    return QStringLiteral(
        "Usage: tarnserver [show] [--headless] [--data-dir DIR] [singleinstance=f]\n"
        "                  [--relay INSTRUMENT,PROTOCOL,PORT [--relay-host HOST]]\n"
        "       tarnserver --help | --version\n"
        "  show               show the main window at start (GUI only)\n"
        "  --headless         run without a display, answering questions as their countdown would\n"
        "  --data-dir DIR     use DIR instead of ~/.local/share/Quorvane/Tarn Server/\n"
        "  singleinstance=f   allow a second running program on this computer\n"
        "  --relay INSTRUMENT,PROTOCOL,PORT\n"
        "                     relay the instrument (client port, Name or serial) through the "
        "relay\n"
        "                     service (protocol auto, http or custom) on PORT\n"
        "  --relay-host HOST  the relay service host for this run\n"
        "  --help, -h         print this text and exit\n"
        "  --version          print the version and exit\n"
        "See tarnserver(1).\n");
}

QString versionText() {
    return QStringLiteral("tarnserver " TARN_VERSION "\n");
}
