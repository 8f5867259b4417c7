/*
 * Tests SerialLink against a pseudo terminal: the link opens the slave device by its name, and the
 * test writes and reads through the master. The fixture collects frameReceived bodies into frames
 * and log lines into lines. Most cases end with a sentinel frame, so once it arrives, everything
 * written before it has been processed. The cases cover open and close log lines with the deferred
 * close check, port names and device paths, the chooser cache, baud rate and tick arithmetic,
 * frame cutting, answer and packet timers, the body size cap, driver line-error counters, and
 * losing the head. Timer cases wait on a timer of their own with waitPast.
 */
#include "link/SerialLink.h"

#include "base/TarnError.h"
#include "log/InstrumentLog.h"
#include "texts/Messages.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int waitMs = 5000;
const QByteArray start("\x10\x02", 2);
const QByteArray end("\x10\x03", 2);

// Adds markers only and does no stuffing, so a body containing 0x10 must be given already stuffed
// if it is meant to survive.
QByteArray frame(const QByteArray& body) {
    return start + body + end;
}

// The head's side of a pseudo terminal: the link opens the slave by its name, the test speaks
// through the master. The test keeps a slave descriptor too, to see how much input the link has
// not read yet.
class Pty {
public:
    Pty() {
        char name[256] = {};
        // On failure the descriptors stay -1 and ok() is false, which SetUp asserts. The master is
        // also made non-blocking, so write sees EAGAIN when the pty buffer is full and read
        // returns at once when nothing is waiting.
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        slaveName = QString::fromLocal8Bit(name);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        closeMaster();
        if (slave >= 0) ::close(slave);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
    QString name() const { return slaveName; }

    void closeMaster() {
        if (master >= 0) ::close(master);
        // Resetting to -1 keeps the destructor from closing the descriptor twice.
        master = -1;
    }

    // Writes everything, letting the event loop drain the slave side while the pty buffer is full,
    // and returns once the link has read all of it.
    bool write(const QByteArray& bytes) {
        // A short or EAGAIN write waits until the link has drained the slave before retrying, and
        // EINTR retries too. It returns false on any other write error or if the link stops
        // reading within waitMs; the final wait makes a true result mean the link has read
        // everything.
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::write(master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            } else if (!QTest::qWaitFor([this] { return unread() == 0; }, waitMs)) {
                return false;
            }
        }
        return QTest::qWaitFor([this] { return unread() == 0; }, waitMs);
    }

    // Reads from the master until `count` bytes came or the wait ran out.
    QByteArray read(qsizetype count) {
        // Polls the non-blocking master inside qWaitFor so the event loop keeps running and the
        // link can write. On time-out it returns whatever came, which may be shorter than count.
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) got.append(buffer, n);
                return got.size() >= count;
            },
            waitMs);
        return got;
    }

private:
    int unread() const {
        // FIONREAD on the slave gives the bytes queued for it; the test never reads the slave, so
        // this is what the link has not read yet. The ioctl result is ignored, so a failure reads
        // as zero.
        int pending = 0;
        ::ioctl(slave, FIONREAD, &pending);
        return pending;
    }

    int master = -1;
    int slave = -1;
    QString slaveName;
};

struct LogLine {
    QString text;
    int kind;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of lines, and PrintTo makes
    // gtest print them readably.
    bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* os) {
    *os << '(' << line.text.toStdString() << ", " << line.kind << ')';
}

QString msg(const char* key) {
    // Expected log lines are built from the same message table, so they match whatever texts the
    // table holds.
    return Messages::text(key);
}

class SerialLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        link.setPortName(pty.name());
        // Calls the fixture's own connect helper, not QObject::connect.
        connect();
    }

    void connect() {
        QObject::connect(&link, &HeadLink::frameReceived,
                         [this](const QByteArray& body) { frames.push_back(body); });
    }

    void openLink() {
        ASSERT_TRUE(link.open());
        ASSERT_TRUE(link.isUp());
        // Clears the open lines so later comparisons only see what comes after opening.
        lines.clear();
    }

    // A frame that every case ends with: once it is in, everything written before it was seen.
    void writeSentinel() {
        ASSERT_TRUE(pty.write(frame("END")));
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !frames.empty() && frames.back() == QByteArray("END"); }, waitMs));
        // Removes the sentinel so frames holds only the case's own frames.
        frames.pop_back();
    }

    // Waits for a timer of our own; the timers under test fire before it or not at all.
    static void waitPast(int ms) {
        bool passed = false;
        QTimer::singleShot(ms, [&] { passed = true; });
        // Once this timer of ms has fired, the link's shorter timers have had their chance to
        // fire; waitMs adds margin for a slow loop.
        ASSERT_TRUE(QTest::qWaitFor([&] { return passed; }, ms + waitMs));
    }

    Pty pty;
    std::vector<LogLine> lines;
    // Declared after lines, so lines outlives the link and its callback.
    SerialLink link{[this](const QString& text, int kind) { lines.push_back({text, kind}); }};
    std::vector<QByteArray> frames;
};

TEST_F(SerialLinkTest, OpenAndCloseWriteTheirLogLines) {
    QSignalSpy checked(&link, &SerialLink::closeChecked);
    ASSERT_TRUE(link.open());
    EXPECT_TRUE(link.isUp());
    link.close();
    EXPECT_FALSE(link.isUp());
    // close returns with a check still pending; the test waits for closeChecked and then expects
    // all four lines.
    EXPECT_TRUE(link.closeCheckPending());
    ASSERT_TRUE(checked.wait(waitMs));
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {msg("strtc_OpeningCOMPort") + " " + pty.name(), LogInfo},
                         {msg("strtc_COMPortOpened"), LogInfo},
                         {msg("strtc_ClosingCOMPort"), LogInfo},
                         {msg("strtc_COMPortClosed"), LogInfo},
                     }));
    EXPECT_FALSE(link.portFailed());
}

TEST_F(SerialLinkTest, OpeningDuringThePendingCloseCheckRunsTheCheckFirst) {
    QSignalSpy checked(&link, &SerialLink::closeChecked);
    openLink();
    link.close();
    // Opening while the check is pending runs the check first, so checked is already 1 right after
    // open and the closed line comes before the opening line.
    ASSERT_TRUE(link.open());
    EXPECT_EQ(checked.count(), 1);
    EXPECT_FALSE(link.closeCheckPending());
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {msg("strtc_ClosingCOMPort"), LogInfo},
                         {msg("strtc_COMPortClosed"), LogInfo},
                         {msg("strtc_OpeningCOMPort") + " " + pty.name(), LogInfo},
                         {msg("strtc_COMPortOpened"), LogInfo},
                     }));
    EXPECT_TRUE(link.isUp());
}

TEST_F(SerialLinkTest, AMissingDeviceLogsTheFailureAndThePortsMessage) {
    link.setPortName("/nonexistent/serial-device");
    EXPECT_FALSE(link.open());
    EXPECT_FALSE(link.isUp());
    // Expects three lines: opening, the failure at LogInfo, and a third line whose text only has
    // to be non-empty.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              (LogLine{msg("strtc_OpeningCOMPort") + " /nonexistent/serial-device", LogInfo}));
    EXPECT_EQ(lines[1], (LogLine{msg("strtc_COMPortFailed"), LogInfo}));
    EXPECT_FALSE(lines[2].text.isEmpty());
}

TEST_F(SerialLinkTest, AComNameIsAnnouncedByItsNumber) {
    // COM03 is announced as COM3, by its number without the leading zero. Whether open succeeds
    // depends on the machine's /dev/ttyS2, so only the first line is checked, and the port is
    // closed only if it opened.
    link.setPortName("COM03");
    const bool opened = link.open();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], (LogLine{msg("strtc_OpeningCOMPort") + " COM3", LogInfo}));
    if (opened) link.close();
}

TEST(SerialLinkNames, PortNamesMapToDevices) {
    struct Case {
        QString name;
        int number;
        QString device;
    };
    // COMn maps to /dev/ttyS(n-1), so COM3 gives number 3 and /dev/ttyS2. Paths pass through
    // unchanged with number 0, and malformed COM names give 0 and an empty device.
    const Case cases[] = {
        {"COM1", 1, "/dev/ttyS0"},
        {"COM3", 3, "/dev/ttyS2"},
        {"COM256", 256, "/dev/ttyS255"},
        {"/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
        {"/dev/pts/7", 0, "/dev/pts/7"},
        {"COM", 0, ""},
        {"COMx", 0, ""},
        {"COM0", 0, ""},
        {"COM-2", 0, ""},
        {"COM3.5", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(SerialLink::portNumber(c.name), c.number);
        EXPECT_EQ(SerialLink::devicePath(c.name), c.device);
    }
}

TEST(SerialLinkNames, NamesWithoutAPortOpenNothingAndWriteNothing) {
    // Unlike a missing device, a name with no port logs nothing at all.
    for (const QString name : {"COM", "COMx", "COM0", "COM 1x", ""}) {
        SCOPED_TRACE(name.toStdString());
        std::vector<LogLine> lines;
        SerialLink link([&](const QString& text, int kind) { lines.push_back({text, kind}); });
        link.setPortName(name);
        EXPECT_FALSE(link.open());
        EXPECT_FALSE(link.isUp());
        EXPECT_TRUE(lines.empty());
    }
}

TEST(SerialLinkNames, TheChooserScansOnceAndKeepsWhatItFound) {
    // The chooser cache is static, so it is cleared before and after. The first scan finds nothing
    // and is not kept, so the second call scans again; its result is kept, the third call reuses
    // it, and scans ends at 2.
    SerialLink::forgetChooserPorts();
    int scans = 0;
    const auto scan = [&] {
        ++scans;
        return scans == 1 ? QStringList() : QStringList{"COM1", "/dev/ttyUSB0"};
    };
    EXPECT_TRUE(SerialLink::chooserPorts(scan).isEmpty());
    EXPECT_EQ(SerialLink::chooserPorts(scan), (QStringList{"COM1", "/dev/ttyUSB0"}));
    EXPECT_EQ(SerialLink::chooserPorts(scan), (QStringList{"COM1", "/dev/ttyUSB0"}));
    EXPECT_EQ(scans, 2);
    SerialLink::forgetChooserPorts();
}

TEST(SerialLinkNames, BaudRateFollowsTheInstrumentsText) {
    SerialLink link([](const QString&, int) {});
    // The default is 38400, and texts that are not positive numbers leave the previous rate in
    // place.
    EXPECT_EQ(link.baudRate(), 38400);
    link.setBaudRate(QStringLiteral("9600"));
    EXPECT_EQ(link.baudRate(), 9600);
    link.setBaudRate(QStringLiteral("fast"));
    EXPECT_EQ(link.baudRate(), 9600);
    link.setBaudRate(QStringLiteral("0"));
    EXPECT_EQ(link.baudRate(), 9600);
}

TEST(SerialLinkNames, AnswerTimeoutCountsWholeTicks) {
    // The values fit 18.2 ticks per second, truncated, at 55 ms per tick: 5 s gives 91 ticks and
    // 5005 ms, 30 s gives 546 ticks and 30030 ms. Zero and negative seconds give 0.
    const std::pair<int, int> cases[] = {
        {1, 18 * 55}, {5, 91 * 55}, {30, 546 * 55}, {0, 0}, {-3, 0}};
    for (const auto& [seconds, ms] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(SerialLink::answerTimeoutMs(seconds), ms);
    }
}

TEST_F(SerialLinkTest, FramesAndResetsAreCutFromTheStream) {
    struct Case {
        const char* name;
        std::vector<QByteArray> writes;
        std::vector<QByteArray> frames;
        int resets;
    };
    // A single DLE byte, used to split markers across writes.
    const QByteArray dle(1, '\x10');
    // Bodies keep any stuffing as written. In "first end marker ends the body", the second DLE of
    // 10 10 pairs with 03, so the body is "a" plus one DLE, and the trailing "b" and end marker
    // are ignored as noise.
    const std::vector<Case> cases = {
        {"one frame", {frame("abc")}, {"abc"}, 0},
        {"split across writes", {start + "ab", "c" + dle, QByteArray(1, '\x03')}, {"abc"}, 0},
        {"start marker split", {dle, "\x02xy" + end}, {"xy"}, 0},
        {"two frames in one write", {frame("one") + frame("two")}, {"one", "two"}, 0},
        {"noise between frames",
         {"noise" + frame("a") + "\x10\x10junk\x03\x02" + frame("b") + "tail"},
         {"a", "b"},
         0},
        {"body kept stuffed",
         {frame("a\x10\x10"
                "b")},
         {"a\x10\x10"
          "b"},
         0},
        {"first end marker ends the body",
         {start +
          "a\x10\x10\x03"
          "b" +
          end},
         {"a\x10"},
         0},
        {"empty body", {start + end}, {""}, 0},
        {"control bytes pass through",
         {frame(QByteArray("\xff\x00\x11\x13\r\n", 6))},
         {QByteArray("\xff\x00\x11\x13\r\n", 6)},
         0},
        {"reset announcement", {"RESET"}, {}, 1},
        {"reset split and among noise", {"xxRE", "SEyyET", frame("z")}, {"z"}, 1},
        {"reset letters inside a body", {frame("RESET")}, {"RESET"}, 0},
        {"two resets", {"RESETRESET\r\n"}, {}, 2},
    };
    // One link serves every case, so the sentinel and the buffered() == 0 check make sure no case
    // leaves state behind for the next.
    openLink();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        QSignalSpy resets(&link, &HeadLink::headReset);
        for (const QByteArray& bytes : c.writes)
            ASSERT_TRUE(pty.write(bytes));
        writeSentinel();
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(resets.count(), c.resets);
        EXPECT_EQ(link.buffered(), 0);
    }
}

TEST_F(SerialLinkTest, SentFramesReachTheHead) {
    openLink();
    // The stuffed 10 10 must reach the master unchanged.
    const QByteArray bytes = frame(QByteArray("\x01\x02\x10\x10\xff", 5));
    link.sendFrame(bytes, 5);
    EXPECT_EQ(pty.read(bytes.size()), bytes);
    // Disarming keeps the answer timer from firing after the test ends.
    link.disarm();
}

TEST_F(SerialLinkTest, SendingOnAClosedPortThrows) {
    // The link was never opened.
    EXPECT_THROW(link.sendFrame(frame("x"), 5), TarnError);
}

TEST_F(SerialLinkTest, TheAnswerTimerFiresOnceForItsExchange) {
    openLink();
    QSignalSpy timedOut(&link, &HeadLink::answerTimedOut);
    // One second is 18 ticks, which is 990 ms; waitPast(1500) then shows the timer does not fire
    // again.
    link.sendFrame(frame("q"), 1);
    ASSERT_TRUE(timedOut.wait(waitMs));
    waitPast(1500);
    EXPECT_EQ(timedOut.count(), 1);
}

TEST_F(SerialLinkTest, TheAnswerTimerIsStoppedByItsAnswer) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // Each way of ending the exchange must stop the 990 ms timer before the 2000 ms wait is over.
    const Case cases[] = {
        {"disarmed", [this] { link.disarm(); }},
        {"answer arrived", [this] { ASSERT_TRUE(pty.write(frame("answer"))); }},
        {"closed", [this] { link.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openLink();
        QSignalSpy timedOut(&link, &HeadLink::answerTimedOut);
        link.sendFrame(frame("q"), 1);
        c.end();
        waitPast(2000);
        EXPECT_EQ(timedOut.count(), 0);
    }
}

TEST_F(SerialLinkTest, ANewExchangeReplacesTheTimerOfTheOldOne) {
    openLink();
    QSignalSpy timedOut(&link, &HeadLink::answerTimedOut);
    link.sendFrame(frame("q"), 1);
    // The second exchange's 3 s is 54 ticks, or 2970 ms, and replaces the first timer: nothing
    // fires by 2000 ms, and exactly one time-out fires later.
    link.sendFrame(frame("r"), 3);
    waitPast(2000);
    EXPECT_EQ(timedOut.count(), 0);
    ASSERT_TRUE(timedOut.wait(waitMs));
    EXPECT_EQ(timedOut.count(), 1);
}

TEST_F(SerialLinkTest, AFrameWithoutEndTimesOutAndTheCollectorResynchronises) {
    // An unfinished frame is dropped after 100 ms with packetTimedOut and an empty buffer, and the
    // next frame is cut normally.
    link.setPacketTimeoutMs(100);
    openLink();
    QSignalSpy packetTimedOut(&link, &HeadLink::packetTimedOut);
    ASSERT_TRUE(pty.write(start + "abc"));
    ASSERT_TRUE(packetTimedOut.wait(waitMs));
    EXPECT_EQ(link.buffered(), 0);
    ASSERT_TRUE(pty.write(frame("ok")));
    writeSentinel();
    EXPECT_EQ(frames, std::vector<QByteArray>{"ok"});
    EXPECT_EQ(packetTimedOut.count(), 1);
}

TEST_F(SerialLinkTest, BodiesLongerThanTheCapAreDropped) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::vector<QByteArray> frames;
        int dropped;
    };
    const QByteArray full(SerialLink::maxBody, 'A');
    const QByteArray dles(200000, '\x10');
    const std::vector<Case> cases = {
        {"body at the cap", frame(full), {full}, 0},
        {"body at the cap ending in a DLE",
         frame(full.chopped(1) + '\x10'),
         {full.chopped(1) + '\x10'},
         0},
        {"one byte over the cap", frame(full + 'A'), {}, 1},
        {"endless body", start + QByteArray(300000, 'B'), {}, 1},
        {"endless DLE outside frames", dles, {}, 0},
        {"endless DLE inside a frame", start + dles, {}, 1},
        // Each dropped body ends exactly on a marker pair, so the next pair starts a new frame.
        {"endless start markers", start.repeated(3 * (SerialLink::maxBody / 2 + 2)), {}, 3},
    };
    openLink();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        QSignalSpy dropped(&link, &HeadLink::packetTimedOut);
        // Writing in 4096-byte pieces lets the test check after each piece that the buffer never
        // holds more than maxBody + 1 bytes. A dropped body is reported through packetTimedOut.
        for (qsizetype at = 0; at < c.bytes.size(); at += 4096) {
            ASSERT_TRUE(pty.write(c.bytes.mid(at, 4096)));
            ASSERT_LE(link.buffered(), SerialLink::maxBody + 1);
        }
        writeSentinel();
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(dropped.count(), c.dropped);
        EXPECT_EQ(link.buffered(), 0);
    }
}

TEST_F(SerialLinkTest, LineErrorsCountedByTheDriverAreReported) {
    struct Case {
        const char* name;
        SerialLink::LineCounters after;
        int reported;
    };
    // The five counters follow the case names in order: framing, parity, overrun, break and buffer
    // overrun. Any raised counter gives one lineError and one error log line.
    const Case cases[] = {
        {"framing", {1, 0, 0, 0, 0}, 1},        {"parity", {0, 1, 0, 0, 0}, 1},
        {"overrun", {0, 0, 1, 0, 0}, 1},        {"break", {0, 0, 0, 1, 0}, 1},
        {"buffer overrun", {0, 0, 0, 0, 1}, 1}, {"no change", {0, 0, 0, 0, 0}, 0},
    };
    SerialLink::LineCounters counters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counters = {};
        // The counters read at open are all zero; the test then raises one of them before a byte
        // arrives, so the report shows up by the time the sentinel is in. A negative descriptor
        // yields no counters.
        link.setLineCounterSource([&](int fd) -> std::optional<SerialLink::LineCounters> {
            if (fd < 0) return std::nullopt;
            return counters;
        });
        openLink();
        QSignalSpy lineErrors(&link, &HeadLink::lineError);
        counters = c.after;
        ASSERT_TRUE(pty.write(QByteArray(1, '\0')));
        writeSentinel();
        EXPECT_EQ(lineErrors.count(), c.reported);
        const std::vector<LogLine> expected(c.reported, {msg("strtc_SerialPortError"), LogError});
        EXPECT_EQ(lines, expected);
        // Closing lets the next openLink reopen the port with the new counter source.
        link.close();
    }
}

TEST_F(SerialLinkTest, ThePtysOwnCountersReportNothing) {
    openLink();
    QSignalSpy lineErrors(&link, &HeadLink::lineError);
    // With the pty's real counters, noise alone reports no line error.
    ASSERT_TRUE(pty.write("noise"));
    writeSentinel();
    EXPECT_EQ(lineErrors.count(), 0);
}

TEST_F(SerialLinkTest, TheHeadGoingAwayIsReportedOnce) {
    openLink();
    QSignalSpy lost(&link, &HeadLink::lost);
    // Closing the master stands for the head going away: lost fires with quiet false and a reason
    // that starts with the serial error text. The later close and wait must not report a second
    // loss.
    pty.closeMaster();
    ASSERT_TRUE(lost.wait(waitMs));
    EXPECT_FALSE(link.isUp());
    EXPECT_FALSE(lost.at(0).at(1).toBool());
    EXPECT_TRUE(lost.at(0).at(0).toString().startsWith(msg("strtc_SerialPortError")));
    link.close();
    waitPast(200);
    EXPECT_EQ(lost.count(), 1);
}

} // namespace
