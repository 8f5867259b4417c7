/*
 * Unit checks of the relay's message helpers and status tables, with no sockets involved. They
 * cover how HTTP bodies are Base64-encoded, how replies are decoded from Base64 of UTF-16
 * little-endian text, which decoded replies carry data for the instrument, the text and colour of
 * each relay state, and how the headless start argument is split and checked. The table-driven
 * tests name each row in the failure output, so a failing case can be found.
 */
#include "relay/RelayMessages.h"
#include "relay/RelayState.h"

#include "LoopbackRelayService.h"
#include "base/TarnError.h"

#include <gtest/gtest.h>

namespace {

TEST(RelayMessages, PostBodiesAreBase64OfTheMessage) {
    EXPECT_EQ(RelayMessages::httpBody("?"), QByteArray("Pw=="));
    EXPECT_EQ(RelayMessages::httpBody("DREAD ID\r\n"), QByteArray("RFJFQUQgSUQNCg=="));
}

// Rows built with httpReplyBody check that httpReply undoes that encoding. The 8-bit row shows
// that bytes above 0x7F come back unchanged. The line-broken row shows that CR LF inside the
// Base64 is accepted. An empty body decodes to an empty reply instead of being refused.
TEST(RelayMessages, ReplyBodiesAreBase64OfUtf16LittleEndianText) {
    struct Case {
        const char* what;
        QByteArray body;
        QByteArray reply;
    };
    const Case cases[] = {
        {"nothing to deliver", httpReplyBody("0"), "0"},
        {"data", httpReplyBody("DVIRTUAL\r\n"), "DVIRTUAL\r\n"},
        {"8-bit text", httpReplyBody("D\xB5\xFF"), "D\xB5\xFF"},
        {"lines of Base64", "RAA\r\nxAA==\r\n", "D1"},
        {"empty body", "", ""},
        // A character beyond the 8-bit code page becomes "?".
        {"beyond 8 bits", QByteArray("D\0\xAC\x20", 4).toBase64(), "D?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RelayMessages::httpReply(c.body), c.reply) << c.what;
}

// A refusal must throw TarnError whose message contains the row's reason fragment, and a call that
// returns normally is reported through ADD_FAILURE with that reason. The rows are HTML and control
// bytes, which are not Base64; one decoded byte, which cannot be UTF-16; and a body one byte above
// maxHttpReplyBytes.
TEST(RelayMessages, BadReplyBodiesAreRefusedWithTheReason) {
    struct Case {
        QByteArray body;
        const char* reason;
    };
    const Case cases[] = {
        {"<html>not found</html>", "not Base64"},
        {"RA\x01\x02", "not Base64"},
        {QByteArray("D").toBase64(), "odd number of bytes"},
        {QByteArray(RelayMessages::maxHttpReplyBytes + 1, 'A'), "more than"},
    };
    for (const Case& c : cases) {
        try {
            RelayMessages::httpReply(c.body);
            ADD_FAILURE() << c.reason;
        } catch (const TarnError& error) {
            EXPECT_TRUE(error.message().contains(QLatin1String(c.reason)))
                << error.message().toStdString();
        }
    }
}

// Only a lone "0" means nothing to deliver and gives nullopt. Any other reply loses its first
// character, so "00" delivers "0", and a one-character or empty reply delivers an empty array,
// which is not the same as nullopt.
TEST(RelayMessages, AReplyDeliversAllButItsFirstCharacterUnlessItIsZero) {
    EXPECT_EQ(RelayMessages::delivery("0"), std::nullopt);
    EXPECT_EQ(RelayMessages::delivery("Dabc"), QByteArray("abc"));
    EXPECT_EQ(RelayMessages::delivery("00"), QByteArray("0"));
    EXPECT_EQ(RelayMessages::delivery("X"), QByteArray());
    EXPECT_EQ(RelayMessages::delivery(""), QByteArray());
}

// Connecting and Reconnecting share yellow, so only the text tells them apart. The colours are
// compared as whole RGB triples.
TEST(RelayState, TextsAndColoursOfTheStatusFields) {
    struct Case {
        RelayState state;
        const char* text;
        RelayColour colour;
    };
    const Case cases[] = {
        {RelayState::Idle, "Idle", {255, 255, 255}},
        {RelayState::Connecting, "Connecting", {255, 255, 0}},
        {RelayState::Reconnecting, "Reconnecting", {255, 255, 0}},
        {RelayState::Connected, "Connected", {0, 255, 0}},
        {RelayState::Transfer, "Transfer", {170, 170, 255}},
        {RelayState::Error, "Error", {255, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relayStateText(c.state), QLatin1String(c.text));
        EXPECT_EQ(relayStateColour(c.state), c.colour) << c.text;
    }
}

// The last two comma-separated fields are protocol and port, and everything before them is the
// instrument, so "Lab, bench 2" keeps its comma. Protocols are accepted in lower, upper or mixed
// case. The refused inputs are: missing fields, an empty name, an unknown protocol, a non-numeric
// port, and ports 0 and 65536, outside 1..65535.
TEST(RelayState, TheHeadlessStartNamesInstrumentProtocolAndPort) {
    const RelayStart plain = parseRelayStart(QStringLiteral("2601,http,443"));
    EXPECT_EQ(plain.instrument, QStringLiteral("2601"));
    EXPECT_EQ(plain.protocol, RelayProtocol::Http);
    EXPECT_EQ(plain.port, QStringLiteral("443"));
    const RelayStart named = parseRelayStart(QStringLiteral("Lab, bench 2,CUSTOM,8080"));
    EXPECT_EQ(named.instrument, QStringLiteral("Lab, bench 2"));
    EXPECT_EQ(named.protocol, RelayProtocol::Custom);
    EXPECT_EQ(parseRelayStart(QStringLiteral("VIRTUAL,Auto,1")).protocol, RelayProtocol::Auto);

    for (const char* bad : {"", "2601", "2601,http", ",http,443", "2601,ftp,443", "2601,http,x",
                            "2601,http,0", "2601,http,65536"})
        EXPECT_THROW(parseRelayStart(QLatin1String(bad)), TarnError) << bad;
}

} // namespace
