#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <memory>

// A head on the far side of a real pty: it cuts request frames out of what the server writes,
// records their payloads and answers through `respond`, whose result is written back as it is
// (tests encode, corrupt or drop answers there).
class PtyHead : public QObject {
    Q_OBJECT
public:
    // Takes a request payload (address, 0x00, operation code, parameters); returns the bytes to
    // write back, empty for silence.
    using Responder = std::function<QByteArray(const QByteArray& payload)>;

    PtyHead();
    ~PtyHead() override;

    QString devicePath() const { return slavePath; }
    void write(const QByteArray& bytes);
    QList<int> opcodes() const; // of every request so far, in order

    Responder respond;
    QList<QByteArray> requests;

private:
    void readMaster();

    int master = -1;
    int slave = -1;
    QString slavePath;
    QByteArray pending;
    std::unique_ptr<QSocketNotifier> notifier;
};
