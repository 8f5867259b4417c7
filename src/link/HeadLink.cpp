#include "link/HeadLink.h"

#include "app/TarnError.h"

void HeadLink::sendText(const QString&, int) {
    throw TarnError(QStringLiteral("This link has no text channel"));
}
