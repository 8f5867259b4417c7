#pragma once

#include "config/XmlDocument.h"

#include <QStringList>

// The names of an element's children, in order.
inline QStringList childNames(const TxmlNode& node) {
    QStringList names;
    for (int i = 0; i < node.count(); ++i)
        names << node.child(i)->name;
    return names;
}
