/*
 * Tests the serial framing layer: Crc16 checksums, Framing::encode wrapping a payload and its
 * checksum between start and end markers while doubling DLE bytes, Framing::decode turning a
 * received body into a ProcessedPacket record, and FrameReader cutting bodies out of a byte stream
 * fed in arbitrary pieces. Expected bytes are written as spaced hex strings, turned into bytes by
 * the bytes helper and compared through hexForm, so failures print readably. A body is what the
 * reader emits and what decode takes: the frame without its two-byte start and end markers, still
 * stuffed and still carrying the checksum. The reader is also driven with oversized, endless and
 * random input to show that its buffer stays within Framing::MaxBody and that a good frame is
 * still read afterwards. The last test checks the name of every operation code from 0 to 255.
 */
#include "link/Framing.h"

#include "commands/HeadOperations.h"
#include "commands/TarnCommands.h"
#include "commands/Translation.h"
#include "formats/HexForm.h"
#include "link/Crc16.h"

#include <QHash>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Spaces are removed before QByteArray::fromHex, so "01 00 60" gives the three bytes 01, 00 and
// 60.
QByteArray bytes(const char* hex) {
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

// The body as the stream delivers it: the frame without its start and end markers.
QByteArray bodyOf(const QByteArray& frame) {
    // Drops two bytes at each end. The 9-byte frame 10 02 01 00 60 E9 00 10 03 yields the 5-byte
    // body 01 00 60 E9 00, still stuffed and with its checksum.
    return frame.mid(2, frame.size() - 4);
}

// startExchange runs before Raw is set, because it empties Raw. The packet then expects ReadID,
// which the opcode test below relies on.
ProcessedPacket received(const char* bodyHex) {
    ProcessedPacket packet;
    packet.startExchange(HeadOp::ReadID);
    packet.Raw = bytes(bodyHex);
    return packet;
}

// Builds the expected event list when every event is a complete frame.
std::vector<FrameReader::Event> frames(std::initializer_list<const char*> bodies) {
    std::vector<FrameReader::Event> events;
    for (const char* body : bodies)
        events.push_back({FrameReader::Kind::Frame, bytes(body)});
    return events;
}

// ---- checksum ----

TEST(Crc16Test, CatalogueValueAndWorkedExamples) {
    // The empty input gives 0xFFFF, so that is the value the checksum starts from. The byte
    // strings are payloads of the frame and decode cases below.
    const struct {
        QByteArray input;
        quint16 crc;
    } cases[] = {
        {"123456789", 0x6F91},
        {"abc", 0x61DA},
        {"", 0xFFFF},
        {bytes("01 00 00"), 0x63EF},
        {bytes("01 00 60"), 0x00E9},
        {bytes("01 00 10"), 0x736E},
        {bytes("FF 00 60 15"), 0xE48A},
        {bytes("FF 01 60 06 4F 4B"), 0x885A},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Crc16::checksum(c.input), c.crc) << hexForm(c.input).toStdString();
}

// Checksumming the first four bytes and updating with the other five must match the one-pass value
// 0x6F91. checksum's result therefore serves as a running state for update.
TEST(Crc16Test, UpdateContinuesAcrossPieces) {
    const QByteArray input = "123456789";
    quint16 crc = Crc16::checksum(input.left(4));
    for (char byte : input.mid(4))
        crc = Crc16::update(crc, quint8(byte));
    EXPECT_EQ(crc, 0x6F91);
}

// ---- frames, both ways ----

struct FrameCase {
    const char* name;
    const char* payload;
    const char* frame;
};

// Names the parameter in gtest output instead of dumping its bytes.
void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramingFrames, EncodeGivesTheFrame) {
    EXPECT_EQ(hexForm(Framing::encode(bytes(GetParam().payload))), GetParam().frame);
}

TEST_P(FramingFrames, DecodeOfTheBodyGivesThePayloadBack) {
    const QByteArray payload = bytes(GetParam().payload);
    ProcessedPacket packet;
    packet.Raw = bodyOf(bytes(GetParam().frame));
    const auto decoded = Framing::decode(packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ChecksumError, PacketChecksum::Matched);
    EXPECT_EQ(decoded->CalculatedCrc, decoded->ReceivedCrc);
    EXPECT_EQ(hexForm(decoded->Data), hexForm(payload));
    EXPECT_EQ(decoded->Complete, PacketComplete::Decoded);
}

// Splits run from 0 to the full size, so one of the two feeds may be empty. Exactly one event must
// come out in total, which requires the reader to carry a half-seen marker or DLE pair from one
// feed to the next.
TEST_P(FramingFrames, ReaderCutsTheBodyAtEverySplitPoint) {
    const QByteArray frame = bytes(GetParam().frame);
    for (qsizetype split = 0; split <= frame.size(); ++split) {
        FrameReader reader;
        auto events = reader.feed(frame.left(split));
        const auto rest = reader.feed(frame.mid(split));
        events.insert(events.end(), rest.begin(), rest.end());
        ASSERT_EQ(events.size(), 1u) << "split at " << split;
        EXPECT_EQ(events[0].kind, FrameReader::Kind::Frame);
        EXPECT_EQ(hexForm(events[0].body), hexForm(bodyOf(frame))) << "split at " << split;
        EXPECT_FALSE(reader.inFrame());
    }
}

// A frame is 10 02, the stuffed payload, the stuffed checksum low byte first, then 10 03. For
// ReadId the checksum of 01 00 60 is 0x00E9, sent as E9 00. Every 10 inside is doubled:
// OpcodeIsDle's payload 01 00 10 becomes 01 00 10 10, and CrcBothBytesDle's two checksum bytes 10
// 10 become 10 10 10 10.
INSTANTIATE_TEST_SUITE_P(
    Worked, FramingFrames,
    ::testing::Values(
        FrameCase{"ReadSoftver", "01 00 00", "10 02 01 00 00 EF 63 10 03"},
        FrameCase{"ReadId", "01 00 60", "10 02 01 00 60 E9 00 10 03"},
        FrameCase{"OpcodeIsDle", "01 00 10", "10 02 01 00 10 10 6E 73 10 03"},
        FrameCase{"EmptyPayload", "", "10 02 FF FF 10 03"},
        FrameCase{"CrcLowByteIsDle", "01 00 1E", "10 02 01 00 1E 10 10 9A 10 03"},
        FrameCase{"CrcHighByteIsDle", "01 00 70", "10 02 01 00 70 68 10 10 10 03"},
        FrameCase{"CrcBothBytesDle", "01 00 A5 58", "10 02 01 00 A5 58 10 10 10 10 10 03"},
        // A DLE followed by ETX inside the body must not be taken for the end marker.
        FrameCase{"PayloadDleEtx", "01 00 10 03", "10 02 01 00 10 10 03 90 B8 10 03"},
        FrameCase{"CrcDleEtx", "01 00 E8 9A", "10 02 01 00 E8 9A 10 10 03 10 03"},
        FrameCase{"PayloadDleRun", "01 00 10 10 10", "10 02 01 00 10 10 10 10 10 10 49 3B 10 03"},
        FrameCase{"PayloadDleStx", "01 00 10 02", "10 02 01 00 10 10 02 19 A9 10 03"}));

// In a run of n DLE bytes, n/2 rounded up remain: each pair becomes one and an unpaired last DLE
// is kept. Five therefore give three, and a lone DLE between other bytes stays as it is.
TEST(FramingTest, UnstuffKeepsEveryOddDleOfARun) {
    const struct {
        const char* raw;
        const char* unstuffed;
    } cases[] = {
        {"", ""},
        {"10", "10"},
        {"10 10", "10"},
        {"10 10 10", "10 10"},
        {"10 10 10 10", "10 10"},
        {"10 10 10 10 10", "10 10 10"},
        {"41 10 42", "41 10 42"},
        {"10 10 41 10 10", "10 41 10"},
        {"10 41 10 10 10 42", "10 41 10 10 42"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexForm(Framing::unstuff(bytes(c.raw))), c.unstuffed) << c.raw;
}

// ---- decoding a received body ----

struct DecodeCase {
    const char* name;
    const char* body;
    quint8 checksumError;
    quint8 firstByte;
    quint8 header2;
    quint8 header3;
    quint8 status;
    quint8 complete;
    const char* data;
    // Checksums as decode reports them: the two received bytes read high byte first, so E9 00
    // gives 0xE900. The computed value is given in the same byte order.
    qint32 receivedCrc;
    qint32 calculatedCrc;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingDecode : public ::testing::TestWithParam<DecodeCase> {};

// Raw must come back unchanged and still stuffed, while Data holds the unstuffed payload without
// its checksum.
TEST_P(FramingDecode, FillsTheRecord) {
    const DecodeCase& c = GetParam();
    const auto packet = Framing::decode(received(c.body));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ChecksumError, c.checksumError);
    EXPECT_EQ(packet->FirstByte, c.firstByte);
    EXPECT_EQ(packet->HeaderByte2, c.header2);
    EXPECT_EQ(packet->HeaderByte3, c.header3);
    EXPECT_EQ(packet->Status, c.status);
    EXPECT_EQ(packet->Complete, c.complete);
    EXPECT_EQ(hexForm(packet->Data), c.data);
    EXPECT_EQ(packet->ReceivedCrc, c.receivedCrc);
    EXPECT_EQ(packet->CalculatedCrc, c.calculatedCrc);
    EXPECT_EQ(hexForm(packet->Raw), hexForm(bytes(c.body)));
}

// Short names keep each row of the table below on one or two lines.
constexpr quint8 Ok = PacketChecksum::Matched;
constexpr quint8 Bad = PacketChecksum::Mismatch;
constexpr quint8 Done = PacketComplete::Decoded;
constexpr quint8 Waiting = PacketComplete::Waiting;

// A first byte of FF means three header bytes follow (HeaderByte2, HeaderByte3, Status), and only
// what comes after them is Data, as in HeaderAndText. With fewer than three, as in HeaderCutShort,
// the header stays zero and Data is empty. FE leaves Complete at Waiting. OnlyChecksum is an empty
// payload whose checksum 0xFFFF matches. In OddDleRun the lone 10 stays in Data, so the checksum
// over 01 00 60 10 no longer matches E9 00.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FramingDecode,
    ::testing::Values(
        DecodeCase{"Plain", "01 00 60 E9 00", Ok, 0x01, 0, 0, 0, Done, "01 00 60", 0xE900, 0xE900},
        DecodeCase{"Refused", "FF 00 60 15 8A E4", Ok, 0xFF, 0x00, 0x60, 0x15, Done, "", 0x8AE4,
                   0x8AE4},
        DecodeCase{"HeaderAndText", "FF 01 60 06 4F 4B 5A 88", Ok, 0xFF, 0x01, 0x60, 0x06, Done,
                   "4F 4B", 0x5A88, 0x5A88},
        DecodeCase{"HeaderCutShort", "FF 00 60 C6 9C", Ok, 0xFF, 0, 0, 0, Done, "", 0xC69C, 0xC69C},
        DecodeCase{"NotComplete", "FE 76 11", Ok, 0xFE, 0, 0, 0, Waiting, "FE", 0x7611, 0x7611},
        DecodeCase{"OnlyChecksum", "FF FF", Ok, 0x00, 0, 0, 0, Done, "", 0xFFFF, 0xFFFF},
        DecodeCase{"StuffedOpcode", "01 00 10 10 6E 73", Ok, 0x01, 0, 0, 0, Done, "01 00 10",
                   0x6E73, 0x6E73},
        DecodeCase{"CorruptChecksum", "01 00 60 E9 01", Bad, 0x01, 0, 0, 0, Done, "01 00 60",
                   0xE901, 0xE900},
        DecodeCase{"CorruptPayload", "01 00 61 E9 00", Bad, 0x01, 0, 0, 0, Done, "01 00 61", 0xE900,
                   0x6011},
        DecodeCase{"OddDleRun", "01 00 60 10 E9 00", Bad, 0x01, 0, 0, 0, Done, "01 00 60 10",
                   0xE900, 0x4E6A}));

// A body needs at least two bytes after unstuffing. "10 10" unstuffs to a single byte, so it fails
// like "01".
TEST(FramingTest, DecodeFailsBelowTwoBytes) {
    for (const char* body : {"", "01", "10", "10 10"})
        EXPECT_FALSE(Framing::decode(received(body))) << body;
}

// Fields decode does not fill, such as ExpectedOpcode and Accepted, keep the values of the packet
// passed in.
TEST(FramingTest, DecodeCarriesExpectedOpcodeAndVerdictThrough) {
    ProcessedPacket packet = received("01 00 60 E9 00");
    packet.Accepted = true;
    const auto decoded = Framing::decode(packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ExpectedOpcode, HeadOp::ReadID);
    EXPECT_TRUE(decoded->Accepted);
}

// With FE marking the reply as not complete, decode leaves Complete as it found it, here TimedOut,
// instead of setting Waiting.
TEST(FramingTest, NotCompleteKeepsTheStateItHad) {
    ProcessedPacket packet = received("FE 76 11");
    packet.Complete = PacketComplete::TimedOut;
    EXPECT_EQ(Framing::decode(packet)->Complete, PacketComplete::TimedOut);
}

// A reply without header after a refused one must not read as refused.
TEST(FramingTest, HeaderOfAnEarlierReplyDoesNotLinger) {
    // Decoding the result again with a new Raw shows that the header fields are cleared on each
    // decode, not only written when FF is present.
    auto packet = Framing::decode(received("FF 00 60 15 8A E4"));
    ASSERT_TRUE(packet && packet->refused());
    packet->Raw = bytes("01 00 60 E9 00");
    packet = Framing::decode(*packet);
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->refused());
    EXPECT_EQ(packet->HeaderByte2, 0);
    EXPECT_EQ(packet->HeaderByte3, 0);
}

// startExchange must clear the answer, the Accepted flag and the refused header before the next
// request, and set the opcode expected back.
TEST(FramingPacketTest, StartExchangeForgetsThePreviousAnswer) {
    auto packet = Framing::decode(received("FF 00 60 15 8A E4"));
    ASSERT_TRUE(packet);
    packet->Accepted = true;
    packet->startExchange(HeadOp::ReadTemp);
    EXPECT_EQ(packet->Complete, PacketComplete::Waiting);
    EXPECT_EQ(packet->ChecksumError, PacketChecksum::NotChecked);
    EXPECT_FALSE(packet->Accepted);
    EXPECT_FALSE(packet->refused());
    EXPECT_EQ(packet->ExpectedOpcode, HeadOp::ReadTemp);
    EXPECT_TRUE(packet->Raw.isEmpty());
    EXPECT_TRUE(packet->Data.isEmpty());
}

// ---- frames of translated commands ----

TEST(FramingTest, BuildFrameEncodesTheTranslatedPayload) {
    // Each line goes through addInternal, translateCommand and buildFrame in that order.
    // FrameBuilt is expected even when the frame is empty, as for a command with nothing to send.
    const struct {
        const char* line;
        const char* frame;
    } cases[] = {
        {"READ SOFTVER", "10 02 01 00 00 EF 63 10 03"},
        {"READ ID", "10 02 01 00 60 E9 00 10 03"},
        {"READ ELECTROMETER", ""}, // answered by the server: nothing to send
    };
    for (const auto& c : cases) {
        TTarnCommands queue;
        TTarnCommand* command = queue.addInternal(c.line);
        translateCommand(queue, *command);
        Framing::buildFrame(*command);
        EXPECT_EQ(hexForm(command->Frame), c.frame) << c.line;
        EXPECT_TRUE(command->FrameBuilt);
    }
}

// ---- the stream reader ----

using Kind = FrameReader::Kind;

struct StreamCase {
    const char* name;
    const char* stream;
    std::vector<FrameReader::Event> events;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingReaderStreams : public ::testing::TestWithParam<StreamCase> {};

// The whole stream is fed at once; the kind and body of every event are compared in order.
TEST_P(FramingReaderStreams, GiveTheEvents) {
    FrameReader reader;
    const auto events = reader.feed(bytes(GetParam().stream));
    ASSERT_EQ(events.size(), GetParam().events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, GetParam().events[i].kind) << i;
        EXPECT_EQ(hexForm(events[i].body), hexForm(GetParam().events[i].body)) << i;
    }
}

// Bytes outside a frame are ignored until 10 02, and an end marker without a start gives nothing.
// A second start before the end reports the partial 01 00 as Unterminated and starts over, and a
// stream that stops mid-frame yields no event yet. In DleRunBeforeStart the leading 10 10 pair is
// passed over and the next 10 02 opens the frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, FramingReaderStreams,
    ::testing::Values(
        StreamCase{"NoiseAroundFrames",
                   "41 10 42 00 10 02 01 00 60 E9 00 10 03 FF 03 10 10 03 "
                   "10 02 01 00 00 EF 63 10 03 10",
                   frames({"01 00 60 E9 00", "01 00 00 EF 63"})},
        StreamCase{"EndWithoutStart", "10 03 01 00 10 03", {}},
        StreamCase{"DleRunBeforeStart", "10 10 10 02 01 10 03", frames({"01"})},
        StreamCase{"EmptyBody", "10 02 10 03", frames({""})},
        StreamCase{"LoneDleStays", "10 02 41 10 41 10 03", frames({"41 10 41"})},
        StreamCase{"StuffedStxIsData", "10 02 01 10 10 02 10 03", frames({"01 10 10 02"})},
        StreamCase{"StartBeforeEnd",
                   "10 02 01 00 10 02 01 00 60 E9 00 10 03",
                   {{Kind::Unterminated, bytes("01 00")}, {Kind::Frame, bytes("01 00 60 E9 00")}}},
        StreamCase{"OnlyAStart", "10 02 01 00 60", {}}));

// A good frame, fed after each hostile input to show the reader still works.
const QByteArray readId = bytes("10 02 01 00 60 E9 00 10 03");

QByteArray framed(const QByteArray& body) {
    return bytes("10 02") + body + bytes("10 03");
}

// A raw body of exactly MaxBody bytes is kept, and one more byte is reported as TooLong. The limit
// counts stuffed bytes: MaxBody DLE bytes pass, while encoding 0x8000 DLE bytes doubles them to 64
// KiB and is dropped. In every case the ReadId frame behind must still come out.
TEST(FramingReaderTest, BodyOverTheLimitIsDroppedAndTheNextFrameRead) {
    const struct {
        const char* name;
        QByteArray frame;
        bool dropped;
    } cases[] = {
        {"at the limit", framed(QByteArray(Framing::MaxBody, 'A')), false},
        {"one over", framed(QByteArray(Framing::MaxBody + 1, 'A')), true},
        {"stuffed at the limit", framed(QByteArray(Framing::MaxBody, char(Framing::DLE))), false},
        {"64 KiB of DLE payload", Framing::encode(QByteArray(0x8000, char(Framing::DLE))), true},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        const auto events = reader.feed(c.frame + readId);
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0].kind, c.dropped ? Kind::TooLong : Kind::Frame) << c.name;
        if (!c.dropped) {
            EXPECT_EQ(events[0].body, bodyOf(c.frame)) << c.name;
        }
        EXPECT_EQ(events[1], (FrameReader::Event{Kind::Frame, bodyOf(readId)})) << c.name;
        EXPECT_FALSE(reader.inFrame()) << c.name;
    }
}

// Hostile streams: each is fed in 4 KiB pieces, 1 MiB in all, then a good frame follows.
TEST(FramingReaderTest, FloodsStayBoundedAndTheReaderRecovers) {
    const QByteArray start = bytes("10 02");
    const struct {
        const char* name;
        QByteArray prefix;
        char filler;
        std::vector<Kind> kinds;
    } cases[] = {
        {"DLE outside a frame", {}, char(Framing::DLE), {}},
        {"DLE inside a frame", start, char(Framing::DLE), {Kind::TooLong}},
        {"frame without end", start, 'A', {Kind::TooLong}},
        {"noise outside a frame", {}, 'A', {}},
    };
    // Each case feeds 256 pieces of 4096 filler bytes, checking after every feed that the buffer
    // stays within MaxBody. A flood inside a frame gives one TooLong and leaves the reader in a
    // frame; a flood outside gives nothing.
    const QByteArray piece(4096, 'x');
    for (const auto& c : cases) {
        FrameReader reader;
        std::vector<Kind> kinds;
        auto collect = [&](const QByteArray& bytes) {
            for (const auto& event : reader.feed(bytes))
                kinds.push_back(event.kind);
            EXPECT_LE(reader.buffered(), Framing::MaxBody) << c.name;
        };
        collect(c.prefix);
        for (int i = 0; i < 256; ++i)
            collect(QByteArray(piece.size(), c.filler));
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(reader.inFrame(), !c.prefix.isEmpty()) << c.name;
        const auto after = reader.feed(readId);
        // Only the last event is checked, so whatever the flood's tail and the new start marker
        // produce before the frame is not held against the reader.
        ASSERT_FALSE(after.empty()) << c.name;
        EXPECT_EQ(after.back(), (FrameReader::Event{Kind::Frame, bodyOf(readId)})) << c.name;
    }
}

TEST(FramingReaderTest, RandomBytesNeverOverflowAndLeaveTheReaderUsable) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    FrameReader reader;
    for (int round = 0; round < 256; ++round) {
        QByteArray chunk(4096, '\0');
        for (char& byte : chunk) {
            // Plenty of control bytes, so markers and stuffing appear often.
            const quint32 pick = random.bounded(8u);
            // Three of eight picks give DLE, one gives STX, one ETX and three any byte.
            byte = pick < 3    ? char(Framing::DLE)
                   : pick == 3 ? char(Framing::STX)
                   : pick == 4 ? char(Framing::ETX)
                               : char(random.bounded(256u));
        }
        for (const auto& event : reader.feed(chunk))
            EXPECT_LE(event.body.size(), Framing::MaxBody);
        ASSERT_LE(reader.buffered(), Framing::MaxBody);
    }
    // The random stream may end mid-frame, so reset is needed before the final frame can be
    // expected on its own.
    reader.reset();
    EXPECT_EQ(reader.feed(readId), frames({"01 00 60 E9 00"}));
}

TEST(FramingReaderTest, ResetDropsThePartialFrame) {
    FrameReader reader;
    EXPECT_TRUE(reader.feed(bytes("10 02 01 00")).empty());
    EXPECT_TRUE(reader.inFrame());
    reader.reset();
    EXPECT_FALSE(reader.inFrame());
    EXPECT_EQ(reader.buffered(), 0);
    // After reset, the rest of the old frame is noise outside any frame: even its 10 03 gives no
    // event.
    EXPECT_TRUE(reader.feed(bytes("60 E9 00 10 03")).empty());
    EXPECT_EQ(reader.feed(readId), frames({"01 00 60 E9 00"}));
}

// ---- operation-code names ----

TEST(FramingOperationNamesTest, EveryListedCodeHasItsNameAndTheRestAreUnknown) {
    const std::pair<int, const char*> listed[] = {
        {0, "ReadVersion"},
        {1, "ReadADC"},
        {2, "WriteRegister"},
        {3, "ReadRegister"},
        {4, "SetBandwidth"},
        {5, "SetGain"},
        {6, "ReadEmission"},
        {7, "SetADCInput"},
        {8, "Write3Registers"},
        {9, "ReadFilMonitor"},
        {16, "SetEmission"},
        {17, "ReadFilament"},
        {23, "FilamentTest"},
        {25, "ReadInterlock"},
        {33, "SetHT"},
        {34, "SetDegas"},
        {36, "Read3Registers"},
        {37, "SetTGD"},
        {64, "SetDac"},
        {65, "SetRFFreq"},
        {66, "SetRFGain"},
        {67, "SetAllDacs"},
        {68, "SetMass"},
        {69, "SetMassFactors"},
        {70, "SetDCFactors"},
        {71, "SetAVG"},
        {72, "SetMassRead"},
        {73, "SetMassReadNoAVG"},
        {74, "ReadADS1210NoAVG"},
        {75, "ReadSetDacs"},
        {80, "Set12BitDAC"},
        {81, "RF_Settling"},
        {84, "SetRFTemp"},
        {96, "ReadID"},
        {97, "ReadTemp"},
        {98, "SetStreams"},
        {99, "SetPumps"},
        {100, "SetVacuumPump"},
        {102, "SetOutput"},
        {103, "SetStreamsPumps"},
        {104, "ReadStreamsPumps"},
        {112, "ReadRFID"},
        {113, "ReadRFTemp"},
        {114, "ReadRFSoftVer"},
        {119, "Ping"},
        {128, "RunAnalogueScan"},
        {160, "ReadDate"},
        {161, "SetDate"},
        {162, "ReadTime"},
        {163, "SetTime"},
        {164, "SetSerialBusSpeed"},
        {176, "ReadMem"},
        {177, "WriteMem"},
        {178, "ReadMemBlock"},
        {179, "WriteMemBlock"},
        {193, "GetADCInput"},
        {255, "Reset"},
    };
    QHash<int, QString> expected;
    for (const auto& [code, name] : listed)
        expected.insert(code, QString::fromLatin1(name));
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(HeadOp::name(code), expected.value(code, QStringLiteral("???"))) << code;
}

} // namespace
