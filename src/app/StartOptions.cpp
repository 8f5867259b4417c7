#include "app/StartOptions.h"

namespace {
// A script runs headless and needs its instrument.
void readScriptOptions(StartOptions& options) {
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
    options.wakeArgument = arguments.value(openFirst ? 1 : 0);
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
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
        } else if (argument == QLatin1String("--script") ||
                   argument == QLatin1String("--instrument")) {
            QString& target = argument == QLatin1String("--script") ? options.scriptFile
                                                                    : options.scriptInstrument;
            if (i + 1 < arguments.size())
                target = arguments.at(++i);
            else
                options.errors << argument + QStringLiteral(" needs a value");
        }
    }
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
