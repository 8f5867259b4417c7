// Bytes as a configuration file: read in the text or the compact form (by the magic at the
// start), read through the typed accessors, and written back in both forms.
#include "FuzzSupport.h"
#include "config/XmlDocument.h"

#include <cstddef>
#include <cstdint>

namespace {

bool looksCompact(const QByteArray& bytes) {
    return bytes.startsWith(QByteArray("\x0F\x0F\x0F\x0F", 4)) ||
           bytes.startsWith(QByteArray("\x1F\x1F\x1F\x1F\x52\x1D\x9A\x00", 8));
}

// The accessors the configuration load uses, on up to `budget` nodes of the tree.
void readTyped(TxmlNode& node, int& budget) {
    if (--budget < 0) return;
    refusedOrDone([&] { node.asInteger(); });
    node.asFloat();
    for (int i = 0; i < node.count() && budget > 0; ++i) {
        TxmlNode& child = *node.child(i);
        refusedOrDone([&] { node.childInt(child.name); });
        refusedOrDone([&] { node.childFloat(child.name); });
        refusedOrDone([&] { node.childBool(child.name, true); });
        refusedOrDone([&] { node.childValue(child.name); });
        refusedOrDone([&] { node.findPath(child.name + QStringLiteral("/") + child.value); });
        readTyped(child, budget);
    }
}

// What a tree holds that the writers keep: named elements with a value or with such children.
// An element whose children are all empty is written as an empty element, which reads back as
// nothing; that is no loss.
QString content(const TxmlNode& node) {
    if (node.name.isEmpty()) return {};
    QString children;
    for (int i = 0; i < node.count(); ++i)
        children += content(*node.child(i));
    if (node.value.isEmpty() && children.isEmpty()) return {};
    return QString::number(node.name.size()) + QLatin1Char(':') + node.name +
           QString::number(node.value.size()) + QLatin1Char(':') + node.value + QLatin1Char('(') +
           children + QLatin1Char(')');
}

// Both forms can be written, and the compact form loads back to the same content.
void writeBack(TxmlDocument& document) {
    document.saveToBytes(false);
    QByteArray compact;
    // More than 32,767 element names do not fit the compact form's codes and are refused.
    if (!refusedOrDone([&] { compact = document.saveToBytes(true); })) return;
    TxmlDocument fromCompact;
    FUZZ_EXPECT(refusedOrDone([&] { fromCompact.loadFromBytes(compact, true); }));
    FUZZ_EXPECT(content(fromCompact.root()) == content(document.root()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    TxmlDocument document;
    // A refused file leaves what was read before the fault; that part is used and saved.
    refusedOrDone([&] { document.loadFromBytes(bytes, looksCompact(bytes)); });
    int budget = 4096;
    readTyped(document.root(), budget);
    refusedOrDone([&] { document.getNode(QStringLiteral("Settings/Servers"), false); });
    writeBack(document);
    return 0;
}
