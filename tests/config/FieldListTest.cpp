/*
 * Tests how typed C++ variables map to child elements of an XML node, driven by a field-list text
 * of type letters and names. parseFieldList splits that text, and fieldListRecordSize computes its
 * byte size either packed or aligned. storeRecord and restoreRecord walk the list together with a
 * matching array of variable pointers, one child per field. A record size passed to either call is
 * compared with the computed layout before any child is written, and every failure surfaces as a
 * TarnError message.
 */
#include "config/FieldList.h"
#include "base/TarnError.h"
#include "config/XmlDocument.h"

#include "support/XmlTestHelpers.h"

#include <gtest/gtest.h>

namespace {

// Returns the message of the TarnError the action throws, or an empty string when the action
// completes.
template <class Action> QString errorOf(Action&& action) {
    try {
        action();
    } catch (const TarnError& error) {
        return error.message();
    }
    return QString();
}

// Packed, this is 3*8 + 1 + 3*4 = 37 bytes. Aligned, the byte at offset 24 is padded to 28 for the
// first integer, giving 28 + 12 = 40.
const QString noiseFloorList =
    QStringLiteral("dMaxNoise,dAverageNoise,dMinNoise,bGain,iRate,iRegisterC,iRegisterD");

// One field of every type, packed.
struct Sample {
    QString name;
    qint32 port = 0;
    double mass = 0.0;
    bool flag = false;
    quint8 gain = 0;
    quint16 word = 0;

    // The returned pointers refer to this Sample. The list text uses comma, space, semicolon, tab
    // and CR LF as separators.
    RecordFields fields() {
        return {QStringLiteral("sName, iIP_Port;dNoiseMass\tlFlag\r\nbGain,wWord"),
                {&name, &port, &mass, &flag, &gain, &word},
                true};
    }
};

// In this packed size of 20, the string counts as 4 bytes.
constexpr int sampleSize = 4 + 4 + 8 + 1 + 1 + 2;

Sample filledSample() {
    Sample sample;
    // Markup in the string, a negative port and the largest 16-bit word cover escaping, sign and
    // range.
    sample.name = "New <instrument>";
    sample.port = -2601;
    sample.mass = 5.7;
    sample.flag = true;
    sample.gain = 7;
    sample.word = 65535;
    return sample;
}

} // namespace

TEST(FieldListTest, ParsesTypeLettersNamesAndSeparators) {
    // The doubled semicolon yields no entry, and a bare type letter is named Field_ plus its
    // index. Letters are upper-cased. In Wx- the name stops at the dash, which starts its own
    // entry of type '-'.
    const std::vector<FieldEntry> entries =
        parseFieldList(" sName,\tiIP_Port;;dNoise2Mass\r\nL, b ,Wx-,y");
    QStringList got;
    for (const FieldEntry& entry : entries)
        got << entry.type + QStringLiteral(":") + entry.name;
    EXPECT_EQ(got.join(' ').toStdString(),
              QStringList({"S:Name", "I:IP_Port", "D:Noise2Mass", "L:Field_3", "B:Field_4", "W:x",
                           "-:Field_6", "Y:Field_7"})
                  .join(' ')
                  .toStdString());
}

TEST(FieldListTest, RecordSizeFollowsPackingRules) {
    EXPECT_EQ(fieldListRecordSize(noiseFloorList, false), 40);
    EXPECT_EQ(fieldListRecordSize(noiseFloorList, true), 37);
    // Aligned: b at 0, w padded to 2, b at 4, i padded to 8, ending at 12. Packed simply sums 1 +
    // 2 + 1 + 4 = 8.
    EXPECT_EQ(fieldListRecordSize("bA, wB, bC, iD", false), 12);
    EXPECT_EQ(fieldListRecordSize("bA, wB, bC, iD", true), 8);
}

TEST(FieldListTest, StoresEachTypeInItsTextForm) {
    TxmlDocument doc;
    Sample sample = filledSample();
    // Zero-skipping is off here. Child names lose their type letter, and a byte is right-aligned
    // in three characters.
    storeRecord(doc.root(), sample.fields(), false, sampleSize);
    TxmlNode& node = doc.root();
    EXPECT_EQ(childNames(node),
              QStringList({"Name", "IP_Port", "NoiseMass", "Flag", "Gain", "Word"}));
    EXPECT_EQ(node.childValue("Name"), "New <instrument>");
    EXPECT_EQ(node.childValue("IP_Port"), "-2601");
    EXPECT_EQ(node.childValue("NoiseMass"), "5.7");
    EXPECT_EQ(node.childValue("Flag"), "true");
    EXPECT_EQ(node.childValue("Gain"), "  7");
    EXPECT_EQ(node.childValue("Word"), "65535");
}

TEST(FieldListTest, FloatsUseTheGeneralForm) {
    // 0.000001 is written with an upper-case exponent rather than in fixed notation.
    const std::pair<double, QString> cases[] = {{5.0, "5"}, {0.1, "0.1"}, {0.000001, "1E-6"}};
    for (const auto& [number, text] : cases) {
        TxmlDocument doc;
        double value = number;
        storeRecord(doc.root(), {"dValue", {&value}, true}, false);
        EXPECT_EQ(doc.root().childValue("Value"), text);
    }
}

TEST(FieldListTest, ByteReadsBackFromPaddedOrPlainText) {
    for (const QString& text : {QString("  7"), QString("7")}) {
        TxmlDocument doc;
        doc.root().setChildValue("Gain", text);
        quint8 gain = 0;
        restoreRecord(doc.root(), {"bGain", {&gain}, true}, false);
        EXPECT_EQ(gain, 7);
    }
}

TEST(FieldListTest, RoundTripThroughTheTextForm) {
    TxmlDocument doc;
    // A nameless root saves only the header, which would drop every field.
    doc.root().name = "Server";
    Sample stored = filledSample();
    storeRecord(doc.root(), stored.fields(), true);
    TxmlDocument copy;
    copy.loadFromBytes(doc.saveToBytes());
    Sample restored;
    restoreRecord(copy.root(), restored.fields(), true, sampleSize);
    EXPECT_EQ(restored.name, stored.name);
    EXPECT_EQ(restored.port, stored.port);
    EXPECT_DOUBLE_EQ(restored.mass, stored.mass);
    EXPECT_EQ(restored.flag, stored.flag);
    EXPECT_EQ(restored.gain, stored.gain);
    EXPECT_EQ(restored.word, stored.word);
}

TEST(FieldListTest, SkipZeroLeavesExistingChildrenAlone) {
    TxmlDocument doc;
    TxmlNode& node = doc.root();
    node.setChildValue("Name", "kept");
    node.setChildValue("Other", "untouched");
    Sample zero;
    // With skipping on, the empty name leaves the existing Name child as it was, and no zero field
    // adds a child.
    storeRecord(node, zero.fields(), true);
    EXPECT_EQ(childNames(node), QStringList({"Name", "Other"}));
    EXPECT_EQ(node.childValue("Name"), "kept");

    // With skipping off, Name is overwritten with the empty string, while children outside the
    // field list stay.
    storeRecord(node, zero.fields(), false);
    EXPECT_EQ(node.childValue("Name"), "");
    EXPECT_EQ(node.childValue("IP_Port"), "0");
    EXPECT_EQ(node.childValue("NoiseMass"), "0");
    EXPECT_EQ(node.childValue("Flag"), "false");
    EXPECT_EQ(node.childValue("Gain"), "  0");
    EXPECT_EQ(node.childValue("Other"), "untouched");
}

TEST(FieldListTest, ClearMissingDecidesWhatHappensToAbsentFields) {
    TxmlDocument doc;
    // The lower-case name still matches the Name field because child lookup ignores case.
    doc.root().setChildValue("name", "only this");
    for (const bool clearMissing : {false, true}) {
        SCOPED_TRACE(clearMissing);
        Sample sample = filledSample();
        // With clearMissing false, variables of absent fields stay untouched; with true, they are
        // reset to zero or false.
        restoreRecord(doc.root(), sample.fields(), clearMissing);
        EXPECT_EQ(sample.name, "only this");
        EXPECT_EQ(sample.port, clearMissing ? 0 : -2601);
        EXPECT_EQ(sample.mass, clearMissing ? 0.0 : 5.7);
        EXPECT_EQ(sample.flag, !clearMissing);
        EXPECT_EQ(sample.gain, clearMissing ? 0 : 7);
        EXPECT_EQ(sample.word, clearMissing ? 0 : 65535);
    }
}

TEST(FieldListTest, BooleanIsTrueOnlyForTrueInAnyCase) {
    const std::pair<QString, bool> cases[] = {
        {"TRUE", true}, {"True", true}, {"yes", false}, {"1", false}, {"", false}};
    for (const auto& [text, expected] : cases) {
        TxmlDocument doc;
        doc.root().setChildValue("Flag", text);
        // Starting from the opposite value makes a field that the restore skipped fail the check.
        bool flag = !expected;
        restoreRecord(doc.root(), {"lFlag", {&flag}, true}, false);
        EXPECT_EQ(flag, expected) << text.toStdString();
    }
}

TEST(FieldListTest, IntegerFieldHoldingAFractionFails) {
    TxmlDocument doc;
    doc.root().setChildValue("Rate", "1.5");
    qint32 rate = 0;
    EXPECT_EQ(errorOf([&] {
                  restoreRecord(doc.root(), {"iRate", {&rate}, true}, false);
              }),
              "'1.5' is not a valid integer value");
}

TEST(FieldListTest, RecordSizeMismatchFailsBeforeAnythingIsWritten) {
    double maxNoise = 1, average = 2, minNoise = 3;
    quint8 gain = 4;
    qint32 rate = 5, c = 6, d = 7;
    const RecordFields unpacked{
        noiseFloorList, {&maxNoise, &average, &minNoise, &gain, &rate, &c, &d}, false};
    RecordFields packed = unpacked;
    packed.packed = true;

    TxmlDocument doc;
    EXPECT_EQ(errorOf([&] { storeRecord(doc.root(), unpacked, false, 40); }), "");
    EXPECT_EQ(errorOf([&] { restoreRecord(doc.root(), unpacked, false, 40); }), "");

    TxmlDocument empty;
    // The packed layout ends at 37, so a declared 40 throws. The still-empty document shows
    // nothing was written before the check.
    EXPECT_EQ(errorOf([&] { storeRecord(empty.root(), packed, false, 40); }),
              "TxmlNode.StoreRecord error: offset 37 <> record size 40");
    EXPECT_EQ(empty.root().count(), 0);
    EXPECT_EQ(errorOf([&] { restoreRecord(doc.root(), unpacked, true, 36); }),
              "TxmlNode.RestoreRecord error: offset 40 <> record size 36");
    EXPECT_EQ(maxNoise, 1.0);
}

TEST(FieldListTest, UnknownTypeLetterIsReported) {
    TxmlDocument doc;
    QString name;
    qint32 other = 0;
    // The unknown letter follows a valid field, yet no child is added.
    EXPECT_EQ(errorOf([&] {
                  storeRecord(doc.root(), {"sName, xFoo", {&name, &other}, true}, false);
              }),
              "Unrecognized StoreRecord format: Foo");
    EXPECT_EQ(doc.root().count(), 0);
}

TEST(FieldListTest, FieldOfTheWrongKindIsRefused) {
    TxmlDocument doc;
    doc.root().setChildValue("Port", "5");
    double port = 0;
    qint32* none = nullptr;
    // The three records have a double where an integer is declared, a null pointer, and fewer
    // pointers than fields.
    const RecordFields wrongKind{"iPort", {&port}, true};
    const RecordFields nullField{"iPort", {none}, true};
    const RecordFields tooFew{"iPort, iOther", {&port}, true};
    for (const RecordFields& record : {wrongKind, nullField, tooFew}) {
        EXPECT_FALSE(errorOf([&] { restoreRecord(doc.root(), record, true); }).isEmpty());
        EXPECT_FALSE(errorOf([&] { storeRecord(doc.root(), record, false); }).isEmpty());
    }
    EXPECT_EQ(port, 0.0);
    EXPECT_EQ(doc.root().childValue("Port"), "5");
}
