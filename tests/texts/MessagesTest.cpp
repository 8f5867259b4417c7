/*
 * Checks the message table: each key's English text, the count and form of the keys, that Swedish
 * and Spanish texts keep the English placeholders and column count, key-by-key fallback to English
 * for the active language, and the notice sent when the language changes. The active language is
 * process-wide state that setLanguage changes, so the fixture puts English back after each test
 * and later tests start from it.
 */
#include "texts/Messages.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

class MessagesTest : public ::testing::Test {
protected:
    // Without this, a test that switches to Swedish or Spanish would leave later tests reading
    // translated texts.
    void TearDown() override { Messages::setLanguage(Language::English); }
};

// Returns the printf-style placeholders of a text in the order they appear. For "\"%s\" is not a
// valid number!" it gives the one-item list %s, and a literal %% counts as one too.
QStringList placeholdersOf(const QString& text) {
    static const QRegularExpression placeholder(QStringLiteral("%[-+ #0]*\\d*(\\.\\d+)?[sdf%]"));
    QStringList found;
    for (const QRegularExpressionMatch& match : placeholder.globalMatch(text))
        found.append(match.captured());
    return found;
}

struct EnglishCase {
    const char* key;
    const char* text;
};

// Lets gtest name a failing case by its key instead of printing the struct's bytes.
void PrintTo(const EnglishCase& c, std::ostream* out) {
    *out << c.key;
}

class MessagesEnglish : public ::testing::TestWithParam<EnglishCase> {};

TEST_P(MessagesEnglish, KeyGivesItsExactText) {
    EXPECT_EQ(Messages::text(GetParam().key), QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessagesEnglish,
    ::testing::Values(EnglishCase{"strtc_ParamNotNumber", "\"%s\" is not a valid number!"},
                      EnglishCase{"strtc_ConnectingToPort", "Connecting to port "},
                      EnglishCase{"strtc_ErrorFollows", "Error: "},
                      EnglishCase{"strtc_COMPortClosingFailed", "ERROR serial port won't close!"},
                      EnglishCase{"strtc_COMPortClosed", "Serial port closed succesfully"},
                      EnglishCase{"strtc_NotPrimaryClient",
                                  "Another client already connected, you are client number %d"},
                      EnglishCase{"strtc_FieldTitles",
                                  "Name,Serial,Connection,Emission,Port,Status"},
                      EnglishCase{"strtc_AppHint", "TarnServer"}));

TEST_F(MessagesTest, EveryKeyHasAnEnglishTextAndTheFullKeyName) {
    const QStringList keys = Messages::keys();
    // The exact count fails when a key is added or dropped, and the set comparison below fails on
    // a duplicate key.
    EXPECT_EQ(keys.size(), 124);
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    for (const QString& key : keys) {
        EXPECT_TRUE(key.startsWith("strtc_")) << key.toStdString();
        EXPECT_FALSE(Messages::text(key, Language::English).isEmpty()) << key.toStdString();
    }
    // Keys are looked up exactly as given, spaces included.
    EXPECT_TRUE(Messages::isKnown("strtc_Emission Read Failed"));
}

TEST_F(MessagesTest, EveryTranslationKeepsThePlaceholdersOfItsEnglishText) {
    for (const Language language : {Language::Swedish, Language::Spanish}) {
        for (const QString& key : Messages::keys()) {
            if (!Messages::hasOwnText(key, language)) continue;
            // The lists are compared in order, so a translation that swaps two placeholders fails
            // as well as one that loses one.
            EXPECT_EQ(placeholdersOf(Messages::text(key, language)),
                      placeholdersOf(Messages::text(key, Language::English)))
                << key.toStdString();
        }
    }
}

TEST_F(MessagesTest, FieldTitlesKeepSixColumnsInEveryLanguage) {
    for (const Language language : {Language::English, Language::Swedish, Language::Spanish})
        EXPECT_EQ(Messages::text("strtc_FieldTitles", language).split(',').size(), 6);
}

TEST_F(MessagesTest, ActiveLanguageFallsBackToEnglishKeyByKey) {
    Messages::setLanguage(Language::Spanish);
    // The ASSERT lines pin the premise: this key must lack a Spanish text for the fallback check
    // to mean anything.
    ASSERT_FALSE(Messages::hasOwnText("strtc_ServerListening", Language::Spanish));
    EXPECT_EQ(Messages::text("strtc_ServerListening"), "Server listening");
    ASSERT_TRUE(Messages::hasOwnText("strtc_Connected", Language::Spanish));
    EXPECT_EQ(Messages::text("strtc_Connected"), "Conectado");

    Messages::setLanguage(Language::Swedish);
    EXPECT_EQ(Messages::text("strtc_ServerListening"), "Servern lyssnar");
    EXPECT_EQ(Messages::text("strtc_OK"), "OK");
}

TEST_F(MessagesTest, ProtocolWordsStayTheSameInEveryLanguage) {
    for (const char* key : {"strtc_OK", "strtc_Failed", "strtc_StartingScan", "strtc_ScanFinished",
                            "strtc_Virtual", "strtc_ClientTimeout"}) {
        for (const Language language : {Language::Swedish, Language::Spanish})
            EXPECT_EQ(Messages::text(key, language), Messages::text(key, Language::English)) << key;
    }
}

TEST_F(MessagesTest, UnknownKeyGivesTheKeyItself) {
    Messages::setLanguage(Language::Swedish);
    EXPECT_FALSE(Messages::isKnown("strtc_NoSuchMessage"));
    EXPECT_EQ(Messages::text("strtc_NoSuchMessage"), "strtc_NoSuchMessage");
    // An empty key comes back as the empty text too.
    EXPECT_EQ(Messages::text(""), "");
}

TEST_F(MessagesTest, ChangingTheLanguageNotifiesOnlyOnAChange) {
    QSignalSpy spy(&Messages::notifier(), &MessagesNotifier::languageChanged);
    // Setting English while English is active must send no signal; only the switch to Swedish
    // counts.
    Messages::setLanguage(Language::English);
    EXPECT_EQ(spy.count(), 0);
    Messages::setLanguage(Language::Swedish);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(Messages::language(), Language::Swedish);
}

} // namespace
