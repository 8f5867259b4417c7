#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The unread bytes of one client connection, cut into messages: lines ended by CR, or
// STX ... ETX frames when the connection is the primary client of a framed session. Cutting keeps
// a read position, so a flood of short lines costs linear time, and never holds much more than
// one message of the longest allowed length.
class ClientInput {
public:
    // The dialect of an instrument's session; it is decided by the first data after a reset.
    enum Dialect { Unknown = 0, Plain = 1, Framed = 2 };
    // A SET FILE line carries a whole file's text; anything longer is refused.
    static constexpr qsizetype maxMessage = 1024 * 1024;
    // What an over-long message keeps of its start (its id, for the refusal).
    static constexpr qsizetype overLongHead = 64;

    struct Message {
        QString text;          // without its STX, ETX or line end
        bool overLong = false; // text holds only its first characters; the rest is skipped
    };

    void append(QByteArrayView bytes);
    // The next complete message; frames are cut only when `frames` is set. An over-long message
    // is reported as soon as it passes the limit, and whatever follows up to its end is dropped.
    std::optional<Message> next(bool frames);
    // The unread text opens a framed session: "SET CLIENT_TYPE ZORBEL" first found at position
    // 3, 4 or 5 (counted from 1).
    bool announcesFramed() const;
    bool hasUnread() const { return readPos < buffer.size(); }
    qsizetype heldBytes() const { return buffer.size(); }
    void clear();

private:
    bool skipToEnd();
    Message cutLine(qsizetype cr);
    Message overLong(qsizetype from, char end);
    void compact();

    QByteArray buffer;
    qsizetype readPos = 0;
    qsizetype searchedTo = 0; // no `searchedFor` lies in [readPos, searchedTo)
    char searchedFor = 0;
    char skipUntil = 0; // an over-long message is being dropped up to this end mark
};
