#include "link/NetworkLink.h"
#include "link/SerialLink.h"
#include "server/TformServer.h"

#include <algorithm>

// The transport follows the instrument's settings at the moment of connecting.
std::unique_ptr<HeadLink> TformServer::makeHeadLink() {
    auto logLine = [this](const QString& text, int kind) { log(text, kind); };
    if (isSerial()) {
        auto serial = std::make_unique<SerialLink>(logLine);
        serial->setPortName(settings.COM_Port);
        serial->setBaudRate(settings.BaudRate);
        connect(serial.get(), &SerialLink::closeChecked, this, [this] {
            busy = false;
            emit statusChanged();
        });
        return serial;
    }
    if (isNetwork()) {
        const quint16 port = quint16(std::clamp(settings.InstrumentPort, 1, 65535));
        return std::make_unique<NetworkLink>(settings.InstrumentHost, port, logLine);
    }
    return nullptr;
}
