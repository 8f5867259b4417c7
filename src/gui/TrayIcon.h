#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

// The notification-area icon with its two-entry menu. Only made where the desktop has a tray.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(const QIcon& icon, QObject* parent = nullptr);
    static bool isAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

    void show() { icon.show(); }
    void hide() { icon.hide(); }
    QMenu& menu() { return trayMenu; }

signals:
    void configureRequested(); // "Configure Tarn Server", or a click on the icon
    void shutdownRequested();  // "Shutdown Tarn Server"

private:
    QMenu trayMenu; // before the icon, which refers to it
    QSystemTrayIcon icon;
};
