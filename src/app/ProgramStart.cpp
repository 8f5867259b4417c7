/*
 * Carries a start from the command line to the event loop. Options are read, and help, version or
 * errors end the start early. The display decides between desktop and headless, and runServer
 * brings the main object up. runServer takes the single-instance lock before any main object
 * exists, wires signals and wakes to it, and queues a script to start once the loop runs.
 */
#include "app/ProgramStart.h"

#include "app/DisplayProbe.h"
#include "app/HeadlessFrontEnd.h"
#include "app/HeadlessScript.h"
#include "app/SignalBridge.h"
#include "app/SingleInstance.h"
#include "app/TarnApplication.h"
#include "app/TformMain.h"
#include "base/Folders.h"
#include "base/Operator.h"

#include <QFile>
#include <QStringList>
#include <cstdio>

void prepareProcess() {
    // Without TZ, the C library looks at /etc/localtime again for every local time it makes;
    // the server makes several per command.
    if (qEnvironmentVariableIsEmpty("TZ") && QFile::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
}

StartOptions readStartOptions(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return parseStartOptions(arguments);
}

std::optional<int> endBeforeStart(const StartOptions& options) {
    if (!options.errors.isEmpty()) {
        // Errors, then the usage text, go to standard error, and the exit code is 2.
        std::fprintf(stderr, "%s\n%s", qPrintable(options.errors.join('\n')),
                     qPrintable(usageText()));
        return 2;
    }
    // Asking for help must not wake or start a server.
    if (options.help || options.version) {
        std::fputs(qPrintable(options.help ? usageText() : versionText()), stdout);
        return 0;
    }
    return std::nullopt;
}

bool wantsDesktop(const StartOptions& options) {
    // A script run is a headless errand whatever the display.
    if (options.headless || !options.scriptFile.isEmpty()) return false;
    const QString x11 = qEnvironmentVariable("DISPLAY");
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    // With no display named, the start goes headless without any probe.
    if (x11.isEmpty() && wayland.isEmpty()) return false;
    // Example: DISPLAY=":0" with no X server running prints the notice and returns false.
    if (displayReachable(x11, wayland, qEnvironmentVariable("XDG_RUNTIME_DIR"))) return true;
    std::fprintf(stderr, "No display answers at %s: running headless\n",
                 qPrintable(x11.isEmpty() ? wayland : x11));
    return false;
}

int runServer(const StartOptions& options, const FrontEndFactory& makeFrontEnd) {
    QCoreApplication::setApplicationName(QStringLiteral("TarnServer"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARN_VERSION));
    Folders::init(QCoreApplication::applicationDirPath(), options.dataFolder);

    SingleInstance instance;
    // A second start hands over its argument and ends with 0; the first start holds the lock until
    // instance is destroyed when this function returns.
    if (options.singleInstance && !instance.acquire(options.wakeArgument)) return 0;

    if (TformMain::helpFile().isEmpty())
        Operator::current().showMessage(QStringLiteral("Help file not found"));

    TformMain mainObject;
    const std::unique_ptr<QObject> frontEnd = makeFrontEnd(mainObject, options);
    SignalBridge signalBridge;
    QObject::connect(&instance, &SingleInstance::wakeReceived, &mainObject, &TformMain::wake);
    QObject::connect(&signalBridge, &SignalBridge::sessionEnding, &mainObject,
                     [&] { mainObject.shutdown(TformMain::ShutdownTrigger::SessionEnd); });
    QObject::connect(&signalBridge, &SignalBridge::shutdownRequested, &mainObject,
                     [&] { mainObject.shutdown(TformMain::ShutdownTrigger::Tray); });

    mainObject.networkOverrides = options.networkSettings;
    mainObject.create();
    HeadlessScript script(mainObject, options.scriptFile, options.scriptInstrument);
    if (!options.scriptFile.isEmpty())
        QMetaObject::invokeMethod(&script, &HeadlessScript::start, Qt::QueuedConnection);
    return script.exitCode(QCoreApplication::exec());
}

int runHeadless(int argc, char** argv, const StartOptions& options) {
    TarnApplication app(argc, argv);
    // The headless front end ignores the options.
    return runServer(options, [](TformMain& mainObject, const StartOptions&) {
        return std::make_unique<HeadlessFrontEnd>(mainObject);
    });
}
