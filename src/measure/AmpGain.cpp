/*
 * Maps the four gain indexes to their names and back, giving an empty name outside 0..3 and
 * AmpGain::none for any unknown name.
 */
#include "measure/AmpGain.h"

#include <QStringList>

namespace {
const QStringList& names() {
    static const QStringList list{QStringLiteral("100G"), QStringLiteral("10G"),
                                  QStringLiteral("1G"), QStringLiteral("100M")};
    return list;
}
} // namespace

QString AmpGain::name(int index) {
    return index >= 0 && index < count ? names().at(index) : QString();
}

int AmpGain::indexOf(const QString& name) {
    const qsizetype index = names().indexOf(name);
    return index < 0 ? none : int(index);
}
