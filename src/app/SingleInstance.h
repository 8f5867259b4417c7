#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running program per computer: the first start holds an exclusive lock for its whole life
// and listens for wake messages; a later start hands its argument over and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process may run. False: another instance runs and has been told.
    bool acquire(const QString& wakeArgument);

    // The lock file and wake channel live in /tmp unless TARN_INSTANCE_DIR names another folder.
    static QString lockPath();
    static QString wakeChannel();

signals:
    void wakeReceived(const QString& argument);

private:
    bool tellRunningInstance(const QString& argument);
    void listenForWakes();

    int lockFd = -1;
    QLocalServer wakeServer;
};
