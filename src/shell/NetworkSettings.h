#pragma once

#include "config/FieldList.h"

#include <QString>

class TxmlNode;

// Where the program meets the network around its instruments: the discovery responder, the mail
// server's port and the bug-report receiver. Read from "settings/network" when the file has it
// (never written, so a file keeps what its owner typed); the command line wins over the file.
struct TNetworkSettings {
    qint32 DiscoveryPort = 2602;  // 0: a port the system chooses
    QString DiscoveryBindAddress; // empty: every interface
    QString DiscoveryBroadcastAddress = QStringLiteral("255.255.255.255");
    qint32 SMTP_Port = 25;
    QString BugReportHost; // "host" or "host:port"; empty: reports are only saved

    static const QString fieldList;
    RecordFields fields();
    // Reads the elements the node has; the others keep their values.
    void restoreFrom(TxmlNode& node);
};
