/*
 * Tests NetworkLink against local TCP servers that play the far end: either one bridge socket, or
 * the text and relay sockets of an adapter, which a "HAL>" prefix on the host text selects. Each
 * fixture test builds a link whose log callback appends to lines, opens it, pushes bytes through
 * FarEnd, and watches the link's signals with QSignalSpy. All waits go through QTest so the event
 * loop keeps turning and both ends of every socket make progress. The cases cover host parsing,
 * connecting and its failures, cutting frames out of the byte stream, reset announcements, text
 * lines, size bounds, answer deadlines on a manual clock, and closing from either side.
 */
#include "link/NetworkLink.h"

#include "base/Clock.h"
#include "base/TarnError.h"
#include "log/InstrumentLog.h"
#include "support/Ports.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Milliseconds for every wait and for the link's connect time-out, so a broken case fails instead
// of hanging.
constexpr int Bound = 5000;

QByteArray bytes(const char* hex) {
    // Spaces are stripped first so the tables can write bytes as "10 02 01"; fromHex then turns
    // each pair into one byte, for example "10 02" into 0x10 0x02.
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

// The far end: a network bridge, or one of the two channels of a head network adapter.
class FarEnd {
public:
    // Port 0 lets the system pick a free port, which port() reads back.
    FarEnd() { server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }

    // The connection the link opened, once it has been accepted.
    QTcpSocket* peer() {
        // The first call waits for the link's connection and keeps it, and later calls return the
        // kept socket. It returns null if nothing connects within Bound. The server is the
        // socket's Qt parent, so the socket is destroyed along with the FarEnd.
        if (!socket && QTest::qWaitFor([&] { return server.hasPendingConnections(); }, Bound))
            socket = server.nextPendingConnection();
        return socket;
    }
    void send(const QByteArray& data) {
        peer()->write(data);
        peer()->flush();
        // A zero bytesToWrite only means the data has left this socket, not that the link has read
        // it yet.
        EXPECT_TRUE(QTest::qWaitFor([&] { return peer()->bytesToWrite() == 0; }, Bound));
    }
    // Sends the pieces one by one, letting the link read each before the next goes out.
    void sendPieces(const std::vector<QByteArray>& pieces) {
        for (const QByteArray& piece : pieces) {
            send(piece);
            // The 20 ms pause lets the link's read handler run once per piece, so the split cases
            // really reach it split.
            QTest::qWait(20);
        }
    }
    QByteArray receive(qsizetype count) {
        // readAll can return more than count if more bytes had already arrived.
        EXPECT_TRUE(QTest::qWaitFor([&] { return peer()->bytesAvailable() >= count; }, Bound));
        return peer()->readAll();
    }

private:
    QTcpServer server;
    QPointer<QTcpSocket> socket;
};

struct LogLine {
    QString text;
    // Holds the log level the link passed, compared against LogInfo or LogError.
    int kind;
};

class NetworkLinkTest : public ::testing::Test {
protected:
    std::vector<LogLine> lines;

    // Every link logs into lines and uses Bound as its connect time-out, so a failing connect ends
    // inside the test's own waits.
    std::unique_ptr<NetworkLink> makeLink(const QString& host, quint16 port) {
        auto link =
            std::make_unique<NetworkLink>(host, port, [this](const QString& text, int kind) {
                lines.push_back({text, kind});
            });
        link->setConnectTimeoutMs(Bound);
        return link;
    }
    std::unique_ptr<NetworkLink> makeAdapter(FarEnd& textEnd, FarEnd& relayEnd) {
        // The prefix makes the link an adapter. 10001 stays the configured port that appears in
        // the connect log line, while the real ports come from the two FarEnds.
        auto link = makeLink(QStringLiteral("HAL>127.0.0.1"), 10001);
        link->setTextPort(textEnd.port());
        link->setRelayPort(relayEnd.port());
        return link;
    }
    bool logged(const QString& text, int kind) const {
        for (const LogLine& line : lines)
            if (line.text == text && line.kind == kind) return true;
        return false;
    }
    bool loggedStarting(const QString& start, int kind) const {
        for (const LogLine& line : lines)
            if (line.text.startsWith(start) && line.kind == kind) return true;
        return false;
    }
};

// A table text with the port written where it holds %1.
QString withPort(const char* text, quint16 port) {
    // Uses replace rather than arg, so a text without %1 passes through unchanged; with port 5123,
    // "TCP port %1 disconnected" becomes "TCP port 5123 disconnected".
    return QString::fromLatin1(text).replace(QStringLiteral("%1"), QString::number(port));
}

// Each spy entry is one emission, and argument 0 of that emission is the frame body.
QList<QByteArray> bodies(const QSignalSpy& spy) {
    QList<QByteArray> result;
    for (const QList<QVariant>& call : spy)
        result << call.at(0).toByteArray();
    return result;
}

// ---- host texts ----

TEST(NetworkLinkHostTest, AdapterMarkSelectsTheAdapterAndItsHostName) {
    // The cases show that the prefix matches in any letter case and after a leading blank, while a
    // host that merely starts with "hal" and has no ">" stays plain.
    const struct {
        const char* hostText;
        bool adapter;
        const char* target;
    } cases[] = {
        {"HAL>127.0.0.1", true, "127.0.0.1"},   {"hal>localhost", true, "localhost"},
        {"Hal>head-7.lab", true, "head-7.lab"}, {" hal>10.0.0.5", true, "10.0.0.5"},
        {"127.0.0.1", false, "127.0.0.1"},      {"halo.lab", false, "halo.lab"},
    };
    for (const auto& c : cases) {
        // The log callback is empty and the link is never opened, so isUp must stay false.
        NetworkLink link(QString::fromLatin1(c.hostText), 10001, {});
        EXPECT_EQ(link.isAdapter(), c.adapter) << c.hostText;
        EXPECT_EQ(link.hasTextChannel(), c.adapter) << c.hostText;
        EXPECT_EQ(link.targetHost(), QString::fromLatin1(c.target)) << c.hostText;
        EXPECT_FALSE(link.isSerial());
        EXPECT_FALSE(link.isUp());
    }
}

// ---- connecting ----

TEST_F(NetworkLinkTest, PlainBridgeConnectsWhileOtherTimersKeepRunning) {
    FarEnd bridge;
    auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
    bool otherTimerRan = false;
    // A zero-delay timer only runs if the event loop turns, so otherTimerRan being true after open
    // shows that open waits without blocking the loop.
    QTimer::singleShot(0, [&] { otherTimerRan = true; });

    ASSERT_TRUE(link->open());
    EXPECT_TRUE(link->isUp());
    EXPECT_TRUE(otherTimerRan);
    EXPECT_NE(bridge.peer(), nullptr);
    // For a plain bridge, the port in the log line is the one the link really dials.
    EXPECT_TRUE(logged(QStringLiteral("Connecting to 127.0.0.1:%1").arg(bridge.port()), LogInfo));
}

TEST_F(NetworkLinkTest, AdapterConnectsBothChannels) {
    FarEnd textEnd, relayEnd;
    auto link = makeAdapter(textEnd, relayEnd);

    ASSERT_TRUE(link->open());
    EXPECT_TRUE(link->isUp());
    EXPECT_NE(textEnd.peer(), nullptr);
    EXPECT_NE(relayEnd.peer(), nullptr);
    // The port text of the line is the configured port, also for an adapter.
    EXPECT_TRUE(logged(QStringLiteral("Connecting to HAL>127.0.0.1:10001"), LogInfo));
}

TEST_F(NetworkLinkTest, FailedConnectWritesItsFailureLine) {
    const struct {
        const char* name;
        bool adapter;
        bool textListening;
        const char* failure; // %1 is the plain port
    } cases[] = {
        {"refused bridge", false, false, "Failed to connect to 127.0.0.1:%1"},
        {"adapter, only text port", true, true, "Unable to connect to 127.0.0.1, HAL=yes RELAY=no"},
        {"adapter, nothing listening", true, false,
         "Unable to connect to 127.0.0.1, HAL=no RELAY=no"},
    };
    for (const auto& c : cases) {
        lines.clear();
        FarEnd textEnd;
        const quint16 closedPort = freePort();
        // Only in the second case does the text channel find a listener, which gives the "HAL=yes
        // RELAY=no" line.
        const quint16 textPort = c.textListening ? textEnd.port() : freePort();
        auto link = makeLink(
            c.adapter ? QStringLiteral("HAL>127.0.0.1") : QStringLiteral("127.0.0.1"), closedPort);
        // The relay port and the plain port are the same port with nothing listening, so the
        // bridge failure and the adapter's relay failure both point at closedPort.
        link->setRelayPort(closedPort);
        link->setTextPort(textPort);
        QSignalSpy lost(link.get(), &HeadLink::lost);

        EXPECT_FALSE(link->open()) << c.name;
        EXPECT_FALSE(link->isUp()) << c.name;
        EXPECT_TRUE(logged(withPort(c.failure, closedPort), LogError)) << c.name;
        EXPECT_TRUE(loggedStarting(QStringLiteral("Instrument socket error: "), LogError))
            << c.name;
        // A connect that never succeeded must not emit lost.
        EXPECT_TRUE(lost.isEmpty()) << c.name;
    }
}

// ---- binary channel ----

TEST_F(NetworkLinkTest, FramesAreCutFromSplitAndJoinedWrites) {
    // Bodies sit between the markers 10 02 and 10 03, and the expected lists hold the bodies
    // without their markers. In the stuffed case, 10 10 is a doubled DLE, so the 03 after it is
    // data and the frame ends at the later 10 03 with both DLEs kept. In the unfinished case, a
    // new 10 02 inside an open frame discards 01 02 and the frame restarts, giving 07.
    const struct {
        const char* name;
        std::vector<QByteArray> pieces;
        QList<QByteArray> expected;
    } cases[] = {
        {"whole", {bytes("10 02 01 00 aa 10 03")}, {bytes("01 00 aa")}},
        {"split", {bytes("10 02 01"), bytes("00 aa 10"), bytes("03")}, {bytes("01 00 aa")}},
        {"split inside the start marker",
         {bytes("10"), bytes("02 05 10"), bytes("03")},
         {bytes("05")}},
        {"joined", {bytes("10 02 01 10 03 10 02 02 02 10 03")}, {bytes("01"), bytes("02 02")}},
        {"joined and split",
         {bytes("10 02 01 10 03 10"), bytes("02 07 10 03")},
         {bytes("01"), bytes("07")}},
        {"stuffed DLE before data 03",
         {bytes("10 02 10 10 03"), bytes("44 10 03")},
         {bytes("10 10 03 44")}},
        {"noise before the start", {bytes("ff 00 10 02 05 10 03")}, {bytes("05")}},
        {"unfinished frame replaced", {bytes("10 02 01 02 10 02 07 10 03")}, {bytes("07")}},
        {"RESET inside a body is data",
         {QByteArray("\x10\x02RESET\x01\x10\x03", 10)},
         {QByteArray("RESET\x01")}},
    };
    // Each case gets a fresh bridge and link, so bytes left over by one case cannot leak into the
    // next.
    for (const auto& c : cases) {
        FarEnd bridge;
        auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
        ASSERT_TRUE(link->open()) << c.name;
        QSignalSpy frames(link.get(), &HeadLink::frameReceived);
        QSignalSpy resets(link.get(), &HeadLink::headReset);

        bridge.sendPieces(c.pieces);
        EXPECT_TRUE(QTest::qWaitFor([&] { return frames.size() >= c.expected.size(); }, Bound))
            << c.name;
        EXPECT_EQ(bodies(frames), c.expected) << c.name;
        EXPECT_TRUE(resets.isEmpty()) << c.name;
        // After the last frame nothing may stay buffered, including noise before a start marker.
        EXPECT_EQ(link->bufferedBytes(), 0) << c.name;
    }
}

TEST_F(NetworkLinkTest, ResetAnnouncementIsReported) {
    // RESET outside a frame emits headReset, even when it arrives in pieces or follows noise. In
    // the last case it cuts the open frame 10 02 01 02 03 short, so no frame is emitted.
    const struct {
        const char* name;
        std::vector<QByteArray> pieces;
    } cases[] = {
        {"alone", {"RESET"}},
        {"split", {"RE", "SET"}},
        {"after noise", {"\r\nRESET"}},
        {"cutting a frame short", {bytes("10 02 01 02 03"), "RESET"}},
    };
    for (const auto& c : cases) {
        FarEnd bridge;
        auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
        ASSERT_TRUE(link->open()) << c.name;
        QSignalSpy frames(link.get(), &HeadLink::frameReceived);
        QSignalSpy resets(link.get(), &HeadLink::headReset);

        bridge.sendPieces(c.pieces);
        EXPECT_TRUE(QTest::qWaitFor([&] { return resets.size() == 1; }, Bound)) << c.name;
        EXPECT_TRUE(frames.isEmpty()) << c.name;

        // The stream carries on normally after the announcement.
        bridge.send(bytes("10 02 09 10 03"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return frames.size() == 1; }, Bound)) << c.name;
        EXPECT_EQ(bodies(frames), QList<QByteArray>{bytes("09")}) << c.name;
        EXPECT_EQ(resets.size(), 1) << c.name;
    }
}

TEST_F(NetworkLinkTest, FrameIsWrittenAsItIs) {
    FarEnd bridge;
    auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
    ASSERT_TRUE(link->open());
    // The body holds a stuffed 10 10; sendFrame must write the bytes exactly as given, with
    // nothing added or removed.
    const QByteArray frame = bytes("10 02 01 00 10 10 00 ab cd 10 03");

    // The second argument is the answer time-out in seconds (see the deadline test), and sending
    // arms the exchange.
    link->sendFrame(frame, 5);
    EXPECT_EQ(bridge.receive(frame.size()), frame);
    EXPECT_TRUE(link->isArmed());
    link->disarm();
    EXPECT_FALSE(link->isArmed());
}

TEST_F(NetworkLinkTest, OversizedBinaryStreamStaysBounded) {
    FarEnd bridge;
    auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
    ASSERT_TRUE(link->open());
    QSignalSpy frames(link.get(), &HeadLink::frameReceived);

    // Opens a frame and then sends 256 KiB with no end marker.
    bridge.send(bytes("10 02"));
    const QByteArray chunk(16 * 1024, 'A');
    qsizetype mostHeld = 0;
    for (int i = 0; i < 16; ++i) {
        bridge.send(chunk);
        QTest::qWait(5);
        mostHeld = std::max(mostHeld, link->bufferedBytes());
    }
    // The 10 03 ends the oversized frame, which is dropped, and then a normal frame with body 09
    // follows.
    bridge.send(bytes("10 03 10 02 09 10 03"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return frames.size() == 1; }, Bound));
    EXPECT_EQ(bodies(frames), QList<QByteArray>{bytes("09")});
    // The buffer may briefly hold one byte more than MaxBuffered.
    EXPECT_LE(mostHeld, NetworkLink::MaxBuffered + 1);
    EXPECT_TRUE(logged(QStringLiteral("Frame longer than 65536 bytes dropped"), LogError));
}

// ---- text channel ----

TEST_F(NetworkLinkTest, TextCommandAndItsAnswerLine) {
    FarEnd textEnd, relayEnd;
    auto link = makeAdapter(textEnd, relayEnd);
    ASSERT_TRUE(link->open());
    QSignalSpy answers(link.get(), &HeadLink::textReceived);

    // Leading and trailing blanks and tabs are trimmed and a carriage return is appended, giving
    // "READ MASS_SPEC\r", which is 15 bytes.
    link->sendText(QStringLiteral("  READ MASS_SPEC \t"), 5);
    EXPECT_EQ(textEnd.receive(15), QByteArray("READ MASS_SPEC\r"));
    EXPECT_TRUE(link->isArmed());

    // The answer arrives in three pieces but is emitted once, as one line with its \r kept.
    textEnd.sendPieces({"MASS_SPEC", ":ON", "\r"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 1; }, Bound));
    EXPECT_EQ(answers.at(0).at(0).toString(), QStringLiteral("MASS_SPEC:ON\r"));

    // A later line is delivered on its own, not joined to the answer already given.
    textEnd.send("OK\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, Bound));
    EXPECT_EQ(answers.at(1).at(0).toString(), QStringLiteral("OK\r"));

    // The binary relay is the other connection.
    const QByteArray frame = bytes("10 02 01 10 03");
    // On an adapter, frames go to the relay socket and never to the text socket.
    link->sendFrame(frame, 5);
    EXPECT_EQ(relayEnd.receive(frame.size()), frame);
}

TEST_F(NetworkLinkTest, OversizedTextLineStaysBounded) {
    FarEnd textEnd, relayEnd;
    auto link = makeAdapter(textEnd, relayEnd);
    ASSERT_TRUE(link->open());
    QSignalSpy answers(link.get(), &HeadLink::textReceived);

    qsizetype mostHeld = 0;
    // Sends 100 KiB of 'x' with no line end.
    for (int i = 0; i < 10; ++i) {
        textEnd.send(QByteArray(10 * 1024, 'x'));
        QTest::qWait(5);
        mostHeld = std::max(mostHeld, link->bufferedText());
    }
    textEnd.send("OK\r");

    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 1; }, Bound));
    // The delivered line is at most MaxBuffered characters and ends in "OK\r", so the older text
    // was dropped and the tail was kept.
    EXPECT_LE(answers.at(0).at(0).toString().size(), NetworkLink::MaxBuffered);
    EXPECT_TRUE(answers.at(0).at(0).toString().endsWith(QStringLiteral("OK\r")));
    EXPECT_LE(mostHeld, NetworkLink::MaxBuffered);
    EXPECT_TRUE(
        logged(QStringLiteral("Text answer longer than 65536 characters dropped"), LogError));
}

TEST_F(NetworkLinkTest, TextCannotGoWhereThereIsNoConsole) {
    FarEnd bridge;
    auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
    ASSERT_TRUE(link->open());
    // A plain bridge has no text channel, so sendText throws TarnError and leaves the link
    // unarmed.
    EXPECT_THROW(link->sendText(QStringLiteral("READ MASS_SPEC"), 5), TarnError);
    EXPECT_FALSE(link->isArmed());
}

// ---- time-out ----

TEST_F(NetworkLinkTest, AnswerDeadlineIsTimeoutPlusThreeSeconds) {
    // The link reads time from the installed clock. With a time-out of 1 s the deadline is 1 + 3 =
    // 4 s after sending: at 3.5 s nothing fires, and at 4.5 s exactly one time-out fires.
    ManualClock clock(45000.0);
    Clock::install(&clock);
    FarEnd bridge;
    auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
    ASSERT_TRUE(link->open());
    QSignalSpy timeouts(link.get(), &HeadLink::answerTimedOut);

    link->sendFrame(bytes("10 02 01 10 03"), 1);
    clock.advanceSeconds(3.5);
    // The wait lets the link's periodic deadline check run at least once on the advanced clock.
    QTest::qWait(700); // longer than one deadline check
    EXPECT_TRUE(timeouts.isEmpty());

    clock.advanceSeconds(1.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return timeouts.size() == 1; }, Bound));
    // A time-out disarms the exchange but leaves the connection up.
    EXPECT_FALSE(link->isArmed());
    EXPECT_TRUE(link->isUp());

    // A disarmed exchange never times out.
    link->sendFrame(bytes("10 02 01 10 03"), 1);
    link->disarm();
    clock.advanceSeconds(60.0);
    QTest::qWait(700);
    EXPECT_EQ(timeouts.size(), 1);
    Clock::install(nullptr);
}

// ---- losing the connection ----

TEST_F(NetworkLinkTest, FarEndClosingIsReported) {
    // An armed loss reports "Connection to instrument lost" with quiet false, and an idle loss
    // reports "TCP port N disconnected" with quiet true. Argument 1 of lost is that quiet flag.
    const struct {
        const char* name;
        bool adapter;
        bool closeText; // adapter: which channel the far end closes
        bool armed;
        const char* reason; // %1 is the closed port
        bool quiet;
    } cases[] = {
        {"bridge, exchange in flight", false, false, true, "Connection to instrument lost", false},
        {"bridge, idle", false, false, false, "TCP port %1 disconnected", true},
        {"adapter relay, in flight", true, false, true, "Connection to instrument lost", false},
        {"adapter text, idle", true, true, false, "TCP port %1 disconnected", true},
    };
    for (const auto& c : cases) {
        FarEnd first, second;
        auto link = c.adapter ? makeAdapter(first, second)
                              : makeLink(QStringLiteral("127.0.0.1"), first.port());
        ASSERT_TRUE(link->open()) << c.name;
        QSignalSpy lost(link.get(), &HeadLink::lost);
        if (c.armed) link->sendFrame(bytes("10 02 01 10 03"), 5);

        // makeAdapter takes the text end first and the relay end second, so closing the relay
        // means closing second.
        FarEnd& closing = (c.adapter && !c.closeText) ? second : first;
        const quint16 closedPort = closing.port();
        closing.peer()->close();

        ASSERT_TRUE(QTest::qWaitFor([&] { return lost.size() == 1; }, Bound)) << c.name;
        EXPECT_EQ(lost.at(0).at(0).toString(), withPort(c.reason, closedPort)) << c.name;
        EXPECT_EQ(lost.at(0).at(1).toBool(), c.quiet) << c.name;
        EXPECT_FALSE(link->isUp()) << c.name;
        EXPECT_FALSE(link->isArmed()) << c.name;
        // Once lost, the link refuses to send and throws.
        EXPECT_THROW(link->sendFrame(bytes("10 02 01 10 03"), 5), TarnError) << c.name;
        if (c.adapter) { // losing either channel ends the other one too
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    // The channel the test did not close must be closed by the link itself.
                    FarEnd& other = c.closeText ? second : first;
                    return other.peer()->state() == QAbstractSocket::UnconnectedState;
                },
                Bound))
                << c.name;
        }
    }
}

TEST_F(NetworkLinkTest, OwnCloseIsNotReportedAsLost) {
    // Tests both quiet and non-quiet closes: either way the disconnect line is logged at LogInfo
    // and lost is never emitted, even with an exchange armed.
    for (bool quiet : {false, true}) {
        lines.clear();
        FarEnd bridge;
        auto link = makeLink(QStringLiteral("127.0.0.1"), bridge.port());
        ASSERT_TRUE(link->open());
        QSignalSpy lost(link.get(), &HeadLink::lost);
        link->sendFrame(bytes("10 02 01 10 03"), 5);

        link->close(quiet);
        EXPECT_FALSE(link->isUp());
        EXPECT_FALSE(link->isArmed());
        EXPECT_TRUE(logged(QStringLiteral("TCP port %1 disconnected").arg(bridge.port()), LogInfo));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return bridge.peer()->state() == QAbstractSocket::UnconnectedState; }, Bound));
        EXPECT_TRUE(lost.isEmpty());

        // The link can be opened again.
        FarEnd again;
        // Points the link at a new far end to show that a closed link can be opened again.
        link->setPort(again.port());
        EXPECT_TRUE(link->open());
    }
}

} // namespace
