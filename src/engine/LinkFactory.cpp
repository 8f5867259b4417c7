/*
 * Builds the head's transport from the instrument's settings at connect time: a serial link on the
 * configured port and baud rate, or a network link to the configured host; once a serial close has
 * been checked, the exchange guard clears and the status is refreshed.
 */
#include "config/ConfigRecords.h"
#include "engine/ConnectionSequence.h"
#include "engine/InstrumentHost.h"
#include "engine/LinkState.h"
#include "link/NetworkLink.h"
#include "link/SerialLink.h"

#include <algorithm>

// The transport follows the instrument's settings at the moment of connecting.
std::unique_ptr<HeadLink> ConnectionSequence::makeHeadLink() {
    auto logLine = [this](const QString& text, int kind) { host.log(text, kind); };
    if (settings().isSerial()) {
        auto serial = std::make_unique<SerialLink>(logLine);
        serial->setPortName(settings().COM_Port);
        serial->setBaudRate(settings().BaudRate);
        connect(serial.get(), &SerialLink::closeChecked, this, [this] {
            state.busy = false;
            host.noteStatusChanged();
        });
        return serial;
    }
    if (settings().isNetwork()) {
        // The clamp keeps the quint16 cast from wrapping: a configured 0 becomes 1, and 70000
        // becomes 65535.
        const quint16 port = quint16(std::clamp(settings().InstrumentPort, 1, 65535));
        return std::make_unique<NetworkLink>(settings().InstrumentHost, port, logLine);
    }
    // Neither a serial nor a network connection is configured, so no transport is made.
    return nullptr;
}
