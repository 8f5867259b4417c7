// Server discovery: the request parser, and the responder on a real UDP socket on 127.0.0.1.
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "shell/DiscoveryRequest.h"
#include "shell/DiscoveryResponder.h"
#include "support/TempDataDir.h"

#include "base/Folders.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {
// The single byte 0x03 that separates the fields of every discovery datagram built here; the
// explicit length of 1 keeps it a one-byte array.
const QByteArray etx("\x03", 1);

// The cases show the parser's rules: the keyword matches in any letter case, leading CR and LF are
// stripped from fields, fields after the port are ignored, and the port must be a decimal number
// from 1 to 65535. For example, "ServerLocationRequest␃␃2601␃" gives an empty filter and port
// 2601, while "0", "65536", "-1", "port", a missing port or a 70000-byte run of separators is
// refused.
TEST(DiscoveryRequest, FieldsAreReadAsTheProtocolSays) {
    struct Case {
        QByteArray datagram;
        bool accepted;
        QString filter;
        quint16 port;
    };
    const Case cases[] = {
        {"ServerLocationRequest" + etx + etx + "2601" + etx, true, "", 2601},
        {"SERVERLOCATIONREQUEST" + etx + "0123456789AB" + etx + "5000", true, "0123456789AB", 5000},
        {"serverlocationrequest" + etx + "VIRTUAL" + etx + "5000" + etx + "more" + etx, true,
         "VIRTUAL", 5000},
        {"\r\nServerLocationRequest" + etx + "\r\nABC" + etx + "\n65535", true, "ABC", 65535},
        {"ServerLocationReques" + etx + etx + "2601", false, "", 0},
        {"ServerLocationResponse" + etx + etx + "2601", false, "", 0},
        {"ServerLocationRequest" + etx + etx + "port", false, "", 0},
        {"ServerLocationRequest" + etx + etx + "0", false, "", 0},
        {"ServerLocationRequest" + etx + etx + "65536", false, "", 0},
        {"ServerLocationRequest" + etx + etx + "-1", false, "", 0},
        {"ServerLocationRequest" + etx + etx, false, "", 0},
        {"ServerLocationRequest", false, "", 0},
        {"", false, "", 0},
        {QByteArray(70000, '\x03'), false, "", 0},
    };
    for (const Case& c : cases) {
        // Only the first 80 bytes go into the trace, so the 70000-byte case does not flood the
        // failure output.
        SCOPED_TRACE(c.datagram.left(80).toStdString());
        const Discovery::Parsed parsed = Discovery::parseRequest(c.datagram);
        // ASSERT stops the test on a mismatch, because the checks below dereference the request.
        ASSERT_EQ(parsed.request.has_value(), c.accepted);
        if (!c.accepted) {
            // A refused datagram must always carry a reason.
            EXPECT_FALSE(parsed.refusal.isEmpty());
            continue;
        }
        EXPECT_EQ(parsed.request->filter, c.filter);
        EXPECT_EQ(parsed.request->replyPort, c.port);
    }
}

// The datagram the builder makes for an empty filter and port 2601 equals the first accepted case
// byte for byte, so the builder and the parser agree.
TEST(DiscoveryRequest, TheRelaysRequestIsAcceptedAsSent) {
    const QByteArray sent = Discovery::requestDatagram(QString(), 2601);
    EXPECT_EQ(sent, "ServerLocationRequest" + etx + etx + "2601" + etx);
    ASSERT_TRUE(Discovery::parseRequest(sent).request);
}

// The fixture registers three instruments in order: a virtual one (type 2), one with a serial and
// one with no serial. The asker socket binds to a system-chosen loopback port, and request() names
// that port as the reply port.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both folders point into the test's temporary folder before any server exists.
        Folders::init(data.path(), data.path());
        add("Virtual one", 2, QString(), 2601);
        add("Serial head", 0, QStringLiteral("0123456789AB"), 2602);
        add("Unread head", 0, QString(), 2603);
        ASSERT_TRUE(asker.bind(QHostAddress::LocalHost, 0));
    }
    void add(const QString& name, int type, const QString& serial, int port) {
        // Each TformServer lives in its own heap block, so the raw pointer handed to servers stays
        // valid when the vector grows.
        instruments.push_back(std::make_unique<TformServer>());
        TformServer& server = *instruments.back();
        server.settings.Name = name;
        server.settings.ConnectionType = type;
        server.settings.Serial = serial;
        server.settings.IP_Port = port;
        servers.add(&server);
    }
    // Sends a datagram to the responder and collects what comes back within the wait.
    QList<QByteArray> ask(const QByteArray& datagram, int expected, int waitMs = 3000) {
        // Answers go to the reply port named in the datagram, which is the asker's own port when
        // request() built it.
        asker.writeDatagram(datagram, QHostAddress::LocalHost, responder.port());
        QList<QByteArray> answers;
        QTest::qWaitFor(
            [&] {
                while (asker.hasPendingDatagrams())
                    answers << asker.receiveDatagram().data();
                // With expected at 0 the predicate never turns true, so the wait runs for the full
                // waitMs and gathers anything that arrives; callers pass short waits then.
                return answers.size() >= expected && expected > 0;
            },
            waitMs);
        return answers;
    }
    QByteArray request(const QByteArray& filter = {}) {
        return "ServerLocationRequest" + etx + filter + etx + QByteArray::number(asker.localPort());
    }
    // An expected answer: keyword, serial, host address, port, name and computer name, joined by
    // the separator with none after the last field.
    QByteArray response(const QByteArray& serial, int port, const QByteArray& name) {
        return "ServerLocationResponse" + etx + serial + etx + Discovery::hostAddress().toLatin1() +
               etx + QByteArray::number(port) + etx + name + etx +
               Discovery::computerName().toLatin1();
    }

    TempDataDir data;
    std::vector<std::unique_ptr<TformServer>> instruments;
    TServerForms servers;
    // The responder is declared after servers, so it is constructed after the list and destroyed
    // before it.
    DiscoveryResponder responder{servers};
    QUdpSocket asker;
};

// A virtual instrument answers with "VIRTUAL" as its serial and an empty serial becomes a single
// space; answers come in registration order.
TEST_F(DiscoveryTest, OneResponsePerInstrumentInListOrder) {
    ASSERT_FALSE(Discovery::hostAddress().isEmpty());
    ASSERT_TRUE(responder.start(QHostAddress::LocalHost, 0));
    const QList<QByteArray> answers = ask(request(), 3);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(answers[0], response("VIRTUAL", 2601, "Virtual one"));
    EXPECT_EQ(answers[1], response("0123456789AB", 2602, "Serial head"));
    EXPECT_EQ(answers[2], response(" ", 2603, "Unread head"));
    EXPECT_LE(Discovery::computerName().size(), 15);
}

TEST_F(DiscoveryTest, SerialFilterIsComparedExactly) {
    ASSERT_TRUE(responder.start(QHostAddress::LocalHost, 0));
    struct Case {
        QByteArray filter;
        QList<QByteArray> expected;
    };
    const Case cases[] = {
        {"0123456789AB", {response("0123456789AB", 2602, "Serial head")}},
        {"VIRTUAL", {response("VIRTUAL", 2601, "Virtual one")}},
        {"0123456789ab", {}},
        {"FFFFFFFFFFFF", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.toStdString());
        // Cases that expect silence wait only 300 ms, because with nothing expected ask waits out
        // the whole bound.
        const QList<QByteArray> answers =
            ask(request(c.filter), int(c.expected.size()), c.expected.isEmpty() ? 300 : 3000);
        EXPECT_EQ(answers, c.expected);
    }
}

TEST_F(DiscoveryTest, TakenPortMovesTheResponderToTheNext) {
    QUdpSocket other;
    // DontShareAddress keeps the port exclusive, so the responder cannot bind it and has to move
    // higher, within extraPorts.
    ASSERT_TRUE(other.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    ASSERT_TRUE(responder.start(QHostAddress::LocalHost, other.localPort()));
    EXPECT_GT(responder.port(), other.localPort());
    EXPECT_LE(responder.port(), other.localPort() + DiscoveryResponder::extraPorts);
    EXPECT_EQ(ask(request("VIRTUAL"), 1).size(), 1);

    // A second responder of another process would meet the same: it moves on too.
    DiscoveryResponder second{servers};
    // The second responder starts at the same taken port and must not land on the port the first
    // one already holds.
    ASSERT_TRUE(second.start(QHostAddress::LocalHost, other.localPort()));
    EXPECT_GT(second.port(), other.localPort());
    EXPECT_NE(second.port(), responder.port());
}

TEST_F(DiscoveryTest, BadDatagramsAreRefusedWithALogLineAndTheNextRequestIsAnswered) {
    ASSERT_TRUE(responder.start(QHostAddress::LocalHost, 0));
    QSignalSpy lines(&responder, &DiscoveryResponder::logLine);
    const QByteArray bad[] = {
        QByteArray(),
        QByteArray("\x00\xff\x03\x03\x03", 5),
        QByteArray(60000, 'x'),
        "ServerLocationRequest" + etx + etx + "not a port",
        "Hello" + etx + etx + QByteArray::number(asker.localPort()),
    };
    // None of the five bad datagrams gets an answer within 200 ms.
    for (const QByteArray& datagram : bad)
        EXPECT_TRUE(ask(datagram, 0, 200).isEmpty());
    // Each bad datagram must leave a line that says "refused" and stays under 300 characters, even
    // for the 60000-byte one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lines.size() >= 5; }, 3000));
    for (const QList<QVariant>& line : lines) {
        EXPECT_TRUE(line.first().toString().contains("refused"))
            << line.first().toString().toStdString();
        EXPECT_LT(line.first().toString().size(), 300);
    }
    // After the refusals, a valid request still gets all three answers.
    EXPECT_EQ(ask(request(), 3).size(), 3);
}
TEST_F(DiscoveryTest, FloodOfBadDatagramsGetsAFewLogLinesAndTheRequestAfterItAnAnswer) {
    ASSERT_TRUE(responder.start(QHostAddress::LocalHost, 0));
    QSignalSpy lines(&responder, &DiscoveryResponder::logLine);
    // 150 datagrams of 100 bytes, each repeating one byte value from 0 to 149; none of them is a
    // request.
    for (int i = 0; i < 150; ++i)
        asker.writeDatagram(QByteArray(100, char(i)), QHostAddress::LocalHost, responder.port());
    EXPECT_EQ(ask(request(), 3).size(), 3);
    // The refusal log lines are rate-limited: at most refusalsLoggedPerSecond plus one, yet at
    // least one.
    EXPECT_LE(lines.size(), DiscoveryResponder::refusalsLoggedPerSecond + 1);
    EXPECT_GE(lines.size(), 1);
}
} // namespace
