// The systemd units pass systemd-analyze verify, with ExecStart pointed at the built program
// (verify insists that the program exists). Skipped where systemd-analyze is not installed.
#include "support/TempDataDir.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

TEST(ServiceUnit, UnitsPassSystemdVerify) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const QString units = QStringLiteral(TARN_SOURCE_DATA "/../packaging/systemd/");
    for (const QString& unit :
         {QStringLiteral("system/tarnserver.service"), QStringLiteral("user/tarnserver.service")}) {
        SCOPED_TRACE(unit.toStdString());
        QFile source(units + unit);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QByteArray text = source.readAll();
        ASSERT_TRUE(text.contains("ExecStart=/usr/bin/tarnserver --headless"));
        text.replace("/usr/bin/tarnserver", TARN_SERVER_BINARY);

        const TempDataDir folder;
        folder.write(QStringLiteral("tarnserver.service"), text);
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        // The manual page is checked by the package test; here it is not installed yet.
        verify.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"),
                               folder.file(QStringLiteral("tarnserver.service"))});
        ASSERT_TRUE(verify.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(verify.readAll());
        EXPECT_EQ(verify.exitCode(), 0) << output.toStdString();
        // A setting it cannot parse is only a warning, so any word about the unit is a fault.
        EXPECT_FALSE(output.contains(QStringLiteral("tarnserver.service"))) << output.toStdString();
    }
}
