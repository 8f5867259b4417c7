// The address mail against a real SMTP server on 127.0.0.1: Debian's aiosmtpd, whose debugging
// handler prints every message it receives.
#include "shell/AddressMail.h"
#include "support/Ports.h"
#include "support/RecordingOperator.h"
#include "texts/Messages.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// The SMTP server runs under this interpreter, and the live test is skipped when it is absent.
const QString python = QStringLiteral("/usr/bin/python3");

class SmtpServer {
public:
    SmtpServer()
        : port(freePort()) {
        // Merged channels put the handler's printout and any errors into one stream read by
        // received().
        process.setProcessChannelMode(QProcess::MergedChannels);
        // -u keeps Python's output unbuffered so messages can be read as they arrive, and -l
        // listens on the free port.
        process.start(python, {QStringLiteral("-u"), QStringLiteral("-m"),
                               QStringLiteral("aiosmtpd"), QStringLiteral("-n"),
                               QStringLiteral("-l"), QStringLiteral("127.0.0.1:%1").arg(port)});
    }
    ~SmtpServer() {
        process.kill();
        process.waitForFinished(5000);
    }
    // Ready only when the process has started and a probe connects, retried for up to ten seconds
    // while the server binds.
    bool ready() {
        return process.waitForStarted(5000) &&
               QTest::qWaitFor(
                   [this] {
                       QTcpSocket probe;
                       probe.connectToHost(QHostAddress::LocalHost, port);
                       return probe.waitForConnected(200);
                   },
                   10000);
    }
    // readAll drains the process output, so text is accumulated across calls and the whole
    // transcript is returned each time.
    QString received() {
        collected += QString::fromUtf8(process.readAll());
        return collected;
    }

    quint16 port;
    QProcess process;
    QString collected;
};

TMailConfig mailSettings() {
    TMailConfig mail;
    mail.FromAddress = QStringLiteral("server@example.test");
    mail.ToAddress = QStringLiteral("owner@example.test");
    mail.SMTP_Host = QStringLiteral("127.0.0.1");
    return mail;
}

TEST(AddressMail, TheMailServerReceivesTheAddress) {
    if (!QFile::exists(python)) GTEST_SKIP() << "no /usr/bin/python3";
    SmtpServer server;
    ASSERT_TRUE(server.ready()) << server.received().toStdString();
    RecordingOperator console;
    AddressMail mail;
    QSignalSpy finished(&mail, &AddressMail::finished);
    mail.send(mailSettings(), QString(), server.port, QStringLiteral("192.0.2.17"));
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(finished.first().first().toBool());
    // The wait ends once END MESSAGE shows up in the printout, and only then are the headers
    // checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received().contains("END MESSAGE"); }, 10000))
        << server.received().toStdString();
    const QString message = server.received();
    // In the printout, headers end with LF, while messageText itself builds CR LF lines.
    EXPECT_TRUE(message.contains("Subject: Server IP\n")) << message.toStdString();
    EXPECT_TRUE(message.contains("\nServer IP: 192.0.2.17\n")) << message.toStdString();
    EXPECT_TRUE(message.contains("From: server@example.test\n"));
    EXPECT_TRUE(message.contains("To: owner@example.test\n"));
    EXPECT_TRUE(console.messages.isEmpty());
}

TEST(AddressMail, FailureIsSilentApartFromTheLog) {
    RecordingOperator console;
    AddressMail mail;
    QSignalSpy finished(&mail, &AddressMail::finished);
    QSignalSpy lines(&mail, &AddressMail::logLine);
    // Nothing listens on a fresh free port, so the send fails. The failure reaches only the
    // logLine signal and never the console.
    mail.send(mailSettings(), QStringLiteral("secret"), freePort(), QStringLiteral("192.0.2.17"));
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_FALSE(finished.first().first().toBool());
    EXPECT_FALSE(mail.isSending());
    EXPECT_TRUE(console.messages.isEmpty());
    EXPECT_TRUE(console.questions.isEmpty());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().first().toString().startsWith("Address mail not sent"));
}

TEST(AddressMail, SubjectAndBodyAreInTheActiveLanguage) {
    struct Case {
        Language language;
        QByteArray subject;
    };
    for (const Case& c :
         {Case{Language::Swedish, "Serverns IP"}, Case{Language::Spanish, "Server IP"},
          Case{Language::English, "Server IP"}}) {
        Messages::setLanguage(c.language);
        const QByteArray text =
            AddressMail::messageText(mailSettings(), QStringLiteral("192.0.2.17"));
        EXPECT_TRUE(text.contains("\r\nSubject: " + c.subject + "\r\n")) << text.toStdString();
        EXPECT_TRUE(text.endsWith("\r\n\r\n" + c.subject + ": 192.0.2.17\r\n"));
    }
    // Resets the language so later tests see English.
    Messages::setLanguage(Language::English);
}

// A header cannot be split by what the settings hold.
TEST(AddressMail, SettingsCannotAddHeaderLines) {
    TMailConfig mail = mailSettings();
    // A CR LF inside the address would begin a Bcc header if copied as is. The test requires that
    // no such line appears while Subject and body stay intact.
    mail.ToAddress = QStringLiteral("owner@example.test\r\nBcc: other@example.test");
    const QByteArray text = AddressMail::messageText(mail, QStringLiteral("192.0.2.17"));
    EXPECT_FALSE(text.contains("\r\nBcc:"));
    EXPECT_TRUE(text.contains("\r\nSubject: Server IP\r\n"));
    EXPECT_TRUE(text.endsWith("\r\n\r\nServer IP: 192.0.2.17\r\n"));
}
} // namespace
