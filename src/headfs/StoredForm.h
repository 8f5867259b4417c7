#pragma once

#include <QByteArray>
#include <QString>

// The form a file takes on the head: a zlib stream (best compression) of a 4-byte little-endian
// length followed by that many bytes of the file's 8-bit text.
namespace StoredForm {
// The largest file the FAT can describe: its size field holds two bytes.
constexpr int MaxStoredBytes = 0xFFFF;
// What the decompressed form may claim: no file on a 32 KiB memory comes near it, and it keeps
// a hostile length from allocating without bound.
constexpr qint64 MaxContentBytes = 16 * 1024 * 1024;

QByteArray compress(const QString& text);
// The text back; TarnError with zlib's message for a stream that does not inflate, and for a
// length that claims more bytes than the stream holds.
QString decompress(const QByteArray& stored);
} // namespace StoredForm
