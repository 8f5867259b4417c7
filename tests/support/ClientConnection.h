#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

// A client of an instrument's port on 127.0.0.1, as the end-to-end tests use it.
inline std::unique_ptr<QTcpSocket> connectClient(quint16 port) {
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(client->waitForConnected(5000));
    return client;
}

// What the client receives until it ends with `end`, or what came within the bound.
inline QByteArray readUntil(QTcpSocket& client, const QByteArray& end, int timeoutMs = 10000) {
    QByteArray received;
    QTest::qWaitFor(
        [&] {
            client.waitForReadyRead(20);
            received += client.readAll();
            return received.endsWith(end);
        },
        timeoutMs);
    return received;
}

// What the client receives until it holds `count` line ends, or what came within the bound.
inline QByteArray readLines(QTcpSocket& client, int count, int timeoutMs = 10000) {
    QByteArray received;
    QTest::qWaitFor(
        [&] {
            client.waitForReadyRead(20);
            received += client.readAll();
            return received.count("\r\n") >= count;
        },
        timeoutMs);
    return received;
}

inline QByteArray exchange(QTcpSocket& client, const QByteArray& request,
                           const QByteArray& end = "\r\n") {
    client.write(request);
    return readUntil(client, end);
}
