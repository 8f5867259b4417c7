#pragma once

#include <QTcpServer>

// A port that nothing listens on right now, found by letting the system pick one.
inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
