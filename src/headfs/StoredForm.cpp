/*
 * Turns text into the compressed form kept on the head and back again. compress() prefixes the
 * Latin-1 bytes with a 4-byte little-endian length and deflates the result at best compression in
 * one call. decompress() inflates through inflateAll(), which caps the output size, and then
 * checks the length prefix against what actually came out. Every failure becomes a TarnError that
 * carries zlib's own message when it gives one, or a short text from zlibMessage() when it does
 * not.
 */
#include "headfs/StoredForm.h"

#include "base/TarnError.h"

#include <QtEndian>
#include <zlib.h>

namespace {
// Used when the stream carries no message of its own; a code not listed here shows as its number,
// e.g. "error -6".
QString zlibMessage(int code) {
    switch (code) {
    case Z_DATA_ERROR:
        return QStringLiteral("data error");
    case Z_MEM_ERROR:
        return QStringLiteral("insufficient memory");
    case Z_BUF_ERROR:
        return QStringLiteral("unexpected end of the stream");
    case Z_STREAM_ERROR:
        return QStringLiteral("stream error");
    default:
        return QStringLiteral("error %1").arg(code);
    }
}

// Inflates at most `limit` bytes; a stream that would give more is refused rather than followed.
QByteArray inflateAll(const QByteArray& stored, qint64 limit) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw TarnError(zlibMessage(Z_MEM_ERROR));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.constData()));
    stream.avail_in = uInt(stored.size());
    QByteArray out;
    int result = Z_OK;
    // Output goes through a fixed 16 KiB buffer on the stack, and the result grows by whatever
    // each round filled.
    char chunk[16384];
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        // What this round produced is the chunk size minus the space inflate left unused.
        out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
        // Checked after every chunk, so no more than limit plus one chunk is ever held before the
        // stream is refused.
        if (out.size() > limit) {
            inflateEnd(&stream);
            throw TarnError(QStringLiteral("content larger than %1 bytes").arg(limit));
        }
        // Z_OK with all input used and output room to spare means inflate needs input that does
        // not exist. Marking that as Z_BUF_ERROR ends the loop, which would otherwise spin
        // forever. Z_OK with a full chunk loops again to drain more output.
        if (result == Z_BUF_ERROR || (result == Z_OK && stream.avail_in == 0 && stream.avail_out))
            result = Z_BUF_ERROR; // the stream ends before its end mark
    }
    // The message is read before inflateEnd() frees the stream's state.
    const QString message = stream.msg ? QString::fromLatin1(stream.msg) : zlibMessage(result);
    inflateEnd(&stream);
    // Any result other than Z_STREAM_END is a failure, including a truncated stream.
    if (result != Z_STREAM_END) throw TarnError(message);
    return out;
}
} // namespace

QByteArray StoredForm::compress(const QString& text) {
    const QByteArray content = text.toLatin1();
    QByteArray plain(4, '\0');
    qToLittleEndian(quint32(content.size()), plain.data());
    plain.append(content);
    // compressBound() gives the worst-case size, so compress2() cannot run out of room; it then
    // sets size to the bytes it actually wrote.
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray stored(qsizetype(size), '\0');
    const int result = compress2(reinterpret_cast<Bytef*>(stored.data()), &size,
                                 reinterpret_cast<const Bytef*>(plain.constData()),
                                 uLong(plain.size()), Z_BEST_COMPRESSION);
    if (result != Z_OK) throw TarnError(zlibMessage(result));
    stored.truncate(qsizetype(size));
    return stored;
}

QString StoredForm::decompress(const QByteArray& stored) {
    // The limit adds the 4 prefix bytes to the largest content allowed.
    const QByteArray plain = inflateAll(stored, MaxContentBytes + 4);
    if (plain.size() < 4) throw TarnError(QStringLiteral("stored length missing"));
    const quint32 length = qFromLittleEndian<quint32>(plain.constData());
    // Example: 10 inflated bytes carry 6 bytes of text. A length of 6 returns bytes 4 to 9, while
    // a length of 7 throws "stored length 7 is larger than the 6 bytes stored". Extra bytes after
    // the stated length are ignored.
    if (length > quint32(plain.size() - 4))
        throw TarnError(QStringLiteral("stored length %1 is larger than the %2 bytes stored")
                            .arg(length)
                            .arg(plain.size() - 4));
    return QString::fromLatin1(plain.mid(4, qsizetype(length)));
}
