#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class SoftwareHead;
class SoftwareHeadFaults;
class SoftwareHeadSession;

// A software head behind a pseudo-terminal: whoever opens devicePath() talks to the head as to
// a serial port. The slave side is held open here too, so that a client closing and reopening
// the device does not end the pty.
class SoftwareHeadPty : public QObject {
    Q_OBJECT
public:
    SoftwareHeadPty(SoftwareHead& head, SoftwareHeadFaults& faults, QObject* parent = nullptr);
    ~SoftwareHeadPty() override;

    // False when no pty could be had; errorText() says why.
    bool isOpen() const { return masterFd >= 0; }
    QString errorText() const { return error; }
    QString devicePath() const { return path; }
    SoftwareHeadSession& session() { return *headSession; }

private:
    bool open();
    void readAvailable();
    void write(const QByteArray& bytes);

    int masterFd = -1;
    int slaveFd = -1;
    QString path;
    QString error;
    QSocketNotifier* notifier = nullptr;
    SoftwareHeadSession* headSession = nullptr;
};
