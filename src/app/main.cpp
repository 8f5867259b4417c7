#include "app/HeadlessFrontEnd.h"
#include "app/HeadlessScript.h"
#include "app/SignalBridge.h"
#include "app/SingleInstance.h"
#include "app/StartOptions.h"
#include "app/TarnApplication.h"
#include "app/TformMain.h"
#include "base/Folders.h"
#include "base/Operator.h"

#include <QDir>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv) {
    // Without TZ, the C library looks at /etc/localtime again for every local time it makes;
    // the server makes several per command.
    if (qEnvironmentVariableIsEmpty("TZ") && QFile::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
    TarnApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("TarnServer"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARN_VERSION));

    const StartOptions options = parseStartOptions(QCoreApplication::arguments().mid(1));
    if (!options.errors.isEmpty()) {
        std::fprintf(stderr, "%s\n%s", qPrintable(options.errors.join('\n')),
                     qPrintable(usageText()));
        return 2;
    }
    // Before the single-instance rule: asking for help must not wake or start a server.
    if (options.help || options.version) {
        std::fputs(qPrintable(options.help ? usageText() : versionText()), stdout);
        return 0;
    }
    Folders::init(QCoreApplication::applicationDirPath(), options.dataFolder);

    SingleInstance instance;
    if (options.singleInstance && !instance.acquire(options.wakeArgument)) return 0;

    if (!QFile::exists(Folders::programFile(QStringLiteral("tarnserver.html"))))
        Operator::current().showMessage(QStringLiteral("Help file not found"));

    TformMain mainWindow;
    HeadlessFrontEnd frontEnd(mainWindow);
    SignalBridge signalBridge;
    QObject::connect(&instance, &SingleInstance::wakeReceived, &mainWindow, &TformMain::wake);
    QObject::connect(&signalBridge, &SignalBridge::sessionEnding, &mainWindow,
                     [&] { mainWindow.shutdown(TformMain::ShutdownTrigger::SessionEnd); });
    QObject::connect(&signalBridge, &SignalBridge::shutdownRequested, &mainWindow,
                     [&] { mainWindow.shutdown(TformMain::ShutdownTrigger::Tray); });

    mainWindow.create();
    HeadlessScript script(mainWindow, options.scriptFile, options.scriptInstrument);
    if (!options.scriptFile.isEmpty())
        QMetaObject::invokeMethod(&script, &HeadlessScript::start, Qt::QueuedConnection);
    return script.exitCode(app.exec());
}
