/*
 * Checks that escapeControls replaces C0 controls, DEL and the C1 range 0x80 to 0x9F with
 * uppercase \xHH escapes. Printable text, Latin-1 from 0xA0 up and existing backslashes must pass
 * through unchanged. An empty string gives an empty string.
 */
#include "formats/ControlEscape.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlEscapeTest, ControlCharactersBecomeHexEscapes) {
    const struct {
        QString text;
        const char* expected;
    } cases[] = {
        {QString(), ""},
        {QStringLiteral("READ ID"), "READ ID"},
        {QStringLiteral("\x1B[2J"), "\\x1B[2J"},
        {QString(QChar(0)) + "cut", "\\x00cut"},
        {QStringLiteral("a\tb\rc\nd"), "a\\x09b\\x0Dc\\x0Ad"},
        {QString(QChar(0x7F)) + QChar(0x80) + QChar(0x9B) + QChar(0x9F), "\\x7F\\x80\\x9B\\x9F"},
        // Printable Latin-1 and a backslash stay as they are.
        {QString(QChar(0xA0)) + QChar(0xE9) + QChar(0xFF) + "\\x41", "\u00A0\u00E9\u00FF\\x41"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControls(c.text), QString::fromUtf8(c.expected)) << c.expected;
}

} // namespace
