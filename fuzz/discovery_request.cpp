// Datagrams of any bytes through the discovery request parser; what it accepts must be a usable
// request, and a request built from it must read back the same.
#include "FuzzSupport.h"
#include "shell/DiscoveryRequest.h"

#include <cstddef>
#include <cstdint>

namespace {

void parse(const QByteArray& datagram) {
    const Discovery::Parsed parsed = Discovery::parseRequest(datagram);
    FUZZ_EXPECT(parsed.request.has_value() == parsed.refusal.isEmpty());
    if (!parsed.request) return;
    FUZZ_EXPECT(parsed.request->replyPort > 0);
    FUZZ_EXPECT(parsed.request->filter.size() <= datagram.size());
    FUZZ_EXPECT(!parsed.request->filter.contains(QLatin1Char(Discovery::separator)));
}

// Any filter without a separator and without CR or LF in front comes back unchanged.
void roundTrip(const QByteArray& bytes, quint16 port) {
    QByteArray filter = bytes;
    filter.replace(Discovery::separator, "");
    while (filter.startsWith('\r') || filter.startsWith('\n'))
        filter.remove(0, 1);
    const QByteArray request = Discovery::requestDatagram(QString::fromLatin1(filter), port);
    const Discovery::Parsed parsed = Discovery::parseRequest(request);
    FUZZ_EXPECT(parsed.request.has_value());
    FUZZ_EXPECT(parsed.request->filter == QString::fromLatin1(filter));
    FUZZ_EXPECT(parsed.request->replyPort == port);
}

// A response always holds its six fields, whatever the texts hold.
void response(const QByteArray& bytes) {
    const QString text = QString::fromLatin1(bytes);
    const QByteArray datagram =
        Discovery::responseDatagram({text, text, int(bytes.size()), text, text});
    FUZZ_EXPECT(datagram.count(Discovery::separator) == 5);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    parse(datagram);
    const quint16 port = size >= 2 ? quint16(data[0] << 8 | data[1]) : 0;
    roundTrip(datagram, port == 0 ? 2601 : port);
    response(datagram);
    return 0;
}
