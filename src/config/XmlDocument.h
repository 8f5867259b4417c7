#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class QIODevice;
class TxmlDocument;

// One element of the program's own XML tree: a name, one text value and ordered children.
// Attributes read from a file become children; names are compared without regard to case.
class TxmlNode {
public:
    TxmlNode(TxmlDocument* document, TxmlNode* parent, const QString& name, const QString& value);
    ~TxmlNode();
    TxmlNode(const TxmlNode&) = delete;
    TxmlNode& operator=(const TxmlNode&) = delete;

    QString name;
    QString value;

    TxmlNode* parent() const { return parentNode; }
    TxmlDocument* document() const { return ownerDocument; }

    int count() const { return int(children.size()); }
    TxmlNode* child(int index) const { return children.at(index).get(); }
    void clear(); // frees every child

    TxmlNode* findChild(const QString& childName, bool create = false);
    TxmlNode* findPath(const QString& path, bool create = false);
    TxmlNode* addChild(const QString& childName, const QString& childValue = QString());
    void deleteChild(int index);

    void setPathValue(const QString& path, const QString& newValue);
    void setChildValue(const QString& childName, const QString& newValue);
    void setChildFloat(const QString& childName, double number);
    QString childValue(const QString& childName);
    int childInt(const QString& childName);
    double childFloat(const QString& childName);
    bool childBool(const QString& childName, bool defaultValue);

    int asInteger() const; // throws TarnError on a decimal fraction such as "3.5"
    double asFloat() const;
    void setInteger(int number);
    void setFloat(double number);

    // The text and compact forms; reading lives with the document, which holds the reading
    // state (narrow input mode, tag dictionary).
    void writeXml(QByteArray& out, int indent) const;
    void writeCompact(QByteArray& out) const;

private:
    TxmlDocument* ownerDocument;
    TxmlNode* parentNode;
    std::vector<std::unique_ptr<TxmlNode>> children;
};

class TxmlDocument {
public:
    TxmlDocument();
    ~TxmlDocument();

    TxmlNode& root() { return *rootNode; }
    const TxmlNode& root() const { return *rootNode; }

    static const char* header() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"; }

    void loadFromFile(const QString& fileName, bool compact = false);
    void loadFromBytes(const QByteArray& bytes, bool compact = false);
    void loadFromStream(QIODevice& stream, bool compact = false);
    void saveToFile(const QString& fileName, bool compact = false);
    QByteArray saveToBytes(bool compact = false);
    QString saveToText(bool compact = false);

    TxmlNode* getNode(const QString& path, bool create = false);

    // True for text form input that holds nothing but blanks and processing instructions such
    // as the XML declaration (an empty input too); such input reads as an empty document.
    static bool isBlankText(const QByteArray& bytes);

    // Input beyond this size is refused rather than read into memory.
    static constexpr qint64 maxInputBytes = 16 * 1024 * 1024;
    // Elements nested deeper than this are refused, so the recursive reader cannot exhaust the
    // stack.
    static constexpr int maxDepth = 1000;

    // Bookkeeping used by the nodes while they are created and read.
    void countNewNode(); // throws "Max nodes per document exceeded!" past 100,000,000
    qint64 nodeCount() const { return createdNodes; }
    QStringList& tagDictionary() { return tags; }
    bool narrowInput = true; // false once the text form turned out to be UTF-16

private:
    void startLoad();
    void readText(const QByteArray& bytes);
    void readCompactForm(const QByteArray& bytes);

    qint64 createdNodes = 0;
    QStringList tags;
    std::unique_ptr<TxmlNode> rootNode;
};
