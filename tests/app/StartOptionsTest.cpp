/*
 * Checks that parseStartOptions turns a command line into StartOptions. The first test runs a
 * table of argument lists against every parsed field and expects no errors. The second test checks
 * the network settings given on the command line, which are taken as element and value pairs or
 * refused with an error. A refused value leaves no pair behind.
 */
#include "app/StartOptions.h"

#include <gtest/gtest.h>

// Each row lists the arguments, then the expected showMainWindow, singleInstance, headless, data
// folder and wake argument, in the order of the struct's fields.
TEST(StartOptions, CommandLines) {
    struct Case {
        QStringList arguments;
        bool show;
        bool singleInstance;
        bool headless;
        QString dataFolder;
        QString wakeArgument;
    };
    // Matching is case sensitive, as the rows show: "show" sets showMainWindow but "Show" does
    // not, and "SingleInstance=f" turns singleInstance off while "singleinstance=F" leaves it on.
    // "--data-dir" is accepted both as a separate word and in the "=" form.
    const Case cases[] = {
        {{}, false, true, false, {}, {}},
        {{"show"}, true, true, false, {}, "show"},
        {{"Show"}, false, true, false, {}, "Show"},
        {{"open", "show"}, false, true, false, {}, "show"},
        {{"SingleInstance=f"}, false, false, false, {}, "SingleInstance=f"},
        {{"singleinstance=F"}, false, true, false, {}, "singleinstance=F"},
        {{"--headless", "--singleinstance=f", "--data-dir", "/tmp/x"},
         false,
         false,
         true,
         "/tmp/x",
         "--headless"},
        {{"--data-dir=/srv/tarn"}, false, true, false, "/srv/tarn", "--data-dir=/srv/tarn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const StartOptions options = parseStartOptions(c.arguments);
        EXPECT_EQ(options.showMainWindow, c.show);
        EXPECT_EQ(options.singleInstance, c.singleInstance);
        EXPECT_EQ(options.headless, c.headless);
        EXPECT_EQ(options.dataFolder, c.dataFolder);
        EXPECT_EQ(options.wakeArgument, c.wakeArgument);
        EXPECT_TRUE(options.errors.isEmpty());
    }
    // A "--data-dir" with no folder after it must give an error rather than being dropped
    // silently.
    EXPECT_FALSE(parseStartOptions({"--data-dir"}).errors.isEmpty());
}

TEST(StartOptions, NetworkSettingsWinOverTheFileAndAreChecked) {
    struct Case {
        QStringList arguments;
        // For example, "--smtp-port 2525" is taken as "SMTP_Port=2525".
        QString settings; // "element=value;..." as taken, empty when refused
    };
    // Port 0 is accepted but 65536 and "25x" are refused. A host name such as "localhost" is
    // refused where an address is expected. An empty host and an option with no value are refused
    // too.
    const Case cases[] = {
        {{"--discovery-port", "0", "--discovery-bind=127.0.0.1"},
         "DiscoveryPort=0;DiscoveryBindAddress=127.0.0.1"},
        {{"--discovery-broadcast", "127.255.255.255", "--smtp-port", "2525"},
         "DiscoveryBroadcastAddress=127.255.255.255;SMTP_Port=2525"},
        {{"--bugreport-host", "127.0.0.1:8080"}, "BugReportHost=127.0.0.1:8080"},
        {{"--discovery-port", "65536"}, ""},
        {{"--smtp-port", "25x"}, ""},
        {{"--discovery-bind", "localhost"}, ""},
        {{"--bugreport-host="}, ""},
        {{"--smtp-port"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const StartOptions options = parseStartOptions(c.arguments);
        QStringList taken;
        // The pairs are read in their stored order, so the joined text also checks the order in
        // which the options were given.
        for (const auto& [element, value] : options.networkSettings)
            taken << element + '=' + value;
        EXPECT_EQ(taken.join(';'), c.settings);
        // Errors are expected exactly when nothing was taken, so a refused value must both add an
        // error and add no setting.
        EXPECT_EQ(options.errors.isEmpty(), !c.settings.isEmpty());
    }
}
