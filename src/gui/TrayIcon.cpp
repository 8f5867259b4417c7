/*
 * Builds the tray menu with two entries that emit the configure and shutdown signals. A single or
 * double click on the icon also asks for configuration.
 */
#include "gui/TrayIcon.h"

TrayIcon::TrayIcon(const QIcon& image, QObject* parent)
    : QObject(parent)
    , icon(image) {
    trayMenu.setObjectName(QStringLiteral("pmTray"));
    trayMenu.addAction(QStringLiteral("Configure Tarn Server"), this,
                       &TrayIcon::configureRequested);
    trayMenu.addAction(QStringLiteral("Shutdown Tarn Server"), this, &TrayIcon::shutdownRequested);
    icon.setContextMenu(&trayMenu);
    icon.setToolTip(QStringLiteral("Tarn Server"));
    connect(&icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // A context click opens the menu instead, and a middle click emits nothing.
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                    emit configureRequested();
            });
}
