/*
 * Tests how ClientInput cuts received bytes into messages in two dialects: lines ended by a CR,
 * and frames opened by STX and closed by ETX. The Connection helper feeds each chunk, settles the
 * dialect from the first data, then calls next() until it yields nothing. The tests check splits
 * across chunks, over-long messages reported once and skipped, memory held during an endless
 * flood, and clear().
 */
#include "server/ClientInput.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {
// Character 2 opens a frame in the framed dialect.
const QString STX(QChar(2));
// Character 3 closes a frame.
const QString ETX(QChar(3));
const qsizetype limit = ClientInput::maxMessage;

// One connection of a session: its first data decides the dialect, as the listener does.
struct Connection {
    // toLatin1 turns each character below 0x100 into one byte, so 0xE9 and NUL reach the input
    // unchanged, as the last case of the first test needs.
    QStringList receive(const QString& chunk, bool primary) {
        input.append(chunk.toLatin1());
        if (dialect == ClientInput::Unknown)
            dialect = input.announcesFramed() ? ClientInput::Framed : ClientInput::Plain;
        QStringList messages;
        // Frames are cut only for a framed primary connection; otherwise every message is cut as a
        // line, and STX and ETX stay in its text.
        while (const auto message = input.next(dialect == ClientInput::Framed && primary))
            messages << (message->overLong ? "over-long " + message->text : message->text);
        return messages;
    }
    ClientInput input;
    ClientInput::Dialect dialect = ClientInput::Unknown;
};

TEST(ClientInput, CutsMessagesInBothDialects) {
    struct Case {
        const char* what;
        QStringList chunks;
        bool primary;
        ClientInput::Dialect dialect;
        QStringList messages;
    };
    // Each case lists the chunks as they arrive and the messages expected in order. An empty
    // string is a message of its own, as in the split CR LF case, where the LF that begins the
    // second chunk yields one.
    const Case cases[] = {
        {"plain CR LF in one segment", {"READ ID\r\n"}, true, ClientInput::Plain, {"READ ID"}},
        {"CR and LF split",
         {"READ ID\r", "\nREAD TEMP\r"},
         true,
         ClientInput::Plain,
         {"READ ID", "", "READ TEMP"}},
        {"LF alone waits for a CR",
         {"READ ID\n", "SET X\r"},
         true,
         ClientInput::Plain,
         {"READ ID", "SET X"}},
        {"framed announcement",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL"}},
        {"framed empty id",
         {STX + ":set client_type zorbel" + ETX},
         true,
         ClientInput::Framed,
         {":set client_type zorbel"}},
        {"announcement too late is plain",
         {"12345:SET CLIENT_TYPE ZORBEL\r"},
         true,
         ClientInput::Plain,
         {"12345:SET CLIENT_TYPE ZORBEL"}},
        {"frames split across segments",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + STX + "2:READ", " ID" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL", "2:READ ID"}},
        {"line between frames",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + "READ ID\r\n" + STX + "3:X" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL", "READ ID", "3:X"}},
        {"CR inside a frame is text",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + STX + "2:A\rB" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL", "2:A\rB"}},
        {"not primary always plain",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + "\r"},
         false,
         ClientInput::Framed,
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX}},
        {"bytes above 0x7F and NUL stay in the text",
         {QStringLiteral("SET X \xE9") + QChar(0) + "\r"},
         true,
         ClientInput::Plain,
         {QStringLiteral("SET X \xE9") + QChar(0)}},
    };
    // A fresh Connection per case, so each case's first chunk decides its dialect anew.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        QStringList messages;
        for (const QString& chunk : c.chunks)
            messages += connection.receive(chunk, c.primary);
        EXPECT_EQ(connection.dialect, c.dialect);
        EXPECT_EQ(messages, c.messages);
    }
}

// An over-long message is reported once with its start, skipped to its end, and the next one
// is cut as usual, however the bytes are split.
TEST(ClientInput, OverLongMessagesAreReportedOnceAndSkippedToTheirEnd) {
    // Sent first, it makes the connection framed, so later frames are cut as frames.
    const QString announce = STX + "1:SET CLIENT_TYPE ZORBEL" + ETX;
    // One character past the limit, so any message holding it is over-long. For contrast, the
    // first case's "x" plus limit - 1 characters is exactly the limit and is served.
    const QString body(limit + 1, QChar('A'));
    // An over-long message is reported by its first overLongHead characters only. In the "frame
    // with its id" case the id "7:" takes two of them, leaving overLongHead - 2 of the A's.
    const QString head = QString(ClientInput::overLongHead, QChar('A'));
    struct Case {
        const char* what;
        QStringList chunks;
        QStringList messages;
    };
    const Case cases[] = {
        {"line at the limit is served",
         {"x" + body.left(limit - 1) + "\r"},
         {"x" + body.left(limit - 1)}},
        {"line in one piece", {body + "\r\nREAD ID\r"}, {"over-long " + head, "READ ID"}},
        {"line in pieces, end later (a lone LF then ends an empty line)",
         {body.left(1000), body.mid(1000), "BBB", "B\r", "\nREAD ID\r"},
         {"over-long " + head, "", "READ ID"}},
        {"LF does not end an over-long line",
         {body + "\nX\n", "Y\rREAD ID\r"},
         {"over-long " + head, "READ ID"}},
        {"frame with its id",
         {announce + STX + "7:" + body, "CCC\r\nDDD" + ETX + STX + "8:READ ID" + ETX},
         {"1:SET CLIENT_TYPE ZORBEL", "over-long 7:" + head.left(ClientInput::overLongHead - 2),
          "8:READ ID"}},
        {"frame in one piece",
         {announce + STX + body + ETX + STX + "8:READ ID" + ETX},
         {"1:SET CLIENT_TYPE ZORBEL", "over-long " + head, "8:READ ID"}},
        {"line in a framed session",
         {announce + body + "\r" + STX + "8:X" + ETX},
         {"1:SET CLIENT_TYPE ZORBEL", "over-long " + head, "8:X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        QStringList messages;
        for (const QString& chunk : c.chunks)
            messages += connection.receive(chunk, true);
        EXPECT_EQ(messages, c.messages);
    }
}

TEST(ClientInput, HoldsNoMoreThanOneMessageWhileAFloodWithoutEndArrives) {
    // Plain starts after a complete line. Framed leaves an STX open, so the flood lies inside an
    // unfinished frame.
    for (const bool framed : {false, true}) {
        SCOPED_TRACE(framed);
        Connection connection;
        connection.receive(framed ? STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + STX : "READ ID\r",
                           true);
        // A 64 KiB chunk with no line or frame end; 64 of them make 4 MiB.
        const QString chunk(64 * 1024, QChar('Z'));
        qsizetype most = 0;
        int reports = 0;
        for (int i = 0; i < 64; ++i) { // 4 MiB
            reports += int(connection.receive(chunk, true).size());
            // Checked after every chunk, so a peak that is released later still counts.
            most = std::max(most, connection.input.heldBytes());
        }
        EXPECT_EQ(reports, 1);
        // Only the limit plus two chunks may be held, far below the 4 MiB sent, so the flood's
        // bytes beyond the reported head are not kept.
        EXPECT_LE(most, limit + 2 * chunk.size());
        // The ETX or CR that finally ends the flood closes the skipped message, and the next one
        // is cut as usual.
        EXPECT_EQ(connection.receive(framed ? ETX + STX + "2:READ ID" + ETX : "\rREAD ID\r", true),
                  QStringList{framed ? "2:READ ID" : "READ ID"});
    }
}

TEST(ClientInput, ManyShortLinesAreAllCutInOrder) {
    Connection connection;
    QString flood;
    // Builds "0\r\n" through "99999\r\n", delivered as one chunk.
    for (int i = 0; i < 100000; ++i)
        flood += QString::number(i) + "\r\n";
    const QStringList messages = connection.receive(flood, true);
    ASSERT_EQ(messages.size(), 100000);
    EXPECT_EQ(messages.first(), "0");
    EXPECT_EQ(messages.last(), "99999");
    // The last CR LF is consumed too, so nothing stays unread.
    EXPECT_FALSE(connection.input.hasUnread());
}

TEST(ClientInput, ClearForgetsPendingText) {
    Connection connection;
    // Leaves the half frame "2:REA" pending.
    connection.receive(STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + STX + "2:REA", true);
    connection.input.clear();
    EXPECT_FALSE(connection.input.hasUnread());
    // The Connection's dialect is still Framed, but primary false makes next() cut a line, so
    // "READ ID" comes back with no trace of the cleared text.
    EXPECT_EQ(connection.receive("READ ID\r", false), QStringList{"READ ID"});
}
} // namespace
