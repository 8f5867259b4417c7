/*
 * Checks hexForm against a table: each byte becomes two upper-case hex digits, bytes are joined by
 * single spaces, and empty input yields an empty string.
 */
#include "formats/HexForm.h"

#include <gtest/gtest.h>

namespace {

TEST(HexFormTest, TwoUpperCaseDigitsPerByteSeparatedBySpaces) {
    const struct {
        QByteArray bytes;
        const char* expected;
    } cases[] = {
        {QByteArray(), ""},
        {QByteArray("\x10", 1), "10"},
        {QByteArray("\x10\x02\x4f", 3), "10 02 4F"},
        {QByteArray("\x00\xff\xab", 3), "00 FF AB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexForm(c.bytes).toStdString(), c.expected);
}

} // namespace
