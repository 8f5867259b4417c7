#include "server/ClientInput.h"

#include <gtest/gtest.h>

namespace {
const QString STX(QChar(2));
const QString ETX(QChar(3));

TEST(ClientInput, CutsMessagesInBothDialects) {
    struct Case {
        const char* what;
        QStringList chunks;
        bool primary;
        ClientInput::Dialect dialect;
        QStringList messages;
    };
    const Case cases[] = {
        {"plain CR LF in one segment", {"READ ID\r\n"}, true, ClientInput::Plain, {"READ ID"}},
        {"CR and LF split",
         {"READ ID\r", "\nREAD TEMP\r"},
         true,
         ClientInput::Plain,
         {"READ ID", "", "READ TEMP"}},
        {"LF alone waits for a CR",
         {"READ ID\n", "SET X\r"},
         true,
         ClientInput::Plain,
         {"READ ID", "SET X"}},
        {"framed announcement",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL"}},
        {"framed empty id",
         {STX + ":set client_type zorbel" + ETX},
         true,
         ClientInput::Framed,
         {":set client_type zorbel"}},
        {"announcement too late is plain",
         {"12345:SET CLIENT_TYPE ZORBEL\r"},
         true,
         ClientInput::Plain,
         {"12345:SET CLIENT_TYPE ZORBEL"}},
        {"frames split across segments",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + STX + "2:READ", " ID" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL", "2:READ ID"}},
        {"line between frames",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + "READ ID\r\n" + STX + "3:X" + ETX},
         true,
         ClientInput::Framed,
         {"1:SET CLIENT_TYPE ZORBEL", "READ ID", "3:X"}},
        {"not primary always plain",
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + "\r"},
         false,
         ClientInput::Framed,
         {STX + "1:SET CLIENT_TYPE ZORBEL" + ETX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientInput input;
        QStringList messages;
        for (const QString& chunk : c.chunks)
            messages += input.receive(chunk, c.primary).messages;
        EXPECT_EQ(input.dialect(), c.dialect);
        EXPECT_EQ(messages, c.messages);
    }
}

TEST(ClientInput, OverLongMessagesAreDiscardedAndLaterOnesStillCut) {
    for (const bool framed : {false, true}) {
        SCOPED_TRACE(framed);
        ClientInput input;
        input.receive(framed ? STX + "1:SET CLIENT_TYPE ZORBEL" + ETX : QStringLiteral("READ ID\r"),
                      true);
        const QString flood =
            (framed ? STX : QString()) + QString(ClientInput::maxPending + 1, QChar('A'));
        EXPECT_TRUE(input.receive(flood, true).discarded);
        const ClientInput::Result after =
            input.receive(framed ? STX + "2:READ ID" + ETX : "READ ID\r", true);
        EXPECT_FALSE(after.discarded);
        EXPECT_EQ(after.messages, QStringList{framed ? "2:READ ID" : "READ ID"});
    }
}

TEST(ClientInput, ResetForgetsTheDialectAndPendingText) {
    ClientInput input;
    input.receive(STX + "1:SET CLIENT_TYPE ZORBEL" + ETX + STX + "2:REA", true);
    input.reset();
    EXPECT_EQ(input.dialect(), ClientInput::Unknown);
    EXPECT_EQ(input.receive("READ ID\r", true).messages, QStringList{"READ ID"});
    EXPECT_EQ(input.dialect(), ClientInput::Plain);
}
} // namespace
