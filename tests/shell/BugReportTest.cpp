// Bug reports: the report's fields, the request document, and the post to a receiver of the
// test's own on 127.0.0.1.
#include "shell/BugReport.h"
#include "engine/Pipeline.h"
#include "engine/TransactionEngine.h"
#include "formats/DateTimeFormat.h"
#include "server/TServerForms.h"
#include "shell/BugReporter.h"
#include "support/ClientConnection.h"
#include "support/HttpReceiver.h"
#include "support/Ports.h"
#include "support/PtyInstrument.h"
#include "support/RecordingOperator.h"
#include "support/TempDataDir.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {
TEST(BugReport, LongClientCommandsAreShortened) {
    const struct {
        int length;
        int shown;
    } cases[] = {{0, 0}, {61, 61}, {64, 64}, {65, 64}, {70, 64}, {5000, 64}};
    for (const auto& c : cases) {
        const QString command(c.length, QLatin1Char('A'));
        const QString shown = shortenedCommand(command);
        EXPECT_EQ(shown.size(), c.shown) << c.length;
        if (c.length > 64) EXPECT_EQ(shown, QString(61, QLatin1Char('A')) + "...");
    }
}

// Fixed values let the expected request be written out in full, and fields keep the order in which
// they are added.
BugReport sampleReport() {
    BugReport report;
    report.error = QStringLiteral("Access violation");
    report.time = QStringLiteral("12/13/2026 05:00:00");
    report.addField(QStringLiteral("executable"), QStringLiteral("/usr/lib/tarnserver/tarnserver"));
    report.addField(QStringLiteral("version"), QStringLiteral("1.0.0.1"));
    report.addField(QStringLiteral("computer name"), QStringLiteral("LAB-PC"));
    report.addField(QStringLiteral("user name"), QStringLiteral("operator"));
    return report;
}

TEST(BugReport, RequestDocumentHoldsTheSpecifiedElements) {
    // Content joins Error, Time and each field as name: value lines ending in CR LF. The four
    // fields also appear as elements of their own, and the comment is XML-escaped.
    const QByteArray expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                "<Request>\r\n"
                                "   <Type>br</Type>\r\n"
                                "   <Config>\r\n"
                                "      <content>Error: Access violation\r\n"
                                "Time: 12/13/2026 05:00:00\r\n"
                                "executable: /usr/lib/tarnserver/tarnserver\r\n"
                                "version: 1.0.0.1\r\n"
                                "computer name: LAB-PC\r\n"
                                "user name: operator\r\n"
                                "</content>\r\n"
                                "      <executable>/usr/lib/tarnserver/tarnserver</executable>\r\n"
                                "      <version>1.0.0.1</version>\r\n"
                                "      <computer>LAB-PC</computer>\r\n"
                                "      <username>operator</username>\r\n"
                                "      <comment>It &lt;stopped&gt;</comment>\r\n"
                                "   </Config>\r\n"
                                "</Request>\r\n";
    // Only AllowReport is set, and without a screenshot in the report none is written.
    TBugReportChoices choices;
    choices.AllowReport = true;
    EXPECT_EQ(bugReportRequest(sampleReport(), choices, QStringLiteral("It <stopped>")), expected);
}

TEST(BugReport, ScreenshotAndCommentOnlyWhenThereAndAllowed) {
    struct Case {
        bool screenshot;
        bool allowScreenshot;
        QString comment;
        bool screenshotSent;
        bool commentSent;
    };
    // A screenshot element appears only when the report has one and it is allowed; a comment
    // element appears only for a non-empty comment.
    const Case cases[] = {
        {true, true, "", true, false},
        {true, false, "x", false, true},
        {false, true, "x", false, true},
        {false, false, "", false, false},
    };
    for (const Case& c : cases) {
        BugReport report = sampleReport();
        if (c.screenshot) report.screenshotPng = QByteArray("\x89PNG\r\n\x1a\n", 8);
        // Braced initialisation sets AllowReport first, then AllowScreenshot.
        TBugReportChoices choices{true, c.allowScreenshot};
        const QByteArray request = bugReportRequest(report, choices, c.comment);
        EXPECT_EQ(request.contains("<screenshot>iVBORw0KGgo=</screenshot>"), c.screenshotSent);
        EXPECT_EQ(request.contains("<comment>"), c.commentSent);
    }
}

// An instrument on a pty head that served one client command.
void serveOneCommand(PtyInstrument& rig, const QByteArray& command) {
    rig.server().settings.IP_Port = freePort();
    rig.server().startServer();
    // Connects the pty head with its handshake, sends one command through a real client and waits
    // for idle, so the send and receive records are filled.
    rig.connectWithHandshake();
    const auto client = connectClient(quint16(rig.server().settings.IP_Port));
    EXPECT_FALSE(exchange(*client, command + '\r').isEmpty());
    EXPECT_TRUE(rig.idle());
}

TEST(BugReport, InstrumentsThatSentToTheirHeadInTheLastFiveMinutesAddFields) {
    PtyInstrument first;
    serveOneCommand(first, "READ TEMP");
    PtyInstrument second;
    serveOneCommand(second, "READ ID");
    // The idle server sits between the two others. Fields are named by list index, so the expected
    // names use 0 and 2 and skip 1.
    TformServer idle; // never sent anything
    TServerForms servers;
    servers.add(&first.server());
    servers.add(&idle);
    servers.add(&second.server());
    const TransactionEngine& engine = second.server().pipeline().transactions();
    ASSERT_GT(engine.lastSendTime, 0);

    BugReport report;
    // 4.9 minutes after the last send is inside the five-minute window. At 5.01 minutes in the
    // second report both instruments fall outside it, leaving no fields.
    report.addInstrumentFields(servers, engine.lastSendTime + 4.9 * kMinuteInDays);
    QStringList names;
    for (const auto& [name, value] : report.header)
        names << name;
    EXPECT_EQ(names.join('|').toStdString(),
              "0 Last tarn data received|0 Last tarn stripped data received|"
              "0 Last tarn command sent|0 Last client command received|"
              "2 Last tarn data received|2 Last tarn stripped data received|"
              "2 Last tarn command sent|2 Last client command received");
    EXPECT_EQ(report.field("0 Last client command received"), "READ TEMP");
    EXPECT_EQ(report.field("2 Last client command received"), "READ ID");
    // The tarn command is recorded as hex bytes.
    EXPECT_TRUE(report.field("0 Last tarn command sent").startsWith("10 02 "))
        << report.field("0 Last tarn command sent").toStdString();
    EXPECT_FALSE(report.field("0 Last tarn data received").isEmpty());

    BugReport later;
    later.addInstrumentFields(servers, engine.lastSendTime + 5.01 * kMinuteInDays);
    EXPECT_TRUE(later.header.empty());
}

class BugReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Posts go to the test's receiver, and the report file goes to the temporary folder.
        reporter.bugReportHost = receiver.host();
        reporter.reportFile = data.file(QStringLiteral("TSBugReport.txt"));
    }
    TempDataDir data;
    RecordingOperator console;
    TServerForms servers;
    TBugReportChoices choices;
    BugReporter reporter{servers, choices};
    HttpReceiver receiver;
    // The spy is declared after the reporter because members initialise in declaration order.
    QSignalSpy posted{&reporter, &BugReporter::posted};
};

TEST_F(BugReporterTest, RememberedChoiceDecidesWhetherTheReportIsPosted) {
    // With AllowReport false the report is saved but not posted, and the 300 ms wait gives any
    // stray post time to arrive.
    reporter.report(QStringLiteral("first"));
    EXPECT_TRUE(data.read(QStringLiteral("TSBugReport.txt")).startsWith("Error: first\r\n"));
    QTest::qWait(300);
    EXPECT_TRUE(receiver.bodies.isEmpty());
    EXPECT_TRUE(posted.isEmpty());

    choices.AllowReport = true;
    // The second argument adds a Where line after the Error line.
    reporter.report(QStringLiteral("second"), QStringLiteral("TformServer handling event 1"));
    ASSERT_TRUE(posted.wait(10000));
    EXPECT_TRUE(posted.first().first().toBool());
    ASSERT_EQ(receiver.bodies.size(), 1);
    EXPECT_TRUE(receiver.heads.first().startsWith("POST /bugreport HTTP/1.1\r\n"));
    const QByteArray body = receiver.bodies.first();
    EXPECT_TRUE(
        body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Request>\r\n"
                        "   <Type>br</Type>\r\n   <Config>\r\n"
                        "      <content>Error: second\r\nWhere: TformServer handling event 1\r\n"))
        << body.toStdString();
    EXPECT_TRUE(body.contains(
        ("<version>" + BugReport::make({}, {}).field("version") + "</version>").toUtf8()));
    EXPECT_FALSE(body.contains("<comment>"));
    EXPECT_FALSE(body.contains("<screenshot>"));
    // Posting leaves the remembered choice unchanged.
    EXPECT_TRUE(choices.AllowReport);
    EXPECT_TRUE(console.messages.isEmpty());
}

TEST_F(BugReporterTest, FailedSaveIsRecordedInTheReport) {
    choices.AllowReport = true;
    // The folder does not exist, so the save fails, and that failure is recorded as an
    // AUTOSAVE_CRASH entry in the posted report.
    reporter.reportFile = data.file(QStringLiteral("missing/folder/TSBugReport.txt"));
    reporter.report(QStringLiteral("lost"));
    ASSERT_TRUE(posted.wait(10000));
    ASSERT_EQ(receiver.bodies.size(), 1);
    EXPECT_TRUE(receiver.bodies.first().contains("AUTOSAVE_CRASH: : "))
        << receiver.bodies.first().toStdString();
}

// Whatever the receiver answers, one message tells of a failure and the program carries on.
TEST_F(BugReporterTest, BadAnswersFailThePostWithOneMessage) {
    choices.AllowReport = true;
    // A short post time-out makes the flooding cases fail well inside the ten-second wait.
    reporter.postTimeoutMs = 2000;
    struct Case {
        const char* name;
        HttpReceiver::Answer answer;
        QString shown;
    };
    // One timer serves both flooding cases. It is stopped and disconnected after each case so that
    // nothing more is written to the old socket.
    QTimer flood;
    const Case cases[] = {
        {"server error",
         [](QTcpSocket& s) {
             s.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
         },
         "500 Internal Server Error"},
        {"closed without answer", [](QTcpSocket& s) { s.close(); }, ""},
        {"not HTTP",
         [](QTcpSocket& s) {
             s.write(QByteArray("\x00\xff\x10garbage\r\n\r\n", 15));
             s.disconnectFromHost();
         },
         ""},
        {"endless header",
         [&flood](QTcpSocket& s) {
             // The header line never ends: another 256 KiB arrives every 5 ms.
             s.write("HTTP/1.1 200 OK\r\nX-Long: ");
             QObject::connect(&flood, &QTimer::timeout, &s,
                              [&s] { s.write(QByteArray(256 * 1024, 'a')); });
             flood.start(5);
         },
         ""},
        {"endless body",
         [&flood](QTcpSocket& s) {
             // Announces a body far larger than could ever be read and keeps sending.
             s.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
             QObject::connect(&flood, &QTimer::timeout, &s,
                              [&s] { s.write(QByteArray(256 * 1024, 'b')); });
             flood.start(5);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        console.messages.clear();
        receiver.answer = c.answer;
        reporter.report(QStringLiteral("bad answer"));
        ASSERT_TRUE(posted.wait(10000));
        flood.stop();
        flood.disconnect();
        EXPECT_FALSE(posted.first().first().toBool());
        // Each failure gives exactly one message, shorter than 300 characters even when the answer
        // was huge.
        ASSERT_EQ(console.messages.size(), 1);
        EXPECT_TRUE(console.messages.first().startsWith("Bug report delivery failed\r\n\r\n"));
        EXPECT_TRUE(console.messages.first().contains(c.shown))
            << console.messages.first().toStdString();
        EXPECT_LT(console.messages.first().size(), 300);
    }
}

TEST_F(BugReporterTest, NoHostMeansTheReportIsOnlySaved) {
    choices.AllowReport = true;
    // Without a host the report is only saved. posted fires at once with false, and one message
    // says why.
    reporter.bugReportHost.clear();
    reporter.report(QStringLiteral("kept"));
    EXPECT_TRUE(data.read(QStringLiteral("TSBugReport.txt")).startsWith("Error: kept\r\n"));
    ASSERT_EQ(posted.size(), 1);
    EXPECT_FALSE(posted.first().first().toBool());
    ASSERT_EQ(console.messages.size(), 1);
    EXPECT_TRUE(console.messages.first().contains("no bug report host"));
}
} // namespace

namespace {
// The person at the bug report dialog, deciding as the test says.
class DecidingOperator : public RecordingOperator {
public:
    // Keeps a copy of what the dialog would show, then writes the test's answers back into the
    // review.
    void reviewBugReport(BugReportReview& review) override {
        shown = review;
        review.allowReport = allowReport;
        review.allowScreenshot = allowScreenshot;
        review.comment = comment;
        review.shutdown = shutdown;
    }
    BugReportReview shown;
    bool allowReport = false;
    bool allowScreenshot = false;
    QString comment;
    bool shutdown = false;
};

TEST(BugReporterDialog, ChoicesAreRememberedAndDecideWhatIsSent) {
    struct Case {
        const char* what;
        bool allowReport, allowScreenshot, shutdown;
        QString comment;
        bool posted, screenshotSent;
    };
    const Case cases[] = {
        {"report and screenshot", true, true, false, "it froze", true, true},
        {"report only", true, false, false, "", true, false},
        {"nothing", false, false, false, "ignored", false, false},
        {"shutdown", true, true, true, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataDir data;
        HttpReceiver receiver;
        DecidingOperator person;
        person.allowReport = c.allowReport;
        person.allowScreenshot = c.allowScreenshot;
        person.comment = c.comment;
        person.shutdown = c.shutdown;
        TServerForms servers;
        // Remembered choices start as the opposite of the person's answers. That way the test can
        // tell that the dialog showed the remembered values and stored the new ones.
        TBugReportChoices choices{!c.allowReport, !c.allowScreenshot};
        BugReporter reporter{servers, choices};
        reporter.bugReportHost = receiver.host();
        reporter.reportFile = data.file(QStringLiteral("TSBugReport.txt"));
        reporter.screenshot = [] { return QByteArray("\x89PNG\r\n\x1a\n", 8); };
        bool shutDown = false;
        reporter.shutdownNow = [&shutDown] { shutDown = true; };
        QSignalSpy posted(&reporter, &BugReporter::posted);

        reporter.report(QStringLiteral("decided"));
        EXPECT_TRUE(person.shown.text.startsWith("Error: decided\r\n"));
        EXPECT_TRUE(person.shown.hasScreenshot);
        EXPECT_EQ(person.shown.allowReport, !c.allowReport) << "shown as remembered";
        EXPECT_EQ(choices.AllowReport, c.allowReport) << "remembered as chosen";
        EXPECT_EQ(choices.AllowScreenshot, c.allowScreenshot);
        // Choosing shutdown calls the hook, and in that case nothing is posted even though
        // reporting is allowed.
        EXPECT_EQ(shutDown, c.shutdown);
        if (c.posted) {
            ASSERT_TRUE(posted.wait(10000));
            ASSERT_EQ(receiver.bodies.size(), 1);
            const QByteArray body = receiver.bodies.first();
            EXPECT_EQ(body.contains("<screenshot>iVBORw0KGgo=</screenshot>"), c.screenshotSent);
            EXPECT_EQ(body.contains("<comment>"), !c.comment.isEmpty());
        } else {
            // Cases with no post wait briefly to confirm that none arrives.
            QTest::qWait(200);
            EXPECT_TRUE(receiver.bodies.isEmpty());
        }
    }
}
} // namespace
