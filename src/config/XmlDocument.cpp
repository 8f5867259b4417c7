/*
 * Holds a tree of named text values and reads and writes it in two forms: an XML-like text form
 * and a compact binary form that names tags through a dictionary. Loading runs from loadFromFile
 * or loadFromStream into loadFromBytes. From there readText decodes the bytes and hands them
 * through XmlInput to TextReader, while readCompactForm hands them through CompactInput to
 * CompactReader. Saving runs through saveToBytes into TxmlNode::writeXml, or into writeCompact and
 * CompactWriter. The document holds state shared with those helpers: narrowInput and the tag
 * dictionary, which the compact classes keep by reference and which startLoad and saveToBytes
 * reset. Every node constructor calls countNewNode, and each node owns its children through
 * unique_ptr.
 */
#include "config/XmlDocument.h"

#include "base/TarnError.h"
#include "formats/NumberFormat.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QSaveFile>
#include <QStringDecoder>
#include <QtEndian>
#include <limits>
#include <optional>

namespace {

// countNewNode checks this cap against every node the document constructs, the root included.
constexpr qint64 maxNodes = 100'000'000;
// Header that saveToBytes writes before compact output; readCompactForm also accepts the shorter
// legacy header below.
constexpr char compactMagic[16] = {0x1F, 0x1F, 0x1F, 0x1F, 0x52, 0x1D, char(0x9A), 0x00,
                                   0x1F, 0x1F, 0x1F, 0x1F, 0x52, 0x1D, char(0x9A), 0x00};
constexpr char legacyMagic[4] = {0x0F, 0x0F, 0x0F, 0x0F};
// In a 16-bit tag code, the top bit marks a closing tag and the low 15 bits are a dictionary
// index, where 0 means the name follows inline; e.g. 0x8003 closes an element named by the third
// dictionary entry.
constexpr quint16 endTagBit = 0x8000;
// Error texts quote the rest of the input; a binary or huge file must not make them huge.
constexpr qsizetype maxQuotedLine = 256;

// Folds only A to Z, so names that differ in case outside ASCII, such as 'Ä' and 'ä', stay
// different.
char16_t asciiLower(char16_t c) {
    return c >= 'A' && c <= 'Z' ? char16_t(c + 32) : c;
}

QString asciiLower(const QString& text) {
    QString result = text;
    for (QChar& c : result)
        c = QChar(asciiLower(c.unicode()));
    return result;
}

// Length is compared first because folding never changes the length; e.g. "Width" and "WIDTH"
// match.
bool sameName(const QString& a, const QString& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (asciiLower(a[i].unicode()) != asciiLower(b[i].unicode())) return false;
    return true;
}

// Only the four XML white-space characters count as blanks here, unlike trimControls.
bool isBlank(char16_t c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

qsizetype indexOfBlank(const QString& text, qsizetype from = 0) {
    for (qsizetype i = from; i < text.size(); ++i)
        if (isBlank(text[i].unicode())) return i;
    return -1;
}

// Trims every character up to and including the space, not only Unicode white space.
QString trimControls(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // The range [first, last) shrinks from both ends; text made only of control characters ends up
    // empty.
    while (first < last && text[first].unicode() <= ' ')
        ++first;
    while (last > first && text[last - 1].unicode() <= ' ')
        --last;
    return text.mid(first, last - first);
}

// Only these three entities are decoded; "&quot;" or "&#65;" stay literal text. Scanning resumes
// after each replacement, so "&amp;lt;" gives "&lt;" and not "<".
QString unescape(const QString& text) {
    // Text without '&' comes back unchanged and skips the copy.
    if (!text.contains(QLatin1Char('&'))) return text;
    static const std::pair<QLatin1StringView, QChar> entities[] = {
        {QLatin1StringView("&lt;"), QLatin1Char('<')},
        {QLatin1StringView("&gt;"), QLatin1Char('>')},
        {QLatin1StringView("&amp;"), QLatin1Char('&')}};
    QString result;
    result.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == QLatin1Char('&')) {
            for (const auto& [entity, character] : entities) {
                if (QStringView(text).mid(i).startsWith(entity)) {
                    result += character;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) result += text[i++];
    }
    return result;
}

// Does the reverse of unescape for the same three characters; quotes are not escaped because
// writeXml never writes attributes.
QString escape(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('<'))
            result += QLatin1StringView("&lt;");
        else if (c == QLatin1Char('>'))
            result += QLatin1StringView("&gt;");
        else if (c == QLatin1Char('&'))
            result += QLatin1StringView("&amp;");
        else
            result += c;
    }
    return result;
}

// Both writers skip a nameless node and a node with an empty value and no children. Such a setting
// is lost on save and then reads as missing, and the nameless root writes nothing.
bool isWritten(const TxmlNode& node) {
    return !node.name.isEmpty() && (!node.value.isEmpty() || node.count() > 0);
}

TarnError mismatchError(const QString& expected, const QString& found) {
    return TarnError(QStringLiteral("Expected %1 but found %2!").arg(expected, found));
}

TarnError depthError() {
    return TarnError(QStringLiteral("XML elements are nested deeper than %1 levels!")
                         .arg(TxmlDocument::maxDepth));
}

struct DecodedText {
    QString text;
    // readText uses this to set narrowInput to false for UTF-16 input.
    bool wide = false; // UTF-16
};

// The default is UTF-8 without a byte-order mark, which is also what decode names when nothing
// else matches.
struct Encoding {
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype markSize = 0;
    const char* name = "UTF-8";
};

// A byte-order mark names the encoding. Without one, the markup's ASCII tells: in 16-bit units
// the first "<" is a byte at an even offset with the zero byte after it (little-endian), or at
// an odd offset with the zero byte before it (big-endian).
Encoding detectEncoding(const QByteArray& bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) return {QStringConverter::Utf8, 3, "UTF-8"};
    if (bytes.startsWith("\xFF\xFE")) return {QStringConverter::Utf16LE, 2, "UTF-16LE"};
    if (bytes.startsWith("\xFE\xFF")) return {QStringConverter::Utf16BE, 2, "UTF-16BE"};
    const qsizetype open = bytes.indexOf('<');
    if (open < 0) return {};
    if (open % 2 == 0 && open + 1 < bytes.size() && bytes[open + 1] == '\0')
        return {QStringConverter::Utf16LE, 0, "UTF-16LE"};
    // An odd offset is at least 1, so reading the byte before it stays in range.
    if (open % 2 == 1 && bytes[open - 1] == '\0') return {QStringConverter::Utf16BE, 0, "UTF-16BE"};
    return {};
}

// Reports a low surrogate with no high surrogate before it, or a high surrogate that ends the text
// or is not followed by a low one; a valid pair is stepped over as a unit.
bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isLowSurrogate()) return true;
        if (!text[i].isHighSurrogate()) continue;
        if (i + 1 == text.size() || !text[i + 1].isLowSurrogate()) return true;
        ++i;
    }
    return false;
}

// The UTF-16 decoder passes odd bytes and lone surrogates without an error; they are checked
// here.
std::optional<DecodedText> tryDecode(const QByteArray& bytes, Encoding& encoding) {
    encoding = detectEncoding(bytes);
    const QByteArrayView body = QByteArrayView(bytes).sliced(encoding.markSize);
    const bool wide = encoding.encoding != QStringConverter::Utf8;
    // UTF-16 needs an even number of bytes after the mark; an odd count is refused before
    // decoding.
    if (wide && body.size() % 2 != 0) return std::nullopt;
    // A stateless decoder treats the whole body as one complete chunk, so an incomplete sequence
    // at the end counts as an error.
    QStringDecoder decoder(encoding.encoding, QStringConverter::Flag::Stateless);
    DecodedText result{decoder(body), wide};
    if (decoder.hasError() || (wide && hasLoneSurrogate(result.text))) return std::nullopt;
    return result;
}

// Text that does not decode is refused whole: read with replacement characters, its values
// would be saved back changed.
DecodedText decode(const QByteArray& bytes) {
    Encoding encoding;
    std::optional<DecodedText> decoded = tryDecode(bytes, encoding);
    if (!decoded)
        throw TarnError(
            QStringLiteral("The XML text is not valid %1!").arg(QLatin1StringView(encoding.name)));
    return std::move(*decoded);
}

// The text form, read one character at a time once it is decoded.
class XmlInput {
public:
    explicit XmlInput(const QString& decoded)
        : text(decoded) {}

    bool atEnd() const { return pos >= text.size(); }

    // Discards everything up to the next '<', then gathers characters up to '>'. Leading blanks
    // and extra '<' are dropped, so "<  <name a=1>" gives "name a=1". At the end of input it
    // returns what it gathered so far, possibly empty.
    QString readTag() {
        while (!atEnd())
            if (take() == '<') break;
        QString tag;
        while (!atEnd()) {
            const char16_t c = take();
            if (c == '>') break;
            if (tag.isEmpty() && (isBlank(c) || c == '<')) continue;
            tag += QChar(c);
        }
        return tag;
    }

    // The "<" that ends a value is left for the next tag.
    QString readValue() {
        // Leading blanks are consumed here so they fall outside start; trimControls removes the
        // rest at both ends.
        while (!atEnd() && isBlank(peek()))
            take();
        const qsizetype start = pos;
        // The value stops at the first '<', so a parent's value is only the text before its first
        // child tag; text between later tags is discarded by readTag.
        while (!atEnd() && peek() != '<')
            take();
        return trimControls(text.mid(start, pos - start));
    }

    // Only '\r' ends a line, so a '\n' stays in the text. Characters past maxQuotedLine are
    // consumed but not kept, so the next call still starts after this line.
    QString readLine() {
        QString line;
        while (!atEnd()) {
            const char16_t c = take();
            if (c == '\r') break;
            if (line.size() < maxQuotedLine) line += QChar(c);
        }
        return line;
    }

private:
    char16_t peek() const { return text[pos].unicode(); }
    char16_t take() { return text[pos++].unicode(); }

    const QString& text;
    qsizetype pos = 0;
};

// Recursive-descent reader over XmlInput; each call level is one element, and depth is counted so
// recursion stops at TxmlDocument::maxDepth.
class TextReader {
public:
    explicit TextReader(XmlInput& source)
        : in(source) {}

    void readRoot(TxmlNode& root) { readElement(root, in.readTag(), 1); }

private:
    // Empty tags and processing instructions such as "<?xml ...?>" are skipped before the element.
    // The tag text is the name up to the first blank, then attribute text.
    void readElement(TxmlNode& node, QString tag, int depth) {
        while ((tag.isEmpty() || tag.startsWith(QLatin1Char('?'))) && !in.atEnd())
            tag = in.readTag();
        // A declaration with nothing after it is no element.
        if (tag.startsWith(QLatin1Char('?'))) return;
        const qsizetype split = indexOfBlank(tag);
        node.name = split < 0 ? tag : tag.left(split);
        if (node.name.isEmpty()) return;
        if (split >= 0) addAttributes(node, tag.mid(split + 1));
        // The value is read before the self-closing check, so text after "<a/>" becomes that
        // node's value.
        node.value = unescape(in.readValue());
        const QString lowerName = asciiLower(node.name);
        // A name ending in '/' keeps the slash and reads no children, so "<br/>" gives a childless
        // node named "br/".
        if (lowerName.endsWith(QLatin1Char('/'))) return;
        readChildren(node, QLatin1Char('/') + lowerName, depth);
    }

    // Each tag that is not the expected closing tag opens a child. addChild first stores the whole
    // tag text as the name, and readElement then overwrites it. If input ends before the first
    // child, the loop stops with no error.
    void readChildren(TxmlNode& node, const QString& expected, int depth) {
        QString tag = in.readTag();
        while (asciiLower(tag) != expected && !in.atEnd()) {
            // The check comes before addChild, so the node count never includes an element that is
            // too deep.
            if (depth >= TxmlDocument::maxDepth) throw depthError();
            readElement(*node.addChild(tag), tag, depth + 1);
            tag = in.readTag();
            // After a child, any closing tag other than this element's own is a mismatch error.
            if (tag.startsWith(QLatin1Char('/')) && asciiLower(tag) != expected)
                throw mismatchError(expected, tag);
            // An empty tag after a child means the input ended or held "<>". The error quotes up
            // to two following lines, each capped by readLine.
            if (tag.isEmpty()) {
                const QString next = in.readLine();
                throw TarnError(QStringLiteral("Expected a tag! Next:") + next +
                                QStringLiteral("\r\n") + in.readLine());
            }
        }
    }

    // Each name=value pair becomes a child node; e.g. `x="1" y=2` adds children x with "1" and y
    // with "2". A name with no '=' gets an empty value, and attribute values are not unescaped.
    static void addAttributes(TxmlNode& node, const QString& text) {
        qsizetype at = 0;
        while (at < text.size()) {
            const qsizetype equals = text.indexOf(QLatin1Char('='), at);
            const qsizetype nameEnd = equals < 0 ? text.size() : equals;
            const QString attributeName = trimControls(text.mid(at, nameEnd - at));
            at = equals < 0 ? text.size() : equals + 1;
            const QString attributeValue = takeAttributeValue(text, at);
            if (!attributeName.isEmpty()) node.addChild(attributeName, attributeValue);
        }
    }

    // A value opened by ' or " runs to the same quote, or to the end if unclosed. An unquoted
    // value runs to the next blank. at is left just past the value.
    static QString takeAttributeValue(const QString& text, qsizetype& at) {
        if (at < text.size() && (text[at] == QLatin1Char('"') || text[at] == QLatin1Char('\''))) {
            const qsizetype close = text.indexOf(text[at], at + 1);
            const qsizetype end = close < 0 ? text.size() : close;
            const QString result = text.mid(at + 1, end - at - 1);
            at = close < 0 ? text.size() : close + 1;
            return result;
        }
        const qsizetype blank = indexOfBlank(text, at);
        const qsizetype end = blank < 0 ? text.size() : blank;
        const QString result = text.mid(at, end - at);
        at = end;
        return result;
    }

    XmlInput& in;
};

struct CompactTag {
    QString name;
    bool end = false;
};

// narrow and dictionary are references into the document, so the mode found and the names learned
// outlive this reader; the restarts clear the dictionary so each attempt numbers names from 1.
class CompactInput {
public:
    CompactInput(const QByteArray& bytes, qsizetype start, bool& narrowMode, QStringList& tags)
        : data(bytes)
        , narrow(narrowMode)
        , dictionary(tags)
        , pos(start) {}

    bool isNarrow() const { return narrow; }
    qsizetype position() const { return pos; }

    void restartWide(qsizetype position) {
        narrow = false;
        dictionary.clear();
        pos = position;
    }
    void restartNarrow(qsizetype position) {
        narrow = true;
        dictionary.clear();
        pos = position;
    }
    bool atEnd() const { return pos >= data.size(); }

    // Index 0 reads a new name inline and appends it, so the first new name gets index 1. E.g.
    // codes 0 "a", 0 "b", 0x8002, 0x8001 read as <a>, <b>, </b>, </a>.
    CompactTag readTag() {
        const quint16 code = readCode();
        const int index = code & ~endTagBit;
        CompactTag tag;
        tag.end = (code & endTagBit) != 0;
        if (index == 0) {
            tag.name = readString();
            dictionary.append(tag.name);
        } else if (index <= dictionary.size()) {
            tag.name = dictionary.at(index - 1);
        } else {
            throw TarnError(
                QStringLiteral("Unknown tag code %1 in a compressed XML file!").arg(code));
        }
        return tag;
    }

    // One length byte, where 255 means a signed 32-bit little-endian length follows. Narrow
    // strings are that many UTF-8 bytes, and wide strings are that many 16-bit units. E.g. byte 3
    // in wide mode takes the next 6 bytes.
    QString readString() {
        if (remaining() < 1) throw stringEof();
        qint64 length = uchar(data[pos++]);
        if (length == 255) {
            if (remaining() < 4) throw stringEof();
            length = qFromLittleEndian<qint32>(data.constData() + pos);
            pos += 4;
        }
        const qint64 byteCount = narrow ? length : length * 2;
        // A negative length or one longer than the remaining bytes is refused before any byte is
        // read.
        if (length < 0 || byteCount > remaining()) throw stringEof();
        const char* start = data.constData() + pos;
        pos += byteCount;
        if (narrow) return QString::fromUtf8(start, byteCount);
        QString text(length, Qt::Uninitialized);
        for (qsizetype i = 0; i < length; ++i)
            text[i] = QChar(qFromLittleEndian<quint16>(start + 2 * i));
        return text;
    }

private:
    qint64 remaining() const { return data.size() - pos; }

    // Codes are 16-bit little-endian; fewer than two bytes left is an end-of-stream error.
    quint16 readCode() {
        if (remaining() < 2)
            throw TarnError(QStringLiteral("Unable to execute \"StreamReadInteger\", stream EOF!"));
        const quint16 code = qFromLittleEndian<quint16>(data.constData() + pos);
        pos += 2;
        return code;
    }

    static TarnError stringEof() {
        return TarnError(QStringLiteral("Unable to execute \"StreamReadString\", stream EOF!"));
    }

    const QByteArray& data;
    bool& narrow;
    QStringList& dictionary;
    qsizetype pos;
};

class CompactReader {
public:
    explicit CompactReader(CompactInput& source)
        : in(source) {}

    // This program writes the compact form as UTF-16, so that reading comes first; a stream that
    // does not read as UTF-16 to its last byte is read narrow. (Narrow first took some UTF-16
    // streams for another tree without any error.)
    void readRoot(TxmlNode& root) {
        const qsizetype start = in.position();
        // The document's narrowInput enters as whether narrow reading is allowed and leaves
        // holding the mode that succeeded, through CompactInput's reference.
        const bool narrowAllowed = in.isNarrow();
        std::optional<TarnError> wideError;
        restart(root, start, false);
        try {
            readTop(root);
            if (!narrowAllowed || in.atEnd()) return;
        } catch (const TarnError& error) {
            if (!narrowAllowed) throw;
            wideError = error;
        }
        restart(root, start, true);
        try {
            readTop(root);
            return;
        } catch (const TarnError&) {
        } catch (const WideInput&) {
        }
        if (wideError) throw *wideError;
        // Read as UTF-16 it was whole but for trailing bytes, and narrow it is nothing.
        restart(root, start, false);
        readTop(root);
    }

private:
    // Thrown when narrow reading finds a NUL character in the first tag name, which points to
    // UTF-16 bytes read as UTF-8.
    struct WideInput {};

    // A failed attempt can leave a partial tree, so each attempt starts from an empty root and an
    // empty dictionary.
    void restart(TxmlNode& root, qsizetype start, bool narrow) {
        root.clear();
        root.name.clear();
        root.value.clear();
        if (narrow)
            in.restartNarrow(start);
        else
            in.restartWide(start);
    }

    void readTop(TxmlNode& root) {
        // The first tag must open an element; a closing tag there is a mismatch error.
        const CompactTag tag = in.readTag();
        if (in.isNarrow() && tag.name.contains(QChar(0))) throw WideInput{};
        if (tag.end) throw mismatchError(QStringLiteral("a tag"), QLatin1Char('/') + tag.name);
        root.name = tag.name;
        readElement(root, 1);
    }

    // The value comes first, then children until a closing tag whose name matches this node's name
    // in any ASCII case; any other closing tag is a mismatch error.
    void readElement(TxmlNode& node, int depth) {
        node.value = in.readString();
        for (;;) {
            const CompactTag tag = in.readTag();
            if (tag.end) {
                if (sameName(tag.name, node.name)) return;
                throw mismatchError(QLatin1Char('/') + asciiLower(node.name),
                                    QLatin1Char('/') + tag.name);
            }
            if (depth >= TxmlDocument::maxDepth) throw depthError();
            TxmlNode* child = node.addChild(tag.name);
            readElement(*child, depth + 1);
        }
    }

    CompactInput& in;
};

// Writes the compact form. Codes are numbered in the order names first appear, matching
// CompactInput's dictionary order.
class CompactWriter {
public:
    CompactWriter(QByteArray& output, QStringList& tags)
        : out(output)
        , dictionary(tags) {
        // Only a name's first entry gets a code, so a repeated name keeps the lower code.
        for (qsizetype i = 0; i < dictionary.size(); ++i)
            if (!codes.contains(dictionary[i])) codes.insert(dictionary[i], quint16(i + 1));
    }

    // Writes in preorder: tag code, value, children, then the same code with endTagBit set. A
    // skipped node writes nothing for its children either.
    void write(const TxmlNode& node) {
        if (!isWritten(node)) return;
        const quint16 code = writeTagCode(node.name);
        writeString(node.value);
        for (int i = 0; i < node.count(); ++i)
            write(*node.child(i));
        writeCode(code | endTagBit);
    }

private:
    // A new name is written as code 0 plus the name, and it gets the new dictionary size as its
    // code; the reader looks it up as index minus one.
    quint16 writeTagCode(const QString& name) {
        const auto known = codes.constFind(name);
        if (known != codes.cend()) {
            writeCode(*known);
            return *known;
        }
        // Codes are 15 bits wide; more names would silently collide with the end-tag bit.
        if (dictionary.size() >= endTagBit - 1)
            throw TarnError(QStringLiteral("Too many element names for a compressed XML file!"));
        writeCode(0);
        writeString(name);
        dictionary.append(name);
        const quint16 code = quint16(dictionary.size());
        codes.insert(name, code);
        return code;
    }

    // Low byte first, matching the reader's little-endian codes.
    void writeCode(quint16 code) {
        out += char(code & 0xFF);
        out += char(code >> 8);
    }

    // Always writes UTF-16, one 16-bit unit per character. E.g. 300 characters write FF, then 2C
    // 01 00 00, then 600 bytes.
    void writeString(const QString& text) {
        const qint32 length = qint32(text.size());
        if (length < 255) {
            out += char(length);
        } else {
            out += char(255);
            for (int shift = 0; shift < 32; shift += 8)
                out += char((length >> shift) & 0xFF);
        }
        for (const QChar c : text)
            writeCode(c.unicode());
    }

    QByteArray& out;
    QStringList& dictionary;
    QHash<QString, quint16> codes;
};

} // namespace

// --- TxmlNode ----------------------------------------------------------------------------

TxmlNode::TxmlNode(TxmlDocument* document, TxmlNode* parent, const QString& name,
                   const QString& value)
    : name(name)
    , value(value)
    , ownerDocument(document)
    , parentNode(parent) {
    // countNewNode throws before counting, so a node beyond the cap fails in construction and is
    // never added.
    if (ownerDocument) ownerDocument->countNewNode();
}

// Children are held by unique_ptr, so destroying a node frees its whole subtree.
TxmlNode::~TxmlNode() = default;

void TxmlNode::clear() {
    children.clear();
}

// Paths use '/' as separator, so a single name may not contain one. With duplicates, the first
// match in order wins. Creating adds the name in the case given.
TxmlNode* TxmlNode::findChild(const QString& childName, bool create) {
    if (childName.contains(QLatin1Char('/')))
        throw TarnError(QStringLiteral("XML node can't contain slash characters: ") + childName);
    for (const auto& candidate : children)
        if (sameName(candidate->name, childName)) return candidate.get();
    return create ? addChild(childName) : nullptr;
}

// Walks one segment at a time. A trailing slash is ignored, so "a/b/" finds the same node as
// "a/b". Without create, it returns null at the first missing segment.
TxmlNode* TxmlNode::findPath(const QString& path, bool create) {
    TxmlNode* node = this;
    QString rest = path;
    for (;;) {
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        node = node->findChild(slash < 0 ? rest : rest.left(slash), create);
        if (!node || slash < 0 || slash == rest.size() - 1) return node;
        rest = rest.mid(slash + 1);
    }
}

// Duplicate names are allowed; the new child always goes last.
TxmlNode* TxmlNode::addChild(const QString& childName, const QString& childValue) {
    children.push_back(std::make_unique<TxmlNode>(ownerDocument, this, childName, childValue));
    return children.back().get();
}

void TxmlNode::deleteChild(int index) {
    if (index < 0 || index >= count())
        throw TarnError(QStringLiteral("List index out of bounds (%1)").arg(index));
    children.erase(children.begin() + index);
}

// Creates every missing segment of the path, so the dereference has a node.
void TxmlNode::setPathValue(const QString& path, const QString& newValue) {
    findPath(path, true)->value = newValue;
}

void TxmlNode::setChildValue(const QString& childName, const QString& newValue) {
    findChild(childName, true)->value = newValue;
}

void TxmlNode::setChildFloat(const QString& childName, double number) {
    findChild(childName, true)->setFloat(number);
}

// None of these getters creates a missing child; childValue returns an empty string and the
// numeric ones return 0.
QString TxmlNode::childValue(const QString& childName) {
    const TxmlNode* found = findChild(childName);
    return found ? found->value : QString();
}

int TxmlNode::childInt(const QString& childName) {
    const TxmlNode* found = findChild(childName);
    return found ? found->asInteger() : 0;
}

double TxmlNode::childFloat(const QString& childName) {
    const TxmlNode* found = findChild(childName);
    return found ? found->asFloat() : 0.0;
}

// Only "true" in any ASCII case counts as true, so "1" or "yes" read as false; a missing or empty
// value gives defaultValue.
bool TxmlNode::childBool(const QString& childName, bool defaultValue) {
    const TxmlNode* found = findChild(childName);
    if (!found || found->value.isEmpty()) return defaultValue;
    return sameName(found->value, QStringLiteral("true"));
}

// A value parseFloat rejects reads as 0. An accepted value must also pass parseInteger and fit in
// int, so "3000000000" throws if parseInteger accepts it.
int TxmlNode::asInteger() const {
    if (!parseFloat(value)) return 0;
    const std::optional<qint64> number = parseInteger(value);
    if (!number || *number < std::numeric_limits<int>::min() ||
        *number > std::numeric_limits<int>::max())
        throw TarnError(QStringLiteral("'%1' is not a valid integer value").arg(value));
    return int(*number);
}

double TxmlNode::asFloat() const {
    return parseFloat(value).value_or(0.0);
}

void TxmlNode::setInteger(int number) {
    value = QString::number(number);
}

void TxmlNode::setFloat(double number) {
    // The text comes from formatGeneral, so its form is that of NumberFormat.
    value = formatGeneral(number);
}

// Each level indents three more spaces, and lines end in CRLF. E.g. a with value "1" and child b
// with "2" at indent 0 writes "<a>1\r\n   <b>2</b>\r\n</a>\r\n". Values are escaped but names are
// not.
void TxmlNode::writeXml(QByteArray& out, int indent) const {
    if (!isWritten(*this)) return;
    const QByteArray padding(indent, ' ');
    const QByteArray tagName = name.toUtf8();
    out += padding + '<' + tagName + '>' + escape(value).toUtf8();
    if (!children.empty()) {
        out += "\r\n";
        for (const auto& node : children)
            node->writeXml(out, indent + 3);
        out += padding;
    }
    out += "</" + tagName + ">\r\n";
}

void TxmlNode::writeCompact(QByteArray& out) const {
    // Needs an owning document, whose dictionary supplies and collects the codes.
    CompactWriter(out, ownerDocument->tagDictionary()).write(*this);
}

// --- TxmlDocument ------------------------------------------------------------------------

TxmlDocument::TxmlDocument() {
    // The root starts nameless, so until it is named or loaded, isWritten makes both save forms
    // write no tree.
    rootNode = std::make_unique<TxmlNode>(this, nullptr, QString(), QString());
}

TxmlDocument::~TxmlDocument() = default;

void TxmlDocument::countNewNode() {
    if (createdNodes >= maxNodes)
        throw TarnError(QStringLiteral("Max nodes per document exceeded!"));
    ++createdNodes;
}

// narrowInput starts true so the compact reader may try narrow; readText later sets it from the
// decoded text.
void TxmlDocument::startLoad() {
    narrowInput = true;
    rootNode->clear();
    rootNode->name.clear();
    rootNode->value.clear();
    tags.clear();
}

void TxmlDocument::loadFromFile(const QString& fileName, bool compact) {
    startLoad();
    // A missing file is no error; it leaves the emptied tree.
    if (!QFileInfo::exists(fileName)) return;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw TarnError(QStringLiteral("Unable to open file ") + fileName + QStringLiteral("\r\n") +
                        file.errorString());
    loadFromStream(file, compact);
}

void TxmlDocument::loadFromStream(QIODevice& stream, bool compact) {
    startLoad();
    QByteArray bytes;
    // Reads in 64 KiB chunks and stops once past the limit, at most one chunk over, so
    // loadFromBytes can refuse an oversized stream without reading all of it.
    while (bytes.size() <= maxInputBytes) {
        const QByteArray chunk = stream.read(64 * 1024);
        if (chunk.isEmpty()) break;
        bytes += chunk;
    }
    loadFromBytes(bytes, compact);
}

void TxmlDocument::loadFromBytes(const QByteArray& bytes, bool compact) {
    startLoad();
    if (bytes.size() > maxInputBytes)
        throw TarnError(QStringLiteral("The XML document is larger than %1 bytes and was not read!")
                            .arg(maxInputBytes));
    // Empty input leaves an empty tree in either form.
    if (bytes.isEmpty()) return;
    if (compact)
        readCompactForm(bytes);
    else
        readText(bytes);
}

void TxmlDocument::readText(const QByteArray& bytes) {
    const DecodedText decoded = decode(bytes);
    narrowInput = !decoded.wide;
    XmlInput input(decoded.text);
    TextReader(input).readRoot(*rootNode);
}

// Input that does not decode is not blank. A "<?" without a closing "?>" also makes the input not
// blank.
bool TxmlDocument::isBlankText(const QByteArray& bytes) {
    Encoding encoding;
    const std::optional<DecodedText> decoded = tryDecode(bytes, encoding);
    if (!decoded) return false;
    const QString& text = decoded->text;
    qsizetype at = 0;
    while (at < text.size()) {
        if (isBlank(text[at].unicode())) {
            ++at;
        } else if (QStringView(text).mid(at).startsWith(QLatin1StringView("<?"))) {
            const qsizetype close = text.indexOf(QLatin1StringView("?>"), at + 2);
            if (close < 0) return false;
            at = close + 2;
        } else {
            return false;
        }
    }
    return true;
}

void TxmlDocument::readCompactForm(const QByteArray& bytes) {
    qsizetype start = 0;
    // The legacy header is checked first; a compact header starting with those same four bytes
    // would match it.
    if (bytes.startsWith(QByteArrayView(legacyMagic, sizeof legacyMagic)))
        start = sizeof legacyMagic;
    else if (bytes.startsWith(QByteArrayView(compactMagic, sizeof compactMagic)))
        start = sizeof compactMagic;
    else
        throw TarnError(QStringLiteral("Not a compressed XML file!"));
    // An empty tree is saved as the magic alone and must load back as an empty tree.
    if (start == bytes.size()) return;
    CompactInput input(bytes, start, narrowInput, tags);
    CompactReader(input).readRoot(*rootNode);
}

void TxmlDocument::saveToFile(const QString& fileName, bool compact) {
    const QByteArray bytes = saveToBytes(compact);
    // The new text goes to a temporary file that replaces the old one only when complete.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw TarnError(QStringLiteral("Unable to create file ") + fileName +
                        QStringLiteral("\r\n\r\n") + file.errorString());
}

// The dictionary is cleared so codes are numbered from 1 on every save; the names learned by the
// last compact load are dropped.
QByteArray TxmlDocument::saveToBytes(bool compact) {
    tags.clear();
    QByteArray out;
    if (compact) {
        out.append(compactMagic, sizeof compactMagic);
        rootNode->writeCompact(out);
    } else {
        // The text form is the UTF-8 declaration followed by the tree in UTF-8.
        out += header();
        rootNode->writeXml(out, 0);
    }
    return out;
}

QString TxmlDocument::saveToText(bool compact) {
    // The saved bytes are read back as UTF-8.
    return QString::fromUtf8(saveToBytes(compact));
}

TxmlNode* TxmlDocument::getNode(const QString& path, bool create) {
    // Paths are relative to the root's children, so the root's own name is not part of the path.
    return rootNode->findPath(path, create);
}
