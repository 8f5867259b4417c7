/*
 * Cuts a connection's bytes into messages by moving a read position instead of removing bytes, and
 * remembers how far the last search for an end mark got, so each byte is scanned once. append
 * trims the buffer before adding; next picks frame or line mode from the first unread byte. An
 * over-long message goes to overLong, which reports its head, and skipToEnd then drops the rest,
 * across later appends if needed.
 */
#include "server/ClientInput.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr char STX = 2;
constexpr char ETX = 3;
constexpr char CR = '\r';
constexpr char LF = '\n';
// Read bytes leave the buffer only in large steps, so moving the rest never costs more than
// reading it did.
constexpr qsizetype compactAfter = 64 * 1024;
const QByteArray announcement("SET CLIENT_TYPE ZORBEL");

QString latin1(const QByteArray& bytes, qsizetype from, qsizetype size) {
    return QString::fromLatin1(bytes.constData() + from, size);
}
} // namespace

void ClientInput::append(QByteArrayView bytes) {
    compact();
    buffer.append(bytes);
}

void ClientInput::clear() {
    buffer.clear();
    readPos = searchedTo = 0;
    searchedFor = skipUntil = 0;
}

void ClientInput::compact() {
    if (readPos == buffer.size()) {
        buffer.clear();
        readPos = searchedTo = 0;
        return;
    }
    // Read bytes stay until they reach 64 KiB and at least half the buffer: 70 KiB read of 200 KiB
    // stays, while 70 KiB read of 120 KiB is removed.
    if (readPos < compactAfter || readPos * 2 < buffer.size()) return;
    buffer.remove(0, readPos);
    searchedTo = std::max<qsizetype>(0, searchedTo - readPos);
    readPos = 0;
}

bool ClientInput::announcesFramed() const {
    const QByteArray head = buffer.mid(readPos, 4 + announcement.size()).toUpper();
    const qsizetype at = head.indexOf(announcement);
    return at >= 2 && at <= 4;
}

std::optional<ClientInput::Message> ClientInput::next(bool frames) {
    if (skipUntil && !skipToEnd()) return std::nullopt;
    if (readPos >= buffer.size()) return std::nullopt;
    const bool frame = frames && buffer.at(readPos) == STX;
    const char end = frame ? ETX : CR;
    const qsizetype start = readPos + (frame ? 1 : 0);
    // The remembered mark only holds for the same end mark and a start it is not behind; otherwise
    // the search starts again at this message.
    if (searchedFor != end || searchedTo < start) {
        searchedFor = end;
        searchedTo = start;
    }
    const qsizetype at = buffer.indexOf(end, searchedTo);
    if (at < 0) {
        searchedTo = buffer.size();
        if (buffer.size() - start > maxMessage) return overLong(start, end);
        return std::nullopt;
    }
    // Left on the found end: a line cut at an earlier LF leaves this CR ahead, and the next call
    // reuses it without scanning again.
    searchedTo = at;
    if (at - start > maxMessage) return overLong(start, end);
    if (!frame) return cutLine(at);
    readPos = at + 1;
    return Message{latin1(buffer, start, at - start)};
}

// A line ends at its first CR or LF, and CR LF ends it together; `cr` is the CR that lets it be
// handled (an LF alone waits for one).
ClientInput::Message ClientInput::cutLine(qsizetype cr) {
    const char* from = buffer.constData() + readPos;
    const void* lf = std::memchr(from, LF, size_t(cr - readPos));
    // For "A\nB\r" with the CR at 3, the LF at 1 ends the line "A", and reading resumes at B.
    const qsizetype lineEnd = lf ? readPos + (static_cast<const char*>(lf) - from) : cr;
    Message line{latin1(buffer, readPos, lineEnd - readPos)};
    const bool crlf =
        buffer.at(lineEnd) == CR && lineEnd + 1 < buffer.size() && buffer.at(lineEnd + 1) == LF;
    readPos = lineEnd + (crlf ? 2 : 1);
    return line;
}

ClientInput::Message ClientInput::overLong(qsizetype from, char end) {
    Message message{latin1(buffer, from, std::min(overLongHead, buffer.size() - from)), true};
    readPos = from;
    skipUntil = end;
    skipToEnd();
    return message;
}

bool ClientInput::skipToEnd() {
    const qsizetype at = buffer.indexOf(skipUntil, readPos);
    if (at < 0) {
        // Everything held is dropped, so the next append finds nothing unread and empties the
        // buffer while the end mark is still awaited.
        readPos = buffer.size();
        return false;
    }
    readPos = at + 1;
    if (skipUntil == CR && readPos < buffer.size() && buffer.at(readPos) == LF) ++readPos;
    skipUntil = 0;
    return true;
}
