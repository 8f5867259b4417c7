/*
 * Stores and restores window and list-view geometry as child elements of XML nodes. A control
 * position writes only the values its alignment leaves free, and reading it back fetches the same
 * subset, so the other values keep the ones ControlPosition starts with. The restore functions
 * return nullopt when the named node is absent. The store functions create missing nodes.
 */
#include "config/Placement.h"

#include "config/XmlDocument.h"

namespace {

// These numbers are written to the Align element, so saved files depend on them staying as they
// are.
enum Align { alignTop = 1, alignBottom = 2, alignLeft = 3, alignRight = 4, alignClient = 5 };

// Top, bottom and client alignment omit Left/Top, while left, right and client omit Width/Height.
// Any other value, such as 0, keeps all four.
bool hasOrigin(int align) {
    return align != alignTop && align != alignBottom && align != alignClient;
}
bool hasSize(int align) {
    return align != alignLeft && align != alignRight && align != alignClient;
}

QString boolText(bool flag) {
    return flag ? QStringLiteral("true") : QStringLiteral("false");
}

void setChildInt(TxmlNode& node, const QString& name, int number) {
    node.findChild(name, true)->setInteger(number);
}

void storeControlPosition(TxmlNode& element, const ControlPosition& position) {
    TxmlNode& node = *element.findChild(QStringLiteral("Position"), true);
    // The node is cleared first so that a change of alignment leaves no stale coordinates from the
    // previous one.
    node.clear();
    if (hasOrigin(position.align)) {
        setChildInt(node, QStringLiteral("Left"), position.left);
        setChildInt(node, QStringLiteral("Top"), position.top);
    }
    if (hasSize(position.align)) {
        setChildInt(node, QStringLiteral("Width"), position.width);
        setChildInt(node, QStringLiteral("Height"), position.height);
    }
    setChildInt(node, QStringLiteral("Align"), position.align);
}

ControlPosition restoreControlPosition(TxmlNode& node) {
    ControlPosition position;
    position.align = node.childInt(QStringLiteral("Align"));
    if (hasOrigin(position.align)) {
        position.left = node.childInt(QStringLiteral("Left"));
        position.top = node.childInt(QStringLiteral("Top"));
    }
    if (hasSize(position.align)) {
        position.width = node.childInt(QStringLiteral("Width"));
        position.height = node.childInt(QStringLiteral("Height"));
    }
    return position;
}

} // namespace

void storeFormPlacement(TxmlNode& element, const FormPlacement& placement, const QString& name) {
    TxmlNode& node = *element.findChild(name, true);
    setChildInt(node, QStringLiteral("Left"), placement.left);
    setChildInt(node, QStringLiteral("Top"), placement.top);
    setChildInt(node, QStringLiteral("Width"), placement.width);
    setChildInt(node, QStringLiteral("Height"), placement.height);
    // Flags are written as "true"/"false". The node is not cleared, so other children under it
    // survive.
    node.setChildValue(QStringLiteral("Maximized"), boolText(placement.maximized));
    setChildInt(node, QStringLiteral("BorderStyle"), placement.borderStyle);
    node.setChildValue(QStringLiteral("Showing"), boolText(placement.showing));
}

std::optional<FormPlacement> restoreFormPlacement(TxmlNode& element, const QString& name) {
    TxmlNode* node = element.findChild(name);
    if (!node) return std::nullopt;
    FormPlacement placement;
    placement.left = node->childInt(QStringLiteral("Left"));
    placement.top = node->childInt(QStringLiteral("Top"));
    placement.width = node->childInt(QStringLiteral("Width"));
    placement.height = node->childInt(QStringLiteral("Height"));
    // A missing flag element reads as false.
    placement.maximized = node->childBool(QStringLiteral("Maximized"), false);
    placement.borderStyle = node->childInt(QStringLiteral("BorderStyle"));
    placement.showing = node->childBool(QStringLiteral("Showing"), false);
    return placement;
}

void storeListView(TxmlNode& element, const QString& path, const ListViewPlacement& placement) {
    TxmlNode& node = *element.findPath(path, true);
    // Without a position, any Position element already saved is left untouched.
    if (placement.position) storeControlPosition(node, *placement.position);
    TxmlNode& widths = *node.findChild(QStringLiteral("Column_widths"), true);
    // The widths are rewritten from scratch, one Item per column in order, so a shorter list
    // leaves no old columns behind.
    widths.clear();
    for (const int width : placement.columnWidths)
        widths.addChild(QStringLiteral("Item"))->setInteger(width);
}

std::optional<ListViewPlacement> restoreListView(TxmlNode& element, const QString& path) {
    TxmlNode* node = element.findPath(path);
    if (!node) return std::nullopt;
    ListViewPlacement placement;
    if (TxmlNode* position = node->findChild(QStringLiteral("Position")))
        placement.position = restoreControlPosition(*position);
    if (const TxmlNode* widths = node->findChild(QStringLiteral("Column_widths")))
        for (int i = 0; i < widths->count(); ++i)
            placement.columnWidths.append(widths->child(i)->asInteger());
    return placement;
}
