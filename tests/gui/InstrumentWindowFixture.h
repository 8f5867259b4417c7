/*
 * A gtest fixture that writes a configuration of server elements into a temporary data folder,
 * loads a real TformMain from it and opens an InstrumentWindow on one of its servers. SetUp points
 * Folders at the source's data folder and the temporary one before open() builds the main object.
 * Tests then find actions and controls by object name and read the saved file back with
 * savedFile(). TearDown destroys the window before the main object.
 */
#pragma once

#include "app/TformMain.h"
#include "base/Folders.h"
#include "gui/InstrumentWindow.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"
#include "support/Ports.h"
#include "support/RecordingOperator.h"
#include "support/TempDataDir.h"

#include <QAction>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

// A real program core loaded from a configuration file in a temporary data folder, with the
// window of its first instrument. The program folder is the source's data folder, so virtual
// instruments find their spectrum.
class InstrumentWindowFixture : public ::testing::Test {
protected:
    void SetUp() override { Folders::init(QStringLiteral(TARN_SOURCE_DATA), data.path()); }
    void TearDown() override {
        // The window works on a server the main object holds, so it goes first.
        window.reset();
        main.reset();
    }

    // One instrument element's leaves; a virtual one with Quick Virtual unless told otherwise.
    static QByteArray instrument(const QByteArray& leaves, bool quickVirtual = true) {
        const QByteArray debug = quickVirtual ? "<debug_settings><RememberAllDebugSettings>true"
                                                "</RememberAllDebugSettings><QuickVirtual>true"
                                                "</QuickVirtual><Version>1</Version>"
                                                "</debug_settings>"
                                              : "";
        return "<Server>" + debug + leaves + "</Server>";
    }
    // Each call takes a new free port and keeps it in port, where tests can read it.
    QByteArray virtualInstrument() {
        port = freePort();
        return instrument("<Name>Virtual</Name><ConnectionType>2</ConnectionType><IP_Port>" +
                          QByteArray::number(port) + "</IP_Port>");
    }

    InstrumentWindow& open(const QByteArray& servers) {
        data.write(QStringLiteral("TarnServerConfig.xml"),
                   "<TARN_Server_settings><settings><servers>" + servers +
                       "</servers></settings></TARN_Server_settings>");
        main = std::make_unique<TformMain>();
        main->create();
        // The housekeeping timer is stopped so its periodic work does not run during a test.
        main->housekeepingTimer().stop();
        // The window opens on the first server.
        window = std::make_unique<InstrumentWindow>(server());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return *window;
    }
    TformServer& server(int index = 0) { return *main->servers().server(index); }
    QAction& action(const char* name) {
        auto* found = window->findChild<QAction*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    template <typename Control> Control& control(const char* name) {
        auto* found = window->findChild<Control*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    // Saves through the main object first, so the bytes read reflect its current state.
    QByteArray savedFile() {
        main->saveConfiguration();
        return data.read(QStringLiteral("TarnServerConfig.xml"));
    }

    TempDataDir data;
    RecordingOperator console;
    quint16 port = 0;
    std::unique_ptr<TformMain> main;
    std::unique_ptr<InstrumentWindow> window;
};
