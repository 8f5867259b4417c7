/*
 * Default text send for links without a console: always throws TarnError.
 */
#include "link/HeadLink.h"

#include "base/TarnError.h"

void HeadLink::sendText(const QString&, int) {
    throw TarnError(QStringLiteral("This link has no text channel"));
}
