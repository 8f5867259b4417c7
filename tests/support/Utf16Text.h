#pragma once

#include <QByteArray>
#include <QString>

// Text in 16-bit units as other programs save it, with or without a byte-order mark.
inline QByteArray utf16Text(const QString& text, bool byteOrderMark, bool bigEndian) {
    QByteArray bytes;
    const auto put = [&](char16_t unit) {
        const char low = char(unit & 0xFF);
        const char high = char(unit >> 8);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    };
    if (byteOrderMark) put(0xFEFF);
    for (const QChar c : text)
        put(c.unicode());
    return bytes;
}
