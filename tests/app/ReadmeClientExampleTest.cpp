// The client example of the README, run as written (only the port differs) against the demo
// configuration: nc must be there and must keep the connection open until the replies are in.
#include "support/Ports.h"
#include "support/ServerProcess.h"
#include "support/TempDataDir.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {

QString readSource(const QString& relative) {
    QFile file(QStringLiteral(TARN_SOURCE_DATA "/../") + relative);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(ReadmeClientExample, RunsAsWritten) {
    if (QStandardPaths::findExecutable(QStringLiteral("nc")).isEmpty())
        GTEST_SKIP() << "nc is not installed (scripts/install-deps installs netcat-openbsd)";
    const QString readme = readSource(QStringLiteral("README.md"));
    const QRegularExpression example(
        QStringLiteral("```\\n\\$ (printf [^\\n]*\\| nc [^\\n]*)\\n((?:[^`][^\\n]*\\n)+)```"));
    const QRegularExpressionMatch match = example.match(readme);
    ASSERT_TRUE(match.hasMatch());
    QString command = match.captured(1);
    const QStringList shown = match.captured(2).split('\n', Qt::SkipEmptyParts);
    ASSERT_TRUE(command.contains(QStringLiteral("localhost 2601")));

    const quint16 port = freePort();
    command.replace(QStringLiteral("localhost 2601"), QStringLiteral("localhost %1").arg(port));
    const TempDataDir data;
    const TempDataDir instance;
    data.write(QStringLiteral("TarnServerConfig.xml"),
               readSource(QStringLiteral("data/TarnServerConfig.xml"))
                   .replace(QStringLiteral("<IP_Port>2601</IP_Port>"),
                            QStringLiteral("<IP_Port>%1</IP_Port>").arg(port))
                   .toUtf8());
    ServerProcess server(data.path(), instance.path());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("Server listening")));

    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    ASSERT_TRUE(shell.waitForFinished(30000));
    const QStringList replies = QString::fromLatin1(shell.readAllStandardOutput())
                                    .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The README shows the first replies as they are, then "...three values...", then the end.
    ASSERT_EQ(replies.size(), 8) << replies.join('|').toStdString();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(replies.at(i), shown.at(i));
    EXPECT_TRUE(shown.at(4).contains(QStringLiteral("three values")));
    EXPECT_EQ(replies.last(), shown.last());
}
