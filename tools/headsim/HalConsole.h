#pragma once

#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;

// The text side of a hal> adapter: CR-ended command lines in, CR-ended answers out. It knows
// the mass-spectrometer power switch, which decides whether the relay port gets answers.
class HalConsole : public QObject {
    Q_OBJECT
public:
    explicit HalConsole(QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    QString errorText() const;
    bool massSpecOn() const { return powered; }
    void setMassSpec(bool on) { powered = on; }
    // The answer line (without its CR) to one command line, empty for a blank line.
    QString answer(const QString& line);

private:
    void accept();
    void readLines(QTcpSocket* socket);

    QTcpServer* server;
    bool powered = true;
};
