/*
 * Checks how parseStartOptions reads the relay options. --relay takes instrument, protocol and
 * port as one comma-separated value, and --relay-host names a host. Each can be given as the next
 * argument or after '='. Both "custom" and "HTTP" parse, and no options leave relay empty. A
 * missing value, an unknown protocol or a missing port each give an error.
 */
#include "app/StartOptions.h"

#include <gtest/gtest.h>

TEST(StartOptions, RelayOptions) {
    const StartOptions spaced = parseStartOptions(
        {"--headless", "--relay", "Virtual demo,custom,8080", "--relay-host", "127.0.0.1"});
    ASSERT_TRUE(spaced.errors.isEmpty()) << spaced.errors.join('\n').toStdString();
    ASSERT_TRUE(spaced.relay.has_value());
    EXPECT_EQ(spaced.relay->instrument, QStringLiteral("Virtual demo"));
    EXPECT_EQ(spaced.relay->protocol, RelayProtocol::Custom);
    EXPECT_EQ(spaced.relay->port, QStringLiteral("8080"));
    EXPECT_EQ(spaced.relayHost, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(spaced.headless);

    const StartOptions joined = parseStartOptions(
        QStringList{QStringLiteral("--relay=2601,HTTP,443"), QStringLiteral("--relay-host=relay")});
    ASSERT_TRUE(joined.relay.has_value());
    EXPECT_EQ(joined.relay->instrument, QStringLiteral("2601"));
    EXPECT_EQ(joined.relay->protocol, RelayProtocol::Http);
    EXPECT_EQ(joined.relayHost, QStringLiteral("relay"));
    EXPECT_FALSE(parseStartOptions({}).relay.has_value());

    for (const char* bad : {"--relay", "--relay=2601,ftp,443", "--relay=2601,http", "--relay-host"})
        EXPECT_FALSE(parseStartOptions(QStringList{QString::fromLatin1(bad)}).errors.isEmpty())
            << bad;
}
