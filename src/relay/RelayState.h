#pragma once

#include <QString>
#include <optional>

// The state of one side of the relay, shown in a coloured status field.
enum class RelayState { Idle, Connecting, Reconnecting, Connected, Transfer, Error };

struct RelayColour {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const RelayColour&, const RelayColour&) = default;
};

QString relayStateText(RelayState state);
RelayColour relayStateColour(RelayState state);

// The choices of the protocol box, in its order.
enum class RelayProtocol { Auto, Http, Custom };

QString relayProtocolName(RelayProtocol protocol);
// "auto", "http" or "custom" in any letter case.
std::optional<RelayProtocol> relayProtocolFromName(const QString& name);

// What a headless start asks of the relay: "INSTRUMENT,PROTOCOL,PORT", where the instrument is
// named by its client port, its Name or its serial text (a Name may hold commas: the protocol and
// port are the last two parts).
struct RelayStart {
    QString instrument;
    RelayProtocol protocol = RelayProtocol::Http;
    QString port;
};

// Throws TarnError with the reason when the text cannot be read.
RelayStart parseRelayStart(const QString& text);
