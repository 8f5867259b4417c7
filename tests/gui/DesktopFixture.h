#pragma once

#include "app/TformMain.h"
#include "base/Folders.h"
#include "gui/MainWindow.h"
#include "support/TempDataDir.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

// A main object with its main window on a data folder of the test's own. The program folder is
// the source tree's data folder, where the virtual instrument finds its spectrum.
class DesktopFixture {
public:
    DesktopFixture() {
        Folders::init(QStringLiteral(TARN_SOURCE_DATA), data.path());
        // As in the program: windows come and go while the main window may be in the tray.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    ~DesktopFixture() {
        window.reset();
        main.reset();
    }

    // Loads the configuration and shows the main window.
    MainWindow& start(const QByteArray& configuration) {
        data.write(QStringLiteral("TarnServerConfig.xml"), configuration);
        main = std::make_unique<TformMain>();
        window = std::make_unique<MainWindow>(*main);
        main->create();
        main->housekeepingTimer().stop();
        window->bringBack();
        return *window;
    }
    template <class T> T* find(const char* name) const {
        return window->findChild<T*>(QLatin1String(name));
    }

    TempDataDir data;
    std::unique_ptr<TformMain> main;
    std::unique_ptr<MainWindow> window;
};

inline QByteArray configurationWith(const QByteArray& servers, const QByteArray& rest = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TARN_Server_settings><settings>"
           "<servers>" +
           servers + "</servers>" + rest + "</settings></TARN_Server_settings>";
}

// Runs `step` on the modal dialog once one is open (a dialog's exec() holds the caller).
inline void onModalDialog(std::function<void(QWidget*)> step) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, step] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            poll->stop();
            poll->deleteLater();
            step(dialog);
        }
    });
    poll->start();
}
