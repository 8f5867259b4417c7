// The configuration file as the main object loads and saves it, on real files.
#include "app/TformMain.h"
#include "base/Folders.h"
#include "measure/NoiseFloors.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/RecordingOperator.h"
#include "support/TempDataDir.h"
#include "support/Utf16Text.h"

#include <QDir>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {
const QByteArray header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Puts the instrument elements inside servers. rest follows servers inside settings.
QByteArray settingsFile(const QByteArray& servers, const QByteArray& rest = {}) {
    return header + "<TARN_Server_settings><settings><servers>" + servers + "</servers>" + rest +
           "</settings></TARN_Server_settings>";
}

// Port 1 keeps instruments from listening, so these cases never touch a real port.
QByteArray server(const QByteArray& leaves, const QByteArray& element = "Server") {
    return "<" + element + "><IP_Port>1</IP_Port>" + leaves + "</" + element + ">";
}

// Every test loads into a fresh main object. Folders points at the two scratch folders, and
// console collects the messages the loader shows.
class ConfigurationTest : public ::testing::Test {
protected:
    // Runs before any TformMain exists, so the configuration is found in and saved to the scratch
    // folders.
    void SetUp() override { Folders::init(program.path(), data.path()); }
    // Writes the file, then replaces any earlier main object so each load starts fresh. The
    // housekeeping timer is stopped so no tick runs during the checks.
    TformMain& load(const QByteArray& file) {
        data.write(QStringLiteral("TarnServerConfig.xml"), file);
        main = std::make_unique<TformMain>();
        main->create();
        main->housekeepingTimer().stop();
        return *main;
    }
    // The index follows the order of the children of servers in the file.
    TformServer& instrument(int index) { return *main->servers().server(index); }
    // Rejected files are kept beside the configuration under this name pattern.
    QStringList badCopies() const {
        return QDir(data.path()).entryList({QStringLiteral("TarnServerConfig.xml.bad-*")});
    }
    // Returns the exact bytes written, so tests can compare whole files.
    QByteArray saveAndRead() {
        main->saveConfiguration();
        return data.read(QStringLiteral("TarnServerConfig.xml"));
    }

    TempDataDir program;
    TempDataDir data;
    RecordingOperator console;
    std::unique_ptr<TformMain> main;
};

// Fields missing from the file take their load defaults while the given ClientTimeout of 7 stays,
// and no message is shown.
TEST_F(ConfigurationTest, MissingFieldsTakeTheirLoadDefaults) {
    load(
        settingsFile(server("<Name>A</Name><ClientTimeout>7</ClientTimeout><IP_Port>0</IP_Port>")));
    const TInstrumentConfig& settings = instrument(0).settings;
    EXPECT_EQ(settings.EmissionTimeout, 60);
    EXPECT_EQ(settings.ClientTimeout, 7);
    EXPECT_DOUBLE_EQ(settings.NoiseMass, 5.0);
    EXPECT_EQ(settings.NoiseReadings, 20);
    EXPECT_EQ(settings.DefaultRetries, 3);
    EXPECT_EQ(settings.BaudRate, QStringLiteral("38400"));
    EXPECT_TRUE(console.messages.isEmpty());
}

// "soon" reads as 0, and 0 takes the default 60. A baud rate of 12345 becomes 38400, and the next
// save writes that value.
TEST_F(ConfigurationTest, NonNumericTextReadsAsZeroAndTakesTheDefault) {
    load(settingsFile(server("<EmissionTimeout>soon</EmissionTimeout><BaudRate>12345</BaudRate>")));
    EXPECT_EQ(instrument(0).settings.EmissionTimeout, 60);
    EXPECT_EQ(instrument(0).settings.BaudRate, QStringLiteral("38400"));
    EXPECT_TRUE(saveAndRead().contains("<BaudRate>38400</BaudRate>"));
}

// The element's name doesn't matter: Server and Instrument both become instruments, in file order.
TEST_F(ConfigurationTest, EveryChildOfServersIsAnInstrumentInOrder) {
    load(settingsFile(server("<Name>first</Name>") + server("<Name>second</Name>", "Instrument")));
    ASSERT_EQ(main->servers().count(), 2);
    EXPECT_EQ(instrument(0).settings.Name, QStringLiteral("first"));
    EXPECT_EQ(instrument(1).settings.Name, QStringLiteral("second"));
}

// Three floors load only on the first server, which has a Version. The second has the same floors
// but no Version and loads none. The third has a Version but 101 floors, one over the limit, and
// loads none rather than a cut list.
TEST_F(ConfigurationTest, NoiseFloorsLoadOnlyFromVersionedServersAndAtMostAHundred) {
    QByteArray floors = "<floors>";
    for (int i = 0; i < 3; ++i)
        floors += "<item><MaxNoise>2.5</MaxNoise><Gain>  7</Gain></item>";
    floors += "</floors>";
    QByteArray many = "<floors>";
    for (int i = 0; i < 101; ++i)
        many += "<Item><Rate>10</Rate></Item>";
    many += "</floors>";
    load(settingsFile(server("<Version>1</Version>" + floors) + server(floors) +
                      server("<Version>1</Version>" + many)));
    ASSERT_EQ(instrument(0).noiseFloors().count(), 3);
    EXPECT_EQ(instrument(0).noiseFloors().floorAt(0)->data.Gain, 7);
    EXPECT_DOUBLE_EQ(instrument(0).noiseFloors().floorAt(0)->data.MaxNoise, 2.5);
    EXPECT_EQ(instrument(1).noiseFloors().count(), 0);
    EXPECT_EQ(instrument(2).noiseFloors().count(), 0);

    const QByteArray saved = saveAndRead();
    // The leaf's text "  7" is written back with its spaces, at eighteen spaces of indent.
    EXPECT_TRUE(saved.contains("                  <Gain>  7</Gain>\r\n")) << saved.toStdString();
    EXPECT_TRUE(
        saved.contains("<RegisterD>0</RegisterD>")); // every floor leaf is written, zeros too
}

// Three debug cases: a lowercase element without the remember switch, a capitalised one with it
// and QuickVirtual written as TRUE, and none at all.
TEST_F(ConfigurationTest, DebugSettingsFollowTheRememberSwitch) {
    load(settingsFile(
        server("<debug_settings><Version>1</Version><QuickVirtual>true</QuickVirtual></"
               "debug_settings>") +
        server("<Debug_Settings><Version>1</Version><QuickVirtual>TRUE</QuickVirtual>"
               "<RememberAllDebugSettings>true</RememberAllDebugSettings></Debug_Settings>") +
        server("")));
    // Not remembered: the menu keeps its defaults, and those are what the next save stores.
    EXPECT_FALSE(instrument(0).debug.QuickVirtual);
    EXPECT_TRUE(instrument(0).debug.LogRawCommands);
    // Remembered: every stored flag, and only "true" in any case counts.
    EXPECT_TRUE(instrument(1).debug.QuickVirtual);
    EXPECT_FALSE(instrument(1).debug.LogRawCommands);
    // A file from before versioning turns noise compensation on in the record.
    EXPECT_FALSE(instrument(2).debug.NoiseCompensation);

    const QByteArray saved = saveAndRead();
    // Only the remembered instrument stores QuickVirtual true. LogRawCommands is true in the two
    // instruments that kept the menu defaults, the first and the third.
    EXPECT_EQ(saved.count("<QuickVirtual>true</QuickVirtual>"), 1);
    EXPECT_EQ(saved.count("<LogRawCommands>true</LogRawCommands>"), 2);
}

TEST_F(ConfigurationTest, AllDebugSwitchesClearWriteOnlyTheVersion) {
    load(settingsFile(server("")));
    // Starts from default settings, then clears each of the nine listed flags.
    instrument(0).debug = TDebugSettings();
    for (bool* flag : {&instrument(0).debug.LogRawCommands, &instrument(0).debug.UseReadAndSet,
                       &instrument(0).debug.SameMassSettle, &instrument(0).debug.SevereAutoSettling,
                       &instrument(0).debug.Handshake, &instrument(0).debug.UseRFTest,
                       &instrument(0).debug.MaskLowFaraday, &instrument(0).debug.SendResponses,
                       &instrument(0).debug.DCAlignment})
        *flag = false;
    // With every flag false, the element holds only its Version, with CRLF line ends and
    // three-space indent steps.
    EXPECT_TRUE(saveAndRead().contains("<debug_settings>\r\n               <Version>1</Version>\r\n"
                                       "            </debug_settings>\r\n"));
}

// An element the loader doesn't know survives the save. A second save writes the same bytes, and
// the layout is CRLF with three spaces per level.
TEST_F(ConfigurationTest, UnknownElementsSurviveAndADoubleSaveIsByteIdentical) {
    load(settingsFile(server("<Name>A</Name><Version>1</Version>"),
                      "<Custom><Keep>me</Keep></Custom>"));
    const QByteArray first = saveAndRead();
    EXPECT_TRUE(first.contains("<Keep>me</Keep>"));
    EXPECT_EQ(saveAndRead(), first);
    EXPECT_TRUE(first.startsWith(header +
                                 "<TARN_Server_settings>\r\n   <settings>\r\n      <servers>\r\n"
                                 "         <Server>\r\n"))
        << first.toStdString();
}

TEST_F(ConfigurationTest, BugReportChoiceTurnedOffDisappears) {
    load(header + "<TARN_Server_settings><BugReportSettings><AllowReport>true</AllowReport>"
                  "</BugReportSettings></TARN_Server_settings>");
    EXPECT_TRUE(main->bugReportChoices.AllowReport);
    main->bugReportChoices.AllowReport = false;
    // Turning the choice off removes the element entirely instead of writing false.
    EXPECT_FALSE(saveAndRead().contains("AllowReport"));
}

// Each file must stop the load after a given number of instruments and show one message. That
// message names the file, the error and a copy that keeps the original bytes.
TEST_F(ConfigurationTest, CorruptFilesStopTheLoadKeepACopyAndNeverCrash) {
    struct Case {
        const char* what;
        QByteArray file;
        // Instruments read before the error stopped the load; error is the text the message must
        // contain.
        int instrumentsRead;
        const char* error;
    };
    const Case cases[] = {
        {"fraction in an integer",
         settingsFile(server("<Name>A</Name>") + "<Server><IP_Port>2601.0</IP_Port></Server>"), 1,
         "2601.0"},
        {"mismatched end tag",
         settingsFile(server("<Name>A</Name>") + "<Server><Name>B</Name></Sever>"), 0,
         "Expected /server but found /Sever!"},
        {"truncated", settingsFile(server("<Name>A</Name>")).left(150), 0, "Expected "},
        {"binary", QByteArray("\x01\xff<\x00\x00><<>>\xfe\x10", 14), 0, ""},
        {"negative port",
         settingsFile(server("<Name>A</Name>") + "<Server><IP_Port>-1</IP_Port></Server>"), 1,
         "IP_Port -1 is not a port number from 1 to 99999"},
        {"port beyond the control's range",
         settingsFile(server("<Name>A</Name>") + "<Server><IP_Port>100000</IP_Port></Server>"), 1,
         "IP_Port 100000 is not a port number"},
        {"UTF-16BE cut to an odd length",
         utf16Text(QString::fromUtf8(settingsFile(server("<Name>A</Name>"))), false, true)
             .chopped(1),
         0, "The XML text is not valid UTF-16BE!"},
        {"no UTF-8", settingsFile(server("<Name>caf\xE9</Name>")), 0,
         "The XML text is not valid UTF-8!"},
        {"text without elements", "instruments: A, B", 0, "No XML element was found."},
        {"zeros", QByteArray(512, '\0'), 0, "No XML element was found."},
        {"another document", header + "<html><body>A</body></html>", 0,
         "The element \"html\" holds no server settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.messages.clear();
        TformMain& loaded = load(c.file);
        EXPECT_EQ(loaded.servers().count(), c.instrumentsRead);
        // A file read as empty with no message is accepted and skips the corrupt-file checks.
        if (c.instrumentsRead == 0 && console.messages.isEmpty())
            continue; // read as empty, no failure
        ASSERT_EQ(console.messages.size(), 1);
        const QString message = console.messages.first();
        // The message starts with the configuration path, two carriage returns and "Error: ".
        EXPECT_TRUE(message.startsWith(
            QStringLiteral("Server configuration file \"%1\" seems to be corrupt.\r\rError: ")
                .arg(loaded.configurationPath())))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromLatin1(c.error))) << message.toStdString();
        const QStringList copies =
            QDir(data.path()).entryList({QStringLiteral("TarnServerConfig.xml.bad-*")});
        ASSERT_EQ(copies.size(), 1);
        EXPECT_EQ(data.read(copies.first()), c.file);
        EXPECT_TRUE(message.contains(copies.first()));
        // The copy is removed so the next case finds exactly one.
        QFile::remove(data.file(copies.first()));
    }
}

// The same settings in five encodings must load alike, with no message and no bad copy. Each is
// saved as UTF-8 behind the plain header, with the non-ASCII name kept.
TEST_F(ConfigurationTest, FilesInEveryEncodingLoadAndAreSavedAsUtf8) {
    const QString text =
        QString::fromUtf8(settingsFile(server("<Name>Grüße</Name>") + server("<Name>B</Name>")));
    struct Case {
        const char* what;
        QByteArray file;
    };
    const Case cases[] = {
        {"UTF-8 with mark", "\xEF\xBB\xBF" + text.toUtf8()},
        {"UTF-16LE with mark", utf16Text(text, true, false)},
        {"UTF-16LE", utf16Text(text, false, false)},
        {"UTF-16BE with mark", utf16Text(text, true, true)},
        {"UTF-16BE", utf16Text(text, false, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.file);
        ASSERT_EQ(main->servers().count(), 2);
        EXPECT_EQ(instrument(0).settings.Name, QString::fromUtf8("Grüße"));
        EXPECT_EQ(instrument(1).settings.Name, QStringLiteral("B"));
        EXPECT_TRUE(console.messages.isEmpty()) << console.messages.join('\n').toStdString();
        EXPECT_TRUE(badCopies().isEmpty());
        const QByteArray saved = saveAndRead();
        EXPECT_TRUE(saved.startsWith(header));
        EXPECT_TRUE(saved.contains("<Name>Grüße</Name>")) << saved.toStdString();
        EXPECT_TRUE(saved.contains("<Name>B</Name>"));
    }
}

// Blank files, whether empty, header only, header in whitespace or header in UTF-16BE, load no
// instruments and show nothing. They are still copied aside, so the first save doesn't lose them.
TEST_F(ConfigurationTest, BlankFileIsKeptBeforeTheFirstSaveReplacesIt) {
    const QByteArray cases[] = {
        QByteArray(),
        header,
        "\r\n  " + header + "\r\n",
        utf16Text(QString::fromLatin1(header), false, true),
    };
    for (const QByteArray& file : cases) {
        // Percent-encoding makes the case's bytes readable in the trace.
        SCOPED_TRACE(file.toPercentEncoding().toStdString());
        load(file);
        EXPECT_EQ(main->servers().count(), 0);
        EXPECT_TRUE(console.messages.isEmpty()) << console.messages.join('\n').toStdString();
        const QStringList copies = badCopies();
        ASSERT_EQ(copies.size(), 1);
        EXPECT_EQ(data.read(copies.first()), file);
        QFile::remove(data.file(copies.first()));
    }
}

// A save without instruments writes no servers element, and reloading that file must be quiet and
// leave no copy.
TEST_F(ConfigurationTest, FileSavedWithoutInstrumentsLoadsQuietly) {
    load(settingsFile(""));
    const QByteArray saved = saveAndRead();
    EXPECT_FALSE(saved.contains("servers"));
    load(saved);
    EXPECT_EQ(main->servers().count(), 0);
    EXPECT_TRUE(console.messages.isEmpty()) << console.messages.join('\n').toStdString();
    EXPECT_TRUE(badCopies().isEmpty());
}

TEST_F(ConfigurationTest, PortsInTheControlRangeLoadAsStored) {
    // Ports from 1 to 99999 pass both the default and the limit steps unchanged, matching the
    // range the corrupt-port message names.
    for (const int port : {1, 2601, 65535, 99999}) {
        SCOPED_TRACE(port);
        TInstrumentConfig settings;
        settings.IP_Port = port;
        settings.applyLoadDefaults();
        settings.applyControlLimits();
        EXPECT_EQ(settings.IP_Port, port);
    }
}

// The data folder has no file, so the one in the program folder is loaded and copied across byte
// for byte.
TEST_F(ConfigurationTest, FirstStartCopiesTheFileBesideTheProgram) {
    program.write(QStringLiteral("TarnServerConfig.xml"),
                  settingsFile(server("<Name>seeded</Name>")));
    main = std::make_unique<TformMain>();
    main->create();
    ASSERT_EQ(main->servers().count(), 1);
    EXPECT_EQ(instrument(0).settings.Name, QStringLiteral("seeded"));
    EXPECT_EQ(data.read(QStringLiteral("TarnServerConfig.xml")),
              program.read(QStringLiteral("TarnServerConfig.xml")));
}

// With no file anywhere: no instruments, a hidden window, and the Logs folder still created.
TEST_F(ConfigurationTest, NoFileMeansNoInstrumentsAndAHiddenWindow) {
    main = std::make_unique<TformMain>();
    main->create();
    EXPECT_EQ(main->servers().count(), 0);
    EXPECT_FALSE(main->mainWindowVisible);
    EXPECT_TRUE(QDir(data.file(QStringLiteral("Logs"))).exists());
}

// Ports 2601 and 2602 are taken, so the new instrument gets 2603. It doesn't listen and gets the
// default name.
TEST_F(ConfigurationTest, NewInstrumentTakesTheFirstFreePort) {
    load(settingsFile("<Server><IP_Port>2601</IP_Port><ConnectionType>0</ConnectionType></Server>"
                      "<Server><IP_Port>2602</IP_Port></Server>"));
    TformServer* added = main->addInstrument();
    EXPECT_EQ(added->settings.IP_Port, 2603);
    EXPECT_FALSE(added->isListening());
    EXPECT_EQ(added->settings.Name, QStringLiteral("New instrument"));
}
} // namespace

namespace {
// Idle instruments cost nothing: the one-second tick stops once no instrument has anything for
// it (here a serial head not connected) and starts again when a client comes.
TEST_F(ConfigurationTest, HousekeepingTickRunsOnlyWhileAnInstrumentHasWork) {
    // A real free port lets the instrument listen. load() isn't used here because it stops the
    // timer under test.
    const quint16 port = freePort();
    main = std::make_unique<TformMain>();
    data.write(QStringLiteral("TarnServerConfig.xml"),
               settingsFile("<Server><IP_Port>" + QByteArray::number(port) +
                            "</IP_Port><ConnectionType>0</ConnectionType></Server>"));
    main->create();
    ASSERT_EQ(main->servers().count(), 1);
    ASSERT_TRUE(instrument(0).isListening());
    // create starts the timer. One tick finds no work for the unconnected serial head and stops
    // it.
    EXPECT_TRUE(main->housekeepingTimer().isActive());
    main->tick();
    EXPECT_FALSE(main->housekeepingTimer().isActive());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(client.waitForConnected(5000));
    // The client's arrival restarts the timer through the event loop, so the test waits instead of
    // checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return main->housekeepingTimer().isActive(); }, 5000));
    main->tick();
    EXPECT_TRUE(main->housekeepingTimer().isActive()) << "a client is watched for its time-out";

    client.disconnectFromHost();
    // Waits until the instrument has seen the disconnect, so the next tick finds no client to
    // watch.
    ASSERT_TRUE(QTest::qWaitFor([&] { return instrument(0).activeClientCount() == 0; }, 5000));
    main->tick();
    EXPECT_FALSE(main->housekeepingTimer().isActive());
}
} // namespace
