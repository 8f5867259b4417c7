#include "app/ProgramStart.h"
#include "app/TarnApplication.h"
#include "app/TformMain.h"
#include "gui/DesktopOperator.h"
#include "gui/MainWindow.h"

#include <QApplication>
#include <QSessionManager>

// The program's entry: the windowed front end where there is a display and --headless is not
// given, the headless one otherwise. Both drive the same main object.
int main(int argc, char** argv) {
    prepareProcess();
    const StartOptions options = readStartOptions(argc, argv);
    if (const auto exitCode = endBeforeStart(options)) return *exitCode;
    if (!wantsDesktop(options)) return runHeadless(argc, argv, options);

    GuardedApplication<QApplication> app(argc, argv);
    // Instrument windows come and go while the main window may sit in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    DesktopOperator desktopOperator;
    return runServer(options, [](TformMain& mainObject, const StartOptions& start) {
        auto window = std::make_unique<MainWindow>(mainObject);
        QObject::connect(&mainObject, &TformMain::closeRequested, qApp, &QCoreApplication::quit,
                         Qt::QueuedConnection);
#if QT_CONFIG(sessionmanager)
        // The desktop's logout asks first: save and go down without a question.
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, &mainObject,
                         [&mainObject](QSessionManager&) {
                             mainObject.shutdown(TformMain::ShutdownTrigger::SessionEnd);
                         });
#endif
        if (start.showMainWindow) window->bringBack();
        return window;
    });
}
