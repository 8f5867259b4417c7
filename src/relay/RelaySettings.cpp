/*
 * Names the relay's two settings for the configuration record, in the same order as the pointers
 * to them.
 */
#include "relay/RelaySettings.h"

const QString TRelaySettings::fieldList = QStringLiteral("sRelayServiceHost, iRelayServerPort");

RecordFields TRelaySettings::fields() {
    return {fieldList, {&RelayServiceHost, &RelayServerPort}};
}
