#pragma once

// The real tarn-headsim as a process of its own, behind a TCP port on 127.0.0.1.

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

// Starts `tarn-headsim --tcp 0` in `head` and returns the port it announced, 0 when it did not
// start or announce one.
inline quint16 startTcpHeadsim(QProcess& head) {
    head.setProgram(QStringLiteral(TARN_HEADSIM_BINARY));
    head.setArguments({QStringLiteral("--tcp"), QStringLiteral("0")});
    head.start();
    if (!head.waitForStarted(5000)) return 0;
    QByteArray announced;
    while (!announced.contains('\n') && head.waitForReadyRead(5000))
        announced += head.readAll();
    const QRegularExpressionMatch match =
        QRegularExpression("tcp: 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(announced));
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}
