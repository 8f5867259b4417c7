#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

// A head behind a network bridge on 127.0.0.1: one listening port, the same request handling as
// the pty head.
class TcpHead : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<QByteArray(const QByteArray& payload)>;

    TcpHead();
    quint16 port() const { return listener.serverPort(); }
    QList<int> opcodes() const;
    void write(const QByteArray& bytes);
    void dropConnection();

    Responder respond;
    QList<QByteArray> requests;

private:
    QTcpServer listener;
    QPointer<QTcpSocket> connection;
    QByteArray pending;
};
