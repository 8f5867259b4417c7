/*
 * Maps relay states and protocols to their shown text and status colours, and reads a headless
 * relay argument into a RelayStart. The two protocol functions match each other:
 * relayProtocolFromName accepts exactly the names relayProtocolName gives, in any letter case and
 * with surrounding spaces.
 */
#include "relay/RelayState.h"

#include "base/TarnError.h"

#include <QStringList>

QString relayStateText(RelayState state) {
    switch (state) {
    case RelayState::Idle:
        return QStringLiteral("Idle");
    case RelayState::Connecting:
        return QStringLiteral("Connecting");
    case RelayState::Reconnecting:
        return QStringLiteral("Reconnecting");
    case RelayState::Connected:
        return QStringLiteral("Connected");
    case RelayState::Transfer:
        return QStringLiteral("Transfer");
    case RelayState::Error:
        return QStringLiteral("Error");
    }
    // Reached only for a value outside the enumeration, which gives an empty text.
    return {};
}

RelayColour relayStateColour(RelayState state) {
    switch (state) {
    case RelayState::Idle:
        return {255, 255, 255};
    case RelayState::Connecting:
    case RelayState::Reconnecting:
        // Both connecting states share yellow.
        return {255, 255, 0};
    case RelayState::Connected:
        return {0, 255, 0};
    case RelayState::Transfer:
        return {170, 170, 255};
    case RelayState::Error:
        return {255, 0, 0};
    }
    // For a value outside the enumeration, the default colour is 0, 0, 0.
    return {};
}

QString relayProtocolName(RelayProtocol protocol) {
    switch (protocol) {
    case RelayProtocol::Auto:
        return QStringLiteral("Auto");
    case RelayProtocol::Http:
        return QStringLiteral("HTTP");
    case RelayProtocol::Custom:
        return QStringLiteral("Custom");
    }
    return {};
}

std::optional<RelayProtocol> relayProtocolFromName(const QString& name) {
    for (RelayProtocol protocol : {RelayProtocol::Auto, RelayProtocol::Http, RelayProtocol::Custom})
        if (name.trimmed().compare(relayProtocolName(protocol), Qt::CaseInsensitive) == 0)
            return protocol;
    return std::nullopt;
}

RelayStart parseRelayStart(const QString& text) {
    // The port is read from after the last comma and the protocol from after the comma before it,
    // so commas in a Name survive. For example, "Lab, left,http,5001" gives the instrument "Lab,
    // left", the protocol http and the port 5001.
    const qsizetype portComma = text.lastIndexOf(QLatin1Char(','));
    const qsizetype protocolComma =
        portComma > 0 ? text.lastIndexOf(QLatin1Char(','), portComma - 1) : -1;
    // Fewer than two commas gives -1 here, and a comma at position 0 gives 0; neither leaves room
    // for an instrument.
    if (protocolComma <= 0)
        throw TarnError(QStringLiteral("--relay needs INSTRUMENT,PROTOCOL,PORT"));
    RelayStart start;
    start.instrument = text.left(protocolComma).trimmed();
    // The protocol text is not trimmed here because relayProtocolFromName trims it.
    const QString protocol = text.mid(protocolComma + 1, portComma - protocolComma - 1);
    start.port = text.mid(portComma + 1).trimmed();
    const std::optional<RelayProtocol> known = relayProtocolFromName(protocol);
    if (!known)
        throw TarnError(QStringLiteral("--relay: unknown protocol \"%1\" (auto, http or custom)")
                            .arg(protocol));
    start.protocol = *known;
    bool isNumber = false;
    const int port = start.port.toInt(&isNumber);
    // A failed toInt covers empty and non-numeric text; the range check refuses 0 and anything
    // above 65535.
    if (!isNumber || port < 1 || port > 65535)
        throw TarnError(QStringLiteral("--relay: \"%1\" is not a port").arg(start.port));
    // Checked after trimming: "  ,http,5001" passes the comma test but leaves no instrument.
    if (start.instrument.isEmpty()) throw TarnError(QStringLiteral("--relay: no instrument named"));
    return start;
}
