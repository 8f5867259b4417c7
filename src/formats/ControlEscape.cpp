/*
 * Replaces each control character with "\x" and its code's high and low hexadecimal digits, and
 * returns the input unchanged when it has none.
 */
#include "formats/ControlEscape.h"

#include <algorithm>

namespace {
bool isControl(QChar c) {
    const char16_t code = c.unicode();
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}
} // namespace

QString escapeControls(const QString& text) {
    // A first scan returns text without controls as it stands, without building a new string.
    if (std::none_of(text.begin(), text.end(), isControl)) return text;
    static const char digits[] = "0123456789ABCDEF";
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!isControl(c)) {
            escaped += c;
            continue;
        }
        escaped += QLatin1String("\\x");
        // Every matched code is below 0xA0, so the high nibble is at most 9 and both indexes stay
        // inside digits.
        escaped += QLatin1Char(digits[c.unicode() >> 4]);
        escaped += QLatin1Char(digits[c.unicode() & 0xF]);
    }
    return escaped;
}
