// Head bytes through the frame reader and every body it gives through decoding; the same bytes
// as a payload must come back unchanged from an encoded frame.
#include "link/Framing.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

void decodeBody(const QByteArray& body) {
    ProcessedPacket packet;
    packet.startExchange(0x01);
    packet.Raw = body;
    const std::optional<ProcessedPacket> decoded = Framing::decode(packet);
    if (!decoded) return;
    FUZZ_EXPECT(decoded->Raw == body);
    FUZZ_EXPECT(decoded->ChecksumError != PacketChecksum::NotChecked);
}

void readStream(const QByteArray& stream, qsizetype chunk) {
    FrameReader reader;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        for (const FrameReader::Event& event : reader.feed(stream.mid(at, chunk))) {
            FUZZ_EXPECT(event.body.size() <= Framing::MaxBody);
            if (event.kind == FrameReader::Kind::TooLong) FUZZ_EXPECT(event.body.isEmpty());
            decodeBody(event.body);
        }
        FUZZ_EXPECT(reader.buffered() <= Framing::MaxBody);
    }
}

// A frame read after a reset comes out whole, whatever came before it.
void roundTrip(const QByteArray& noise, const QByteArray& payload) {
    const QByteArray frame = Framing::encode(payload);
    FrameReader reader;
    reader.feed(noise);
    reader.reset();
    FUZZ_EXPECT(!reader.inFrame() && reader.buffered() == 0);
    const std::vector<FrameReader::Event> events = reader.feed(frame);
    FUZZ_EXPECT(events.size() == 1);
    FUZZ_EXPECT(events.front().kind == FrameReader::Kind::Frame);
    FUZZ_EXPECT(Framing::unstuff(events.front().body).chopped(2) == payload);
    ProcessedPacket packet;
    packet.Raw = events.front().body;
    const std::optional<ProcessedPacket> decoded = Framing::decode(packet);
    FUZZ_EXPECT(decoded && decoded->checksumMatched());
    FUZZ_EXPECT(!reader.inFrame());
}

// Frames sent back to back, in segments of any size, come out one event each and unchanged.
void frameSequence(const QByteArray& stream, qsizetype chunk) {
    std::vector<QByteArray> payloads;
    QByteArray wire;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype length = quint8(stream[at++]) % 64;
        payloads.push_back(stream.mid(at, length));
        wire += Framing::encode(payloads.back());
        at += length;
    }
    FrameReader reader;
    std::vector<FrameReader::Event> events;
    for (qsizetype at = 0; at < wire.size(); at += chunk)
        for (FrameReader::Event& event : reader.feed(wire.mid(at, chunk)))
            events.push_back(std::move(event));
    FUZZ_EXPECT(events.size() == payloads.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        FUZZ_EXPECT(events[i].kind == FrameReader::Kind::Frame);
        FUZZ_EXPECT(Framing::unstuff(events[i].body).chopped(2) == payloads[i]);
    }
    FUZZ_EXPECT(!reader.inFrame());
}

} // namespace

// The first byte gives the segment size the stream arrives in (0: all at once).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    readStream(stream, data[0] ? data[0] : qMax<qsizetype>(1, stream.size()));
    decodeBody(stream);
    // An encoded frame of up to MaxBody bytes: at most half of it can be doubled DLEs.
    const QByteArray payload = stream.left(Framing::MaxBody / 2 - 2);
    roundTrip(stream, payload);
    frameSequence(stream, data[0] ? data[0] : qMax<qsizetype>(1, stream.size() * 2));
    return 0;
}
