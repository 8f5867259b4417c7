/*
 * Tests the TxmlDocument tree and its two serialized forms: an indented XML text, and a compact
 * stream that starts with a fixed 16-byte prefix and lists element names in a tag dictionary. The
 * text reader detects UTF-8 or UTF-16 in either byte order, turns attributes into child nodes,
 * unescapes values once and trims them. On a syntax error it keeps the tree built so far. Both
 * readers refuse nesting past maxDepth, and byte and stream loads refuse input past maxInputBytes.
 * Node lookups ignore case and can create missing children. File failures become TarnError
 * messages naming the file, and a failed write leaves the old file intact.
 */
#include "config/XmlDocument.h"
#include "base/TarnError.h"
#include "support/TempDataDir.h"

#include "support/Utf16Text.h"
#include "support/XmlTestHelpers.h"
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <csignal>

#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

// Readable failure output for byte strings.
static void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << '"' << bytes.toPercentEncoding(" <>/?=\"'!.:_-").toStdString() << '"';
}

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

// An empty result means the bytes loaded without error; compact selects the dictionary-coded
// reader.
QString load(TxmlDocument& doc, const QByteArray& bytes, bool compact = false) {
    return errorOf([&] { doc.loadFromBytes(bytes, compact); });
}

QByteArray utf16(const QString& text, bool byteOrderMark, bool bigEndian = false) {
    return utf16Text(text, byteOrderMark, bigEndian);
}

// Wraps the text x in the given number of nested a elements, for depth-limit checks.
QByteArray nested(int levels) {
    return QByteArray("<a>").repeated(levels) + "x" + QByteArray("</a>").repeated(levels);
}

QByteArray compactMagic() {
    // This is the prefix saveToBytes(true) writes ahead of any compact stream, as the empty-tree
    // test shows.
    return QByteArray("\x1F\x1F\x1F\x1F\x52\x1D\x9A\x00\x1F\x1F\x1F\x1F\x52\x1D\x9A\x00", 16);
}

} // namespace

// --- reading the text form ---------------------------------------------------------------

TEST(XmlReadTest, EndTagMatchesWithoutRegardToCase) {
    TxmlDocument doc;
    // Names keep the spelling of the start tag; end tags only have to match ignoring case.
    ASSERT_EQ(load(doc, "<Root><Item>1</ITEM><other>2</Other></rOOT>"), QString());
    EXPECT_EQ(doc.root().name, "Root");
    EXPECT_EQ(childNames(doc.root()), QStringList({"Item", "other"}));
}

TEST(XmlReadTest, DeclarationAndProcessingInstructionsAreSkipped) {
    TxmlDocument doc;
    ASSERT_EQ(load(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<?style x?>\r\n"
                        "<settings><a>1</a></settings>"),
              QString());
    EXPECT_EQ(doc.root().name, "settings");
    EXPECT_EQ(doc.root().childValue("a"), "1");
}

TEST(XmlReadTest, SlashDirectlyAfterTheNameClosesTheElement) {
    TxmlDocument doc;
    ASSERT_EQ(load(doc, "<r><a/><b>2</b></r>"), QString());
    // A slash right after the name becomes part of the name, here a/, and the element closes
    // without an end tag.
    EXPECT_EQ(childNames(doc.root()), QStringList({"a/", "b"}));
    EXPECT_EQ(doc.root().child(0)->count(), 0);
    EXPECT_EQ(doc.root().childValue("b"), "2");
}

TEST(XmlReadTest, SlashAfterASpaceIsAnAttributeAndTheElementWaitsForItsEndTag) {
    for (const QByteArray& input :
         {QByteArray("<r><a /><b>1</b></r>\r\n"), QByteArray("<r><a x=\"1\"/><b>1</b></r>\r\n")}) {
        SCOPED_TRACE(input.toStdString());
        TxmlDocument doc;
        // After a space, the slash is read as an attribute named / with no value. So a stays open,
        // b becomes its last child, and the root's end tag mismatches.
        EXPECT_EQ(load(doc, input), "Expected /a but found /r!");
        const TxmlNode& a = *doc.root().child(0);
        EXPECT_EQ(a.name, "a");
        EXPECT_EQ(a.child(a.count() - 2)->name, "/");
        EXPECT_EQ(a.child(a.count() - 2)->value, "");
        EXPECT_EQ(a.child(a.count() - 1)->name, "b");
    }
}

TEST(XmlReadTest, AttributesBecomeChildrenInTheirOrder) {
    TxmlDocument doc;
    // Double quotes, single quotes and no quotes are all accepted.
    ASSERT_EQ(load(doc, "<r><e a=\"1\" b='2' c=3 d=\"&amp;\">v</e></r>"), QString());
    const TxmlNode* e = doc.root().findChild("e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(childNames(*e), QStringList({"a", "b", "c", "d"}));
    EXPECT_EQ(e->child(0)->value, "1");
    EXPECT_EQ(e->child(1)->value, "2");
    EXPECT_EQ(e->child(2)->value, "3");
    EXPECT_EQ(e->child(3)->value, "&amp;"); // entities in attributes stay as they are
    EXPECT_EQ(e->value, "v");
}

TEST(XmlReadTest, ValuesAreUnescapedInOnePassAndTrimmed) {
    struct Case {
        QByteArray text;
        QString value;
    };
    // One pass means &amp;lt; becomes &lt; and stops there. &quot; is not decoded, and trimming
    // also strips control bytes such as 0x01.
    const Case cases[] = {
        {"a &amp;lt; b", "a &lt; b"},
        {"&lt;&gt;&amp;&quot;", "<>&&quot;"},
        {" \t\r\n  padded  \x01\x02 ", "padded"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         QString::fromUtf8("Grüße")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TxmlDocument doc;
        ASSERT_EQ(load(doc, "<r><v>" + c.text + "</v></r>"), QString());
        EXPECT_EQ(doc.root().childValue("v"), c.value);
    }
}

TEST(XmlReadTest, EscapedTextSurvivesARoundTrip) {
    TxmlDocument doc;
    load(doc, "<r><v>a &amp;lt; b</v></r>");
    // Saving escapes & again, so the once-decoded value is written out as the original text.
    EXPECT_TRUE(doc.saveToBytes().contains("<v>a &amp;lt; b</v>"));
}

TEST(XmlReadTest, TextAfterAChildIsIgnored) {
    TxmlDocument doc;
    ASSERT_EQ(load(doc, "<r>first<a>1</a>second</r>"), QString());
    // Only text before the first child becomes the value.
    EXPECT_EQ(doc.root().value, "first");
    EXPECT_EQ(doc.root().childValue("a"), "1");
}

TEST(XmlReadTest, Utf16FilesAreDetectedWithAndWithoutByteOrderMark) {
    const QString text = QString::fromUtf8(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Root><Name>Grüße 中文</Name></Root>\r\n");
    for (const bool bom : {true, false}) {
        SCOPED_TRACE(bom);
        TxmlDocument doc;
        ASSERT_EQ(load(doc, utf16(text, bom)), QString());
        // narrowInput is false whenever UTF-16 was detected, with or without a mark.
        EXPECT_FALSE(doc.narrowInput);
        EXPECT_EQ(doc.root().name, "Root");
        EXPECT_EQ(doc.root().childValue("Name"), QString::fromUtf8("Grüße 中文"));
    }
}

TEST(XmlReadTest, EveryEncodingIsDetectedByItsMarkOrItsZeroBytes) {
    const QString text = QString::fromUtf8(
        "<?xml version=\"1.0\"?>\r\n<Root><Name>Grüße 中文</Name><Port>2601</Port></Root>\r\n");
    const QString bare = QString::fromUtf8("<Root><Name>Grüße 中文</Name><Port>2601</Port></Root>");
    const QString leadingBlanks = QStringLiteral("\r\n  ") + bare;
    struct Case {
        const char* what;
        QByteArray bytes;
        bool narrow;
    };
    // Without a mark, UTF-16 is recognised from its zero bytes, even when the text starts at the
    // root or after blanks.
    const Case cases[] = {
        {"UTF-8", text.toUtf8(), true},
        {"UTF-8 with mark", "\xEF\xBB\xBF" + text.toUtf8(), true},
        {"UTF-16LE with mark", utf16(text, true), false},
        {"UTF-16LE", utf16(text, false), false},
        {"UTF-16BE with mark", utf16(text, true, true), false},
        {"UTF-16BE", utf16(text, false, true), false},
        {"UTF-16BE from the root on", utf16(bare, false, true), false},
        {"UTF-16BE after blanks", utf16(leadingBlanks, false, true), false},
        {"UTF-16LE after blanks", utf16(leadingBlanks, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TxmlDocument doc;
        ASSERT_EQ(load(doc, c.bytes), QString());
        EXPECT_EQ(doc.narrowInput, c.narrow);
        EXPECT_EQ(doc.root().name, "Root");
        EXPECT_EQ(doc.root().childValue("Name"), QString::fromUtf8("Grüße 中文"));
        EXPECT_EQ(doc.root().childInt("Port"), 2601);
    }
}

TEST(XmlReadTest, TextThatCannotBeDecodedIsRefused) {
    const QByteArray wide = utf16(QStringLiteral("<Root><Name>A</Name></Root>"), false, true);
    struct Case {
        const char* what;
        QByteArray bytes;
        QString error;
    };
    // A cut-off code unit, a lone surrogate and an invalid UTF-8 byte each fail decoding. The
    // message names the encoding that was tried.
    const Case cases[] = {
        {"UTF-16BE with an odd byte count", wide.left(wide.size() - 1),
         "The XML text is not valid UTF-16BE!"},
        {"UTF-16LE with a lone surrogate",
         utf16(QStringLiteral("<r>"), false) + QByteArray("\x00\xD8", 2) +
             utf16(QStringLiteral("</r>"), false),
         "The XML text is not valid UTF-16LE!"},
        {"bytes that are no UTF-8", "<r><v>caf\xE9</v></r>", "The XML text is not valid UTF-8!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TxmlDocument doc;
        EXPECT_EQ(load(doc, c.bytes), c.error);
        // Decoding fails before parsing, so the tree stays empty.
        EXPECT_EQ(doc.root().name, "");
        EXPECT_EQ(doc.root().count(), 0);
    }
}

TEST(XmlReadTest, ADeclarationAloneGivesNoRoot) {
    for (const QByteArray& input :
         {QByteArray(TxmlDocument::header()), QByteArray("<?xml version=\"1.0\"?>"),
          utf16(QString::fromLatin1(TxmlDocument::header()), false, true)}) {
        TxmlDocument doc;
        // A declaration without an element loads without error to a nameless, empty root.
        ASSERT_EQ(load(doc, input), QString());
        EXPECT_EQ(doc.root().name, "");
        EXPECT_EQ(doc.root().count(), 0);
    }
}

TEST(XmlReadTest, BlankTextHoldsNothingButBlanksAndDeclarations) {
    struct Case {
        QByteArray bytes;
        bool blank;
    };
    // Blank means only whitespace, a byte-order mark, and complete declarations or processing
    // instructions. Zero bytes, plain text, an unclosed declaration, or a UTF-16 mark followed by
    // an odd byte do not count.
    const Case cases[] = {
        {"", true},
        {" \r\n\t", true},
        {TxmlDocument::header(), true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<?style x?>\r\n", true},
        {utf16(QStringLiteral("<?xml version=\"1.0\"?>\r\n"), false, true), true},
        {utf16(QStringLiteral("<?xml version=\"1.0\"?>\r\n"), true), true},
        {"<?xml version=\"1.0\"?>\r\n<r/>", false},
        {"no tags at all", false},
        {QByteArray(64, '\0'), false},
        {"<?xml never closed", false},
        {QByteArray("\xFF\xFE\x00", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toPercentEncoding().toStdString());
        EXPECT_EQ(TxmlDocument::isBlankText(c.bytes), c.blank);
    }
}

TEST(XmlReadTest, ACutOffFileEndsTheOpenElementOnlyRightAfterAStartTag) {
    struct Case {
        QByteArray input;
        QString error;
        QStringList rootChildren;
    };
    // Input that ends right after a start tag loads without error. Input that ends after a
    // complete element throws, and the message quotes the text that follows. Children parsed
    // before the error stay in the tree.
    const Case cases[] = {
        {"<r>", "", {}},
        {"<r><a>", "", {}},
        {"<r><a>1</a>", "Expected a tag! Next:\r\n", {"a"}},
        {"<r><a>1</a><b>2", "Expected a tag! Next:\r\n", {"a", "b"}},
        {"<r><a>1</a><>rest\r\nnext\r\nlast", "Expected a tag! Next:rest\r\n\nnext", {"a"}},
        {"<r><a><c>1</c></b></r>", "Expected /a but found /b!", {"a"}},
        {"<r><a>1</a></R2>", "Expected /r but found /R2!", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        TxmlDocument doc;
        EXPECT_EQ(load(doc, c.input), c.error);
        EXPECT_EQ(doc.root().name, "r");
        EXPECT_EQ(childNames(doc.root()), c.rootChildren);
    }
}

TEST(XmlReadTest, LoadingStartsFromAnEmptyTree) {
    TxmlDocument doc;
    // The old name, value and children must all be gone after each load.
    doc.root().name = "old";
    doc.root().value = "old value";
    doc.root().addChild("stale", "1");
    for (const QByteArray& input : {QByteArray(), QByteArray("no tags at all")}) {
        ASSERT_EQ(load(doc, input), QString());
        EXPECT_EQ(doc.root().name, "");
        EXPECT_EQ(doc.root().value, "");
        EXPECT_EQ(doc.root().count(), 0);
    }
}

// --- bad input ---------------------------------------------------------------------------

TEST(XmlBadInputTest, NestingIsLimitedInsteadOfExhaustingTheStack) {
    TxmlDocument doc;
    // Exactly maxDepth levels load. One more, or 200000, throws the depth message instead of
    // recursing until the stack is exhausted.
    EXPECT_EQ(load(doc, nested(TxmlDocument::maxDepth)), QString());
    for (const int levels : {TxmlDocument::maxDepth + 1, 200000}) {
        TxmlDocument deep;
        EXPECT_EQ(load(deep, nested(levels)), "XML elements are nested deeper than 1000 levels!");
    }
}

TEST(XmlBadInputTest, DeepCompactInputIsRefused) {
    TxmlDocument source;
    source.root().name = "a";
    TxmlNode* node = &source.root();
    // Builds maxDepth + 5 levels below the root, so the compact reader meets the same limit.
    for (int i = 0; i < TxmlDocument::maxDepth + 5; ++i)
        node = node->addChild("a");
    node->value = "x";
    TxmlDocument doc;
    EXPECT_EQ(load(doc, source.saveToBytes(true), true),
              "XML elements are nested deeper than 1000 levels!");
}

TEST(XmlBadInputTest, OversizedInputIsRefusedWithoutReadingIt) {
    // maxInputBytes of payload plus the tags exceeds the limit, and the stream path is refused the
    // same way.
    const QByteArray huge = "<r>" + QByteArray(TxmlDocument::maxInputBytes, 'x') + "</r>";
    TxmlDocument doc;
    EXPECT_EQ(load(doc, huge), "The XML document is larger than 16777216 bytes and was not read!");

    QBuffer buffer;
    buffer.setData(huge);
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(errorOf([&] { doc.loadFromStream(buffer); }),
              "The XML document is larger than 16777216 bytes and was not read!");
}

TEST(XmlBadInputTest, LargeValueWithinTheLimitLoads) {
    TxmlDocument doc;
    // A 4 MiB value, a quarter of the limit, loads whole.
    ASSERT_EQ(load(doc, "<r><v>" + QByteArray(4 << 20, 'x') + "</v></r>"), QString());
    EXPECT_EQ(doc.root().childValue("v").size(), 4 << 20);
}

TEST(XmlBadInputTest, RandomBytesNeverCrashEitherReader) {
    // The seed is fixed, so a failing round reproduces.
    std::mt19937 random(20240601);
    const QByteArray alphabet("<>/?=\"' \r\n\t&ab\x00\x01\xFF\x1F\x80", 20);
    for (int round = 0; round < 400; ++round) {
        // round % 4 picks the input: 0 is syntax bytes as text, 1 is syntax bytes as compact, 2 is
        // random bytes as text, and 3 is random bytes as compact.
        const bool compact = round % 2 == 1;
        // Odd rounds start with the prefix, so the compact reader gets past its prefix check.
        QByteArray bytes = compact ? compactMagic() : QByteArray();
        const int size = int(random() % 3000);
        for (int i = 0; i < size; ++i)
            bytes += round % 4 < 2 ? alphabet[random() % alphabet.size()] : char(random());
        TxmlDocument doc;
        try {
            doc.loadFromBytes(bytes, compact);
        } catch (const TarnError& error) {
            // Errors are allowed here. The only requirement is a non-empty message, and a crash
            // fails the test.
            EXPECT_FALSE(error.message().isEmpty());
        }
    }
}

// --- lookups and typed values ------------------------------------------------------------

TEST(XmlNodeTest, FindChildIgnoresCaseAndReturnsTheFirstMatch) {
    TxmlDocument doc;
    TxmlNode& root = doc.root();
    root.addChild("debug_settings", "first");
    root.addChild("Debug_Settings", "second");
    // Of two children that differ only in case, the first one added wins.
    EXPECT_EQ(root.findChild("Debug_Settings")->value, "first");
    EXPECT_EQ(root.findChild("missing"), nullptr);
    EXPECT_EQ(root.count(), 2);
    // With create set, a missing name is appended as a new empty child.
    EXPECT_EQ(root.findChild("Created", true)->value, "");
    EXPECT_EQ(root.count(), 3);
}

TEST(XmlNodeTest, NamesWithSlashesAreRefused) {
    TxmlDocument doc;
    // The call throws before adding anything.
    EXPECT_EQ(errorOf([&] { doc.root().findChild("a/b", true); }),
              "XML node can't contain slash characters: a/b");
    EXPECT_EQ(doc.root().count(), 0);
}

TEST(XmlNodeTest, PathsAreRelativeToTheRoot) {
    TxmlDocument doc;
    doc.root().name = "TARN_Server_settings";
    // Paths start below the root, so the root's name is not part of them. Without create, a
    // missing path gives null and adds nothing.
    EXPECT_EQ(doc.getNode("settings/servers"), nullptr);
    EXPECT_EQ(doc.root().count(), 0);
    TxmlNode* servers = doc.getNode("settings/servers", true);
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(servers->name, "servers");
    EXPECT_EQ(servers->parent()->name, "settings");
    EXPECT_EQ(doc.getNode("SETTINGS/Servers"), servers);
    // A trailing slash is ignored.
    EXPECT_EQ(doc.getNode("settings/"), servers->parent());
    // setPathValue creates the missing main node on the way.
    doc.root().setPathValue("settings/main/StartInTray", "false");
    EXPECT_EQ(doc.getNode("settings/main")->childValue("starttray"), "");
    EXPECT_EQ(doc.getNode("settings/main")->childValue("StartInTray"), "false");
}

TEST(XmlNodeTest, AsIntegerAcceptsOnlyWholeNumbers) {
    struct Case {
        QString text;
        int number;
        QString error;
    };
    // Empty or non-numeric text reads as 0 without error, while a fraction or a value beyond 32
    // bits throws.
    const Case cases[] = {
        {"12", 12, ""},
        {"-7", -7, ""},
        {"", 0, ""},
        {"letters", 0, ""},
        {"1.5", 0, "'1.5' is not a valid integer value"},
        {"3.5", 0, "'3.5' is not a valid integer value"},
        {"99999999999", 0, "'99999999999' is not a valid integer value"},
    };
    TxmlDocument doc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The same child is overwritten for each case, and number starts at -1 so a missing
        // assignment shows.
        doc.root().setChildValue("n", c.text);
        int number = -1;
        EXPECT_EQ(errorOf([&] { number = doc.root().childInt("n"); }), c.error);
        if (c.error.isEmpty()) {
            EXPECT_EQ(number, c.number);
        }
    }
    EXPECT_EQ(doc.root().childInt("missing"), 0);
}

TEST(XmlNodeTest, FloatsUseTheXmlNumberFormat) {
    TxmlDocument doc;
    TxmlNode& root = doc.root();
    root.setChildFloat("a", 5.0);
    root.setChildFloat("b", 0.1);
    root.setChildFloat("c", 0.000001);
    EXPECT_EQ(root.childValue("a"), "5");
    EXPECT_EQ(root.childValue("b"), "0.1");
    EXPECT_EQ(root.childValue("c"), "1E-6");
    EXPECT_DOUBLE_EQ(root.childFloat("c"), 0.000001);
    root.setChildValue("text", "abc");
    // Unparsable or missing text reads as 0.0.
    EXPECT_EQ(root.childFloat("text"), 0.0);
    EXPECT_EQ(root.childFloat("missing"), 0.0);
}

TEST(XmlNodeTest, ChildBoolIsTrueOnlyForTrueAndDefaultsWhenEmpty) {
    TxmlDocument doc;
    TxmlNode& root = doc.root();
    root.setChildValue("upper", "TRUE");
    root.setChildValue("yes", "yes");
    root.setChildValue("empty", "");
    // Case is ignored for true, and any other text is false. The default applies only when the
    // value is empty or the child is missing.
    EXPECT_TRUE(root.childBool("upper", false));
    EXPECT_FALSE(root.childBool("yes", true));
    EXPECT_TRUE(root.childBool("empty", true));
    EXPECT_FALSE(root.childBool("empty", false));
    EXPECT_TRUE(root.childBool("missing", true));
}

TEST(XmlNodeTest, DeleteChildChecksTheIndex) {
    TxmlDocument doc;
    doc.root().addChild("a");
    doc.root().addChild("b");
    doc.root().deleteChild(0);
    EXPECT_EQ(childNames(doc.root()), QStringList({"b"}));
    // Only index 0 remains, so deleting index 1 throws.
    EXPECT_FALSE(errorOf([&] { doc.root().deleteChild(1); }).isEmpty());
}

// --- writing the text form ---------------------------------------------------------------

TEST(XmlWriteTest, WritesTheExactByteLayout) {
    TxmlDocument doc;
    TxmlNode& root = doc.root();
    root.name = "TARN_Server_settings";
    TxmlNode* server = doc.getNode("settings/servers", true)->addChild("Server");
    server->setChildValue("Name", "New <instrument> & \"co\"");
    // An empty-valued leaf is left out of the output.
    server->setChildValue("Empty", "");
    // A nameless child is dropped on save together with its subtree, so Hidden never appears.
    server->addChild("", "nameless")->addChild("Hidden", "1");
    TxmlNode* main = doc.getNode("settings/main", true);
    main->value = "on";
    main->setChildValue("StartInTray", "false");
    doc.getNode("BugReportSettings", true)->setChildValue("AllowReport", "true");

    // Each level indents three spaces and lines end in CR LF. <, > and & are escaped but double
    // quotes are not. The value of a node with children sits right after its start tag.
    const QByteArray expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                "<TARN_Server_settings>\r\n"
                                "   <settings>\r\n"
                                "      <servers>\r\n"
                                "         <Server>\r\n"
                                "            <Name>New &lt;instrument&gt; &amp; \"co\"</Name>\r\n"
                                "         </Server>\r\n"
                                "      </servers>\r\n"
                                "      <main>on\r\n"
                                "         <StartInTray>false</StartInTray>\r\n"
                                "      </main>\r\n"
                                "   </settings>\r\n"
                                "   <BugReportSettings>\r\n"
                                "      <AllowReport>true</AllowReport>\r\n"
                                "   </BugReportSettings>\r\n"
                                "</TARN_Server_settings>\r\n";
    EXPECT_EQ(doc.saveToBytes(), expected);
    // saveToText gives the same content as a string.
    EXPECT_EQ(doc.saveToText(), QString::fromUtf8(expected));
}

TEST(XmlWriteTest, EmptyElementIsNotWrittenAndReadsBackAsMissing) {
    TxmlDocument doc;
    doc.root().name = "r";
    doc.root().setChildValue("Flag", "");
    doc.root().setChildValue("Name", QString::fromUtf8("Grüße"));
    TxmlDocument copy;
    ASSERT_EQ(load(copy, doc.saveToBytes()), QString());
    EXPECT_EQ(copy.root().findChild("Flag"), nullptr);
    EXPECT_EQ(copy.root().childValue("Flag"), "");
    // Read back, Flag is missing, so childBool falls back to its default.
    EXPECT_TRUE(copy.root().childBool("Flag", true));
    EXPECT_EQ(copy.root().childValue("Name"), QString::fromUtf8("Grüße"));
}

TEST(XmlWriteTest, NamelessRootWritesOnlyTheHeaderAndLoadsBackEmpty) {
    TxmlDocument doc;
    doc.root().addChild("a", "1");
    // A nameless root suppresses its children as well.
    EXPECT_EQ(doc.saveToBytes(), QByteArray(TxmlDocument::header()));
    TxmlDocument copy;
    EXPECT_EQ(load(copy, doc.saveToBytes()), QString());
    EXPECT_EQ(copy.root().name, "");
}

// --- compact form ------------------------------------------------------------------------

TEST(XmlCompactTest, WritesTheDictionaryCodedLayout) {
    TxmlDocument doc;
    doc.root().name = "ab";
    doc.root().addChild("c", "1");
    doc.root().addChild("c", "2");
    const QByteArray expected = compactMagic() + QByteArray("\x00\x00\x02"
                                                            "a\x00"
                                                            "b\x00"
                                                            "\x00"
                                                            "\x00\x00\x01"
                                                            "c\x00"
                                                            "\x01"
                                                            "1\x00"
                                                            "\x02\x80"
                                                            "\x02\x00\x01"
                                                            "2\x00"
                                                            "\x02\x80"
                                                            "\x01\x80",
                                                            27);
    EXPECT_EQ(doc.saveToBytes(true), expected);
    // The dictionary lists each distinct name once, in order of first use, although c is written
    // twice.
    EXPECT_EQ(doc.tagDictionary(), QStringList({"ab", "c"}));
}

TEST(XmlCompactTest, RoundTripKeepsTheTree) {
    TxmlDocument doc;
    for (const QString& rootName : {QString("settings"), QString("r"), QString::fromUtf8("中文")}) {
        SCOPED_TRACE(rootName.toStdString());
        doc.root().clear();
        doc.root().name = rootName;
        doc.root().value = "root value";
        TxmlNode* servers = doc.getNode("settings/servers", true);
        servers->addChild("Server")->setChildValue("Name", QString::fromUtf8("ü <&> \"x\""));
        servers->addChild("Server")->setChildValue("Long", QString(300, QLatin1Char('L')));
        servers->addChild("server", "lower");

        TxmlDocument copy;
        ASSERT_EQ(load(copy, doc.saveToBytes(true), true), QString());
        // The trees are compared through their text form, and Server and server stay distinct
        // names after the compact round trip.
        EXPECT_EQ(copy.saveToBytes(false), doc.saveToBytes(false));
        EXPECT_EQ(childNames(*copy.getNode("settings/servers")),
                  QStringList({"Server", "Server", "server"}));
    }
}

// Found by fuzzing: written as UTF-16, these trees also parse as narrow text, which used to be
// tried first and gave another tree without any error.
TEST(XmlCompactTest, UnicodeTreesThatAlsoParseNarrowRoundTrip) {
    // A CJK name and a single character beyond Latin-1 must both come back unchanged from the
    // compact form.
    for (const QString& rootName : {QString::fromUtf8("中丘"), QString(QChar(0x01C1))}) {
        SCOPED_TRACE(rootName.toStdString());
        TxmlDocument doc;
        doc.root().name = rootName;
        doc.root().addChild("Name", "Tarn");
        TxmlDocument copy;
        ASSERT_EQ(load(copy, doc.saveToBytes(true), true), QString());
        EXPECT_EQ(copy.root().name, rootName);
        EXPECT_EQ(copy.saveToBytes(false), doc.saveToBytes(false));
    }
}

TEST(XmlCompactTest, ReadsNarrowStreamsAndTheShortMagic) {
    const QByteArray narrowBody("\x00\x00\x02"
                                "ab"
                                "\x02\xC3\xBC"
                                "\x01\x80",
                                10);
    // The full 16-byte prefix and a shorter 4-byte one are both accepted before the same body.
    for (const QByteArray& prefix : {compactMagic(), QByteArray("\x0F\x0F\x0F\x0F")}) {
        TxmlDocument doc;
        ASSERT_EQ(load(doc, prefix + narrowBody, true), QString());
        EXPECT_EQ(doc.root().name, "ab");
        EXPECT_EQ(doc.root().value, QString::fromUtf8("ü"));
    }
}

TEST(XmlCompactTest, EmptyTreeRoundTrips) {
    TxmlDocument doc;
    const QByteArray bytes = doc.saveToBytes(true);
    // An empty tree compacts to the prefix alone and loads back nameless.
    EXPECT_EQ(bytes, compactMagic());
    TxmlDocument copy;
    EXPECT_EQ(load(copy, bytes, true), QString());
    EXPECT_EQ(copy.root().name, "");
}

TEST(XmlCompactTest, RefusesStreamsWithoutTheMagic) {
    for (const QByteArray& input :
         {QByteArray("<r>1</r>"), compactMagic().left(15), QByteArray("\x1F\x1F\x1F\x1F")}) {
        TxmlDocument doc;
        EXPECT_EQ(load(doc, input, true), "Not a compressed XML file!");
    }
}

TEST(XmlCompactTest, EveryTruncationFailsWithAnEofMessage) {
    TxmlDocument doc;
    doc.root().name = "root";
    doc.root().addChild("child", QString(260, QLatin1Char('v')));
    doc.root().addChild("child", "2");
    const QByteArray bytes = doc.saveToBytes(true);
    const QStringList eofMessages = {"Unable to execute \"StreamReadString\", stream EOF!",
                                     "Unable to execute \"StreamReadInteger\", stream EOF!"};
    // Every length from one byte past the prefix to one short of the whole stream must fail with
    // one of the two end-of-stream messages.
    for (qsizetype size = compactMagic().size() + 1; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        TxmlDocument copy;
        EXPECT_TRUE(eofMessages.contains(load(copy, bytes.left(size), true)));
    }
}

TEST(XmlCompactTest, ForeignEndTagIsReported) {
    // root "ab" holding one child "c" whose end code names "ab"
    const QByteArray bytes = compactMagic() + QByteArray("\x00\x00\x02"
                                                         "a\x00"
                                                         "b\x00"
                                                         "\x00"
                                                         "\x00\x00\x01"
                                                         "c\x00"
                                                         "\x00"
                                                         "\x01\x80",
                                                         17);
    TxmlDocument doc;
    // The message names the open element and the mismatching one.
    EXPECT_EQ(load(doc, bytes, true), "Expected /c but found /ab!");
}

// --- files -------------------------------------------------------------------------------

TEST(XmlFileTest, SavedFileLoadsBack) {
    TempDataDir dir;
    TxmlDocument doc;
    doc.root().name = "r";
    doc.root().setChildValue("v", "1");
    for (const bool compact : {false, true}) {
        const QString file = dir.file(compact ? "c.bin" : "c.xml");
        doc.saveToFile(file, compact);
        // The file holds exactly the bytes that saveToBytes gives for that form.
        EXPECT_EQ(dir.read(compact ? "c.bin" : "c.xml"), doc.saveToBytes(compact));
        TxmlDocument copy;
        copy.loadFromFile(file, compact);
        EXPECT_EQ(copy.root().childValue("v"), "1");
    }
}

TEST(XmlFileTest, MissingFileGivesAnEmptyDocument) {
    TempDataDir dir;
    TxmlDocument doc;
    doc.root().name = "old";
    doc.root().addChild("a", "1");
    // A missing file loads as an empty document without error, discarding the old tree.
    doc.loadFromFile(dir.file("missing.xml"));
    EXPECT_EQ(doc.root().name, "");
    EXPECT_EQ(doc.root().count(), 0);
}

TEST(XmlFileTest, UnreadableFileNamesTheFileAndTheReason) {
    TempDataDir dir;
    // A directory with a file's name cannot be opened as a file.
    QDir(dir.path()).mkdir("folder.xml");
    const QString name = dir.file("folder.xml");
    TxmlDocument doc;
    const QString error = errorOf([&] { doc.loadFromFile(name); });
    EXPECT_TRUE(error.startsWith("Unable to open file " + name + "\r\n")) << error.toStdString();
    // The reason follows the first line, so the message is longer than that line alone.
    EXPECT_GT(error.size(), QString("Unable to open file " + name + "\r\n").size());
}

TEST(XmlFileTest, FileInAMissingFolderCannotBeCreated) {
    TempDataDir dir;
    const QString name = dir.file("no/such/folder/c.xml");
    TxmlDocument doc;
    const QString error = errorOf([&] { doc.saveToFile(name); });
    // Create failures put a blank line between the file name and the reason.
    EXPECT_TRUE(error.startsWith("Unable to create file " + name + "\r\n\r\n"))
        << error.toStdString();
}

TEST(XmlFileTest, UnwritableFolderKeepsTheOldFile) {
    // Permission checks do not bind the superuser, so the save would not fail there.
    if (geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
    TempDataDir dir;
    dir.write("locked/c.xml", "old contents");
    const QString folder = dir.file("locked");
    // The folder keeps only read and search permission, so no file can be created in it.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    TxmlDocument doc;
    doc.root().name = "r";
    doc.root().setChildValue("v", "new");
    const QString error = errorOf([&] { doc.saveToFile(folder + "/c.xml"); });
    // Write permission comes back right after the save attempt, before any assertion can end the
    // test.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(error.startsWith("Unable to create file " + folder + "/c.xml\r\n\r\n"))
        << error.toStdString();
    EXPECT_EQ(dir.read("locked/c.xml"), "old contents");
}

// A write that fails half-way (here: the file size limit) must not replace the old file.
TEST(XmlFileTest, FailedWriteKeepsTheOldFileWhole) {
    TempDataDir dir;
    dir.write("c.xml", "old contents");
    TxmlDocument doc;
    doc.root().name = "r";
    // The 100000-character value is far larger than the 4096-byte file size limit set below.
    doc.root().setChildValue("v", QString(100000, QLatin1Char('x')));

    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Ignoring SIGXFSZ turns exceeding the size limit into a failed write instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &limited);
    const QString error = errorOf([&] { doc.saveToFile(dir.file("c.xml")); });
    // The limit and the signal handler are restored before any assertion runs.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(error.startsWith("Unable to create file " + dir.file("c.xml") + "\r\n\r\n"))
        << error.toStdString();
    EXPECT_EQ(dir.read("c.xml"), "old contents");
    // No temporary or partial file is left beside the original.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"c.xml"}));
}
