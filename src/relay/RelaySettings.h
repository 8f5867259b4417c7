#pragma once

#include "config/FieldList.h"

#include <QString>

// The remembered relay settings, kept in "settings/relay" of the configuration file. There is no
// relay service host until one is set: the relay sends nothing to a host nobody chose.
struct TRelaySettings {
    QString RelayServiceHost;
    qint32 RelayServerPort = 443;

    static const QString fieldList;
    RecordFields fields();
};
