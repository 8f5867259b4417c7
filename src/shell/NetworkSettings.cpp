/*
 * Pairs the five network settings with their element names, in the same order as the pointers, so
 * restoreRecord can read them from a settings node.
 */
#include "shell/NetworkSettings.h"

const QString TNetworkSettings::fieldList =
    QStringLiteral("iDiscoveryPort, sDiscoveryBindAddress, sDiscoveryBroadcastAddress, "
                   "iSMTP_Port, sBugReportHost");

RecordFields TNetworkSettings::fields() {
    return {fieldList,
            {&DiscoveryPort, &DiscoveryBindAddress, &DiscoveryBroadcastAddress, &SMTP_Port,
             &BugReportHost}};
}

void TNetworkSettings::restoreFrom(TxmlNode& node) {
    restoreRecord(node, fields(), false);
}
