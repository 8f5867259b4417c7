/*
 * Simulates the head's request/reply protocol in memory. answer() drops the three header bytes,
 * looks up a member-function pointer with handlerFor() and lets that handler read or change the
 * private state fields. Each handler returns an ACK or NAK frame built by ackReply/nakReply.
 * Readings come from the state: temperatures are encoded from doubles, and the electrometer comes
 * from the RF test path, the installed reading source or noise around mid-scale. File memory
 * changes all go through setMemory, which also mirrors them into the file chosen by keepMemoryIn.
 * Reset only raises a flag, which takeResetRequest hands to the transport once.
 */
#include "headsim/SoftwareHead.h"

#include "commands/HeadOperations.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Codes the head knows that no client command sends, so the shared table leaves them out.
constexpr quint8 SetDateOp = 161;
// One-byte memory access; both handlers take a 16-bit big-endian address and refuse anything at or
// past MemorySize.
constexpr quint8 ReadMemOp = 176;
constexpr quint8 WriteMemOp = 177;

constexpr int RequestHeader = 3; // address, 0x00, operation code
constexpr int DacPayloadSize = 8;
// 2048 plus 2 × 375 gives 2798, so readEmission reports exactly 2.0 units whenever emission is on,
// whatever level was asked for.
constexpr int EmissionOnCounts = 2798; // reads as 2.0 on the emission scale
constexpr int EmissionOffCounts = 2048;
constexpr double FilamentAmpsOn = 1.5;
constexpr quint8 RfPwm = 128;
// With the defaults (RF at 45.0, target 45) the difference is 0, so readRfTemp reports locked from
// the start.
constexpr int RfLockWindow = 2; // degrees from the target within which regulation counts as locked
// 60 × 250 = 15000 ticks, well inside the 24-bit field it is packed into.
constexpr int RfLockTicks = 60 * 250; // a minute, in the 1/250 s ticks of the lock-time field
// Noise offsets fall in −64…+64: noise() % 129 gives 0…128, and subtracting 64 centres the range.
constexpr int NoiseSpan = 64;
// setGain clamps the index into 0…3 with this count.
constexpr int GainRanges = 4;
// 60 % of full scale: well inside the window an RF test accepts after the Faraday inversion.
constexpr quint32 RfTestGoodReading = 10066329;

// Only the low 24 bits are sent and higher bits are dropped; for example 0x123456 becomes the
// bytes 12 34 56.
QByteArray bigEndian24(quint32 value) {
    QByteArray bytes;
    bytes.append(char((value >> 16) & 0xFF));
    bytes.append(char((value >> 8) & 0xFF));
    bytes.append(char(value & 0xFF));
    return bytes;
}

// Reuses the big-endian bytes and swaps the outer two, so 0x123456 becomes 56 34 12.
QByteArray littleEndian24(quint32 value) {
    QByteArray bytes = bigEndian24(value);
    std::swap(bytes[0], bytes[2]);
    return bytes;
}

// Keeps only the last two decimal digits: 24 becomes 0x24, and 124 also becomes 0x24.
quint8 toBcd(int value) {
    return quint8(((value / 10) % 10) << 4 | (value % 10));
}

// Nibbles above 9 are not refused (0x1A gives 20), so the date and time setters rely on
// QDate/QTime validity to NAK bad fields.
int fromBcd(quint8 value) {
    return (value >> 4) * 10 + (value & 0x0F);
}

// Big-endian 16-bit value at at and at + 1; every caller checks the parameter size before calling
// it.
quint16 word(const QByteArray& bytes, int at) {
    return quint16(quint8(bytes[at]) << 8 | quint8(bytes[at + 1]));
}

// Reads the byte unsigned so that values above 127 do not turn negative as indexes or counts.
quint8 byteAt(const QByteArray& bytes, int at) {
    return quint8(bytes[at]);
}

// The RF board's 20-bit temperature code: 4096 counts per degree above an offset of 75 degrees.
quint32 rfCode(double celsius) {
    // 307200 is 75 × 4096, so 45.0 °C gives 184320 + 307200 = 491520; the clamp keeps the code in
    // 20 bits (0…1048575).
    const double code = std::round(celsius * 4096 + 307200);
    return quint32(std::clamp(code, 0.0, 1048575.0));
}

// The filament monitor counts down from full scale as the current rises.
quint32 filamentMonitorCode(double amps) {
    // With 0 A, x is 10 and the code is 16777215 − 8388607.5, which lround makes 8388608. With the
    // 1.5 A used when emission is on, x is about 8.147 and the code about 9943000.
    const double x = 10 - amps * 2.1 / 1.7;
    return quint32(std::lround(SoftwareHead::FullScale - x * SoftwareHead::FullScale / 20));
}

} // namespace

SoftwareHead::SoftwareHead(int protocolLevel)
    : protocol(protocolLevel) {
    // No memory file is attached yet, so this formatted image lives only in fileMemory until
    // keepMemoryIn either writes it out or replaces it with the file's contents.
    formatMemory();
}

QString SoftwareHead::versionText() const {
    // The protocol level follows the colon; level 8 gives "TARN HEAD v2.1:8".
    return QStringLiteral("TARN HEAD v2.1:%1").arg(protocol);
}

// The frame is 0xFF, the echoed opcode, 0x00, 0x06, then the data. nakReply builds the same
// four-byte header with 0x15 and never carries data.
QByteArray SoftwareHead::ackReply(quint8 opcode, const QByteArray& data) {
    QByteArray reply;
    reply.append(char(ExtendedReply)).append(char(opcode)).append('\0').append(char(Ack));
    return reply + data;
}

QByteArray SoftwareHead::nakReply(quint8 opcode) {
    QByteArray reply;
    reply.append(char(ExtendedReply)).append(char(opcode)).append('\0').append(char(Nak));
    return reply;
}

QByteArray SoftwareHead::answer(const QByteArray& request) {
    // The address byte and the 0x00 at index 1 are not checked; only the opcode at index 2 selects
    // the handler.
    if (request.size() < RequestHeader) return {};
    const quint8 opcode = quint8(request[2]);
    const QByteArray params = request.mid(RequestHeader);
    const Handler handler = handlerFor(opcode);
    // An operation with no handler is still acknowledged, with no data, instead of being refused.
    if (!handler) return ackReply(opcode);
    return (this->*handler)(opcode, params);
}

bool SoftwareHead::takeResetRequest() {
    // Returns the flag and clears it in one step, so each answered Reset is reported exactly once.
    return std::exchange(resetRequested, false);
}

// Maps the shared HeadOp codes plus the three local ones to handlers; any other code gives
// nullptr, which answer() treats as a bare ACK.
SoftwareHead::Handler SoftwareHead::handlerFor(quint8 opcode) const {
    switch (opcode) {
    case HeadOp::ReadVersion:
        return &SoftwareHead::readVersion;
    case HeadOp::ReadID:
        return &SoftwareHead::readId;
    case HeadOp::ReadTemp:
        return &SoftwareHead::readTemp;
    case HeadOp::ReadRFTemp:
        return &SoftwareHead::readRfTemp;
    case HeadOp::SetRFTemp:
        return &SoftwareHead::setRfTemp;
    case HeadOp::ReadRFID:
        return &SoftwareHead::readRfId;
    case HeadOp::ReadRFSoftVer:
        return &SoftwareHead::readRfSoftVer;
    case HeadOp::SetEmission:
        return &SoftwareHead::setEmission;
    case HeadOp::ReadEmission:
        return &SoftwareHead::readEmission;
    case HeadOp::ReadFilament:
        return &SoftwareHead::readFilament;
    case HeadOp::ReadFilMonitor:
        return &SoftwareHead::readFilMonitor;
    case HeadOp::FilamentTest:
        return &SoftwareHead::filamentTest;
    case HeadOp::ReadInterlock:
        return &SoftwareHead::readInterlock;
    case HeadOp::SetHT:
        return &SoftwareHead::setHt;
    case HeadOp::SetDegas:
        return &SoftwareHead::setDegas;
    case HeadOp::ReadDegas:
        return &SoftwareHead::readDegas;
    case HeadOp::WriteRegister:
        return &SoftwareHead::writeRegister;
    case HeadOp::ReadRegister:
        return &SoftwareHead::readRegister;
    case HeadOp::Write3Registers:
        return &SoftwareHead::write3Registers;
    case HeadOp::Read3Registers:
        return &SoftwareHead::read3Registers;
    case HeadOp::ReadADC:
        return &SoftwareHead::readAdc;
    case HeadOp::ReadSetDacs:
        return &SoftwareHead::readSetDacs;
    case HeadOp::SetAllDacs:
        return &SoftwareHead::setAllDacs;
    case HeadOp::SetDac:
        return &SoftwareHead::setDac;
    case HeadOp::SetGain:
        return &SoftwareHead::setGain;
    case HeadOp::Set12BitDAC:
        return &SoftwareHead::set12BitDac;
    case HeadOp::SetADCInput:
        return &SoftwareHead::setAdcInput;
    case HeadOp::GetADCInput:
        return &SoftwareHead::getAdcInput;
    case HeadOp::SetStreams:
        return &SoftwareHead::setStreams;
    case HeadOp::SetPumps:
        return &SoftwareHead::setPumps;
    case HeadOp::SetStreamsPumps:
        return &SoftwareHead::setStreamsPumps;
    case HeadOp::ReadStreamsPumps:
        return &SoftwareHead::readStreamsPumps;
    case HeadOp::ReadDate:
        return &SoftwareHead::readDate;
    case HeadOp::ReadTime:
        return &SoftwareHead::readTime;
    case SetDateOp:
        return &SoftwareHead::setDate;
    case HeadOp::SetTime:
        return &SoftwareHead::setTime;
    case ReadMemOp:
        return &SoftwareHead::readMem;
    case WriteMemOp:
        return &SoftwareHead::writeMem;
    case HeadOp::ReadMemBlock:
        return &SoftwareHead::readMemBlock;
    case HeadOp::WriteMemBlock:
        return &SoftwareHead::writeMemBlock;
    case HeadOp::Reset:
        return &SoftwareHead::reset;
    default:
        return nullptr;
    }
}

// ---- identity ----

QByteArray SoftwareHead::readVersion(quint8 opcode, const QByteArray&) {
    // The version text is sent as Latin-1 bytes with no terminator.
    return ackReply(opcode, versionText().toLatin1());
}

QByteArray SoftwareHead::readId(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, id);
}

QByteArray SoftwareHead::readRfId(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, rfId);
}

QByteArray SoftwareHead::readRfSoftVer(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, QByteArrayLiteral("21"));
}

// ---- temperatures ----

// Sixteenths of a degree, low byte first, the sign in the top bit of the second byte.
QByteArray SoftwareHead::readTemp(quint8 opcode, const QByteArray&) {
    // The magnitude is clamped to 15 bits so that it never reaches the sign bit. The default 40.0
    // °C gives 640 = 0x0280, sent as 80 02, and −12.5 °C gives 200 with the second byte 0x80.
    const int counts = std::min(int(std::lround(std::abs(headTemp) * 16)), 0x7FFF);
    QByteArray data;
    data.append(char(counts & 0xFF));
    data.append(char(((counts >> 8) & 0x7F) | (headTemp < 0 ? 0x80 : 0)));
    return ackReply(opcode, data);
}

// 17 bytes: 2 unused, pwm, the temperature code (3 bytes, low first), the target code likewise,
// the lock flag, the lock time (3 bytes, low first) and a derivative (4 bytes, here 0).
QByteArray SoftwareHead::readRfTemp(quint8 opcode, const QByteArray&) {
    // The fractional RF temperature is compared with the whole-degree target, so 47.0 against 45
    // still counts as locked and 47.1 does not.
    const bool locked = std::abs(rfTemp - rfTarget) <= RfLockWindow;
    // Sizes add up to 2 + 1 + 3 + 3 + 1 + 3 + 4 = 17 bytes.
    QByteArray data(2, '\0');
    data.append(char(RfPwm));
    data.append(littleEndian24(rfCode(rfTemp)));
    data.append(littleEndian24(rfCode(rfTarget)));
    data.append(char(locked ? 1 : 0));
    data.append(littleEndian24(locked ? RfLockTicks : 0));
    data.append(QByteArray(4, '\0'));
    return ackReply(opcode, data);
}

QByteArray SoftwareHead::setRfTemp(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    // The target is a whole number of degrees, 0…255, from a single byte; extra bytes are ignored.
    rfTarget = byteAt(params, 0);
    return ackReply(opcode);
}

// ---- source: emission, filament, HT, degas ----

QByteArray SoftwareHead::setEmission(quint8 opcode, const QByteArray& params) {
    if (params.size() < 2) return nakReply(opcode);
    // A filament byte of 0 switches emission off but keeps the previously chosen filament number,
    // and a level byte of 0 also leaves emission off.
    const int wantedFilament = byteAt(params, 0);
    emissionLevel = byteAt(params, 1);
    emission = wantedFilament >= 1 && emissionLevel >= 1;
    if (wantedFilament >= 1) filamentNumber = wantedFilament;
    return ackReply(opcode);
}

// Two bytes, low first: 2048 plus 375 counts per unit of emission.
QByteArray SoftwareHead::readEmission(quint8 opcode, const QByteArray&) {
    const int counts = emission ? EmissionOnCounts : EmissionOffCounts;
    QByteArray data;
    data.append(char(counts & 0xFF)).append(char(counts >> 8));
    return ackReply(opcode, data);
}

QByteArray SoftwareHead::readFilament(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, QByteArray(1, char(filamentNumber)));
}

QByteArray SoftwareHead::readFilMonitor(quint8 opcode, const QByteArray&) {
    // With emission off the monitor reads as 0 A, not as the last current.
    return ackReply(opcode, bigEndian24(filamentMonitorCode(emission ? FilamentAmpsOn : 0)));
}

QByteArray SoftwareHead::filamentTest(quint8 opcode, const QByteArray&) {
    // Always reports 1, whatever the state of emission or filament.
    return ackReply(opcode, QByteArray(1, '\1'));
}

QByteArray SoftwareHead::readInterlock(quint8 opcode, const QByteArray&) {
    // The interlock always reads 1.
    return ackReply(opcode, QByteArray(1, '\1'));
}

QByteArray SoftwareHead::setHt(quint8 opcode, const QByteArray& params) {
    // Never NAKs: a missing byte or any value other than 1 switches HT off.
    ht = !params.isEmpty() && byteAt(params, 0) == 1;
    return ackReply(opcode);
}

QByteArray SoftwareHead::setDegas(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    degas = byteAt(params, 0);
    // Any degas value other than 1 switches emission off; value 1 leaves emission as it was.
    if (degas != 1) emission = false;
    return ackReply(opcode);
}

QByteArray SoftwareHead::readDegas(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, QByteArray(1, char(degas)));
}

// ---- registers ----

QByteArray SoftwareHead::writeRegister(quint8 opcode, const QByteArray& params) {
    if (params.size() < 2) return nakReply(opcode);
    // The address is a single byte, so it always indexes inside the 256-entry register array.
    registers[byteAt(params, 0)] = byteAt(params, 1);
    return ackReply(opcode);
}

QByteArray SoftwareHead::readRegister(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    return ackReply(opcode, QByteArray(1, char(registers[byteAt(params, 0)])));
}

// The first register's address, then the three bytes for it and the two after it (wrapping).
QByteArray SoftwareHead::write3Registers(quint8 opcode, const QByteArray& params) {
    if (params.size() < 4) return nakReply(opcode);
    const int first = byteAt(params, 0);
    // The mask wraps addresses, so a first address of 254 writes registers 254, 255 and 0.
    for (int i = 0; i < 3; ++i)
        registers[(first + i) & 0xFF] = byteAt(params, 1 + i);
    return ackReply(opcode);
}

QByteArray SoftwareHead::read3Registers(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    const int first = byteAt(params, 0);
    QByteArray data;
    for (int i = 0; i < 3; ++i)
        data.append(char(registers[(first + i) & 0xFF]));
    return ackReply(opcode, data);
}

// ---- electrometer and DACs ----

QByteArray SoftwareHead::readAdc(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, bigEndian24(electrometer()));
}

// The reading is taken with the codes in force; the new ones apply after it.
QByteArray SoftwareHead::readSetDacs(quint8 opcode, const QByteArray& params) {
    // The length is checked before sampling, so a short request neither takes a reading nor
    // changes any code.
    if (params.size() < DacPayloadSize) return nakReply(opcode);
    // The value is sampled before applyDacPayload, so the reply belongs to the previous codes.
    const quint32 value = electrometer();
    applyDacPayload(params);
    return ackReply(opcode, bigEndian24(value));
}

QByteArray SoftwareHead::setAllDacs(quint8 opcode, const QByteArray& params) {
    if (!applyDacPayload(params)) return nakReply(opcode);
    return ackReply(opcode);
}

// Channel 0 DAC1, 1 DAC2, 2 DAC3, 3 RF; then the code, high byte first.
QByteArray SoftwareHead::setDac(quint8 opcode, const QByteArray& params) {
    if (params.size() < 3) return nakReply(opcode);
    // The table order matches the channel numbers 0–3; the check below keeps the index inside it.
    quint16* channels[] = {&dacCodes.dac1, &dacCodes.dac2, &dacCodes.dac3, &dacCodes.rf};
    const int channel = byteAt(params, 0);
    if (channel >= 4) return nakReply(opcode);
    *channels[channel] = word(params, 1);
    return ackReply(opcode);
}

bool SoftwareHead::applyDacPayload(const QByteArray& params) {
    if (params.size() < DacPayloadSize) return false;
    // Four big-endian words in the order DAC1, DAC2, DAC3, RF; any bytes after the eighth are
    // ignored.
    dacCodes = {word(params, 0), word(params, 2), word(params, 4), word(params, 6)};
    return true;
}

// The range byte counts from 1 (100G) to 4 (100M).
QByteArray SoftwareHead::setGain(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    // The range byte 2 gives index 1 (the default). A byte of 0 clamps to 0 and anything above 4
    // clamps to 3, so this never NAKs a value.
    gain = std::clamp(int(byteAt(params, 0)) - 1, 0, GainRanges - 1);
    return ackReply(opcode);
}

// Board, channel, then the 12-bit code high byte first. Only the SEM supply matters here; a
// request too short to name a code changes nothing, as on the head's boards.
QByteArray SoftwareHead::set12BitDac(quint8 opcode, const QByteArray& params) {
    // Other boards and channels are acknowledged but change nothing; the mask keeps only the low
    // 12 bits of the code.
    if (params.size() >= 4 && byteAt(params, 0) == SemBoard && byteAt(params, 1) == SemChannel)
        sem = word(params, 2) & 0x0FFF;
    return ackReply(opcode);
}

quint32 SoftwareHead::electrometer() {
    // Selecting the RF test input bypasses the reading source entirely.
    if (adcChannel == RfTestInput) return rfTestReading();
    // The source's result is capped at FullScale so the reply always fits in the 24 bits
    // bigEndian24 sends.
    if (readingSource) return std::min(readingSource(dacCodes, adcChannel), FullScale);
    return midScaleWithNoise();
}

quint32 SoftwareHead::midScaleWithNoise() {
    // Gives 8388608 ± 64.
    const int offset = int(noise() % (2 * NoiseSpan + 1)) - NoiseSpan;
    return quint32(int(MidScale) + offset);
}

quint32 SoftwareHead::rfTestReading() {
    // A failing RF generator reads exactly 0, with no noise.
    if (!rfTestPasses) return 0;
    const int offset = int(noise() % (2 * NoiseSpan + 1)) - NoiseSpan;
    return quint32(int(RfTestGoodReading) + offset);
}

QByteArray SoftwareHead::setAdcInput(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    // Any input number 0–255 is accepted; only RfTestInput changes how electrometer() reads.
    adcChannel = byteAt(params, 0);
    return ackReply(opcode);
}

QByteArray SoftwareHead::getAdcInput(quint8 opcode, const QByteArray&) {
    return ackReply(opcode, QByteArray(1, char(adcChannel)));
}

// ---- streams and pumps: four bits each ----

QByteArray SoftwareHead::setStreams(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    // Only the low nibble is kept, so readStreamsPumps can pack streams into the high nibble
    // without overflow.
    streams = byteAt(params, 0) & 0x0F;
    return ackReply(opcode);
}

QByteArray SoftwareHead::setPumps(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    pumps = byteAt(params, 0) & 0x0F;
    return ackReply(opcode);
}

QByteArray SoftwareHead::setStreamsPumps(quint8 opcode, const QByteArray& params) {
    if (params.isEmpty()) return nakReply(opcode);
    // One byte carries both: the high nibble is streams and the low nibble is pumps. A missing
    // second byte resets the extra value to 0.
    streams = byteAt(params, 0) >> 4;
    pumps = byteAt(params, 0) & 0x0F;
    streamsPumpsExtra = params.size() > 1 ? byteAt(params, 1) : 0;
    return ackReply(opcode);
}

QByteArray SoftwareHead::readStreamsPumps(quint8 opcode, const QByteArray&) {
    QByteArray data;
    // Repacks with the same layout setStreamsPumps reads, so a set/read pair returns the same
    // first byte.
    data.append(char(streams << 4 | pumps)).append(char(streamsPumpsExtra));
    return ackReply(opcode, data);
}

// ---- clock ----

QDateTime SoftwareHead::headNow() const {
    // The offset is kept apart from the clock function, so a clock installed by setClock still
    // carries an earlier SetTime/SetDate.
    return clock().addSecs(clockOffsetSeconds);
}

void SoftwareHead::moveClock(const QDateTime& wanted) {
    // Storing the offset from the current clock keeps the head's time running on from the wanted
    // value. Invalid times leave the offset as it was.
    if (wanted.isValid()) clockOffsetSeconds = clock().secsTo(wanted);
}

QByteArray SoftwareHead::readDate(quint8 opcode, const QByteArray&) {
    const QDate date = headNow().date();
    QByteArray data;
    // For example 2031-07-09 is sent as 0x31 0x07 0x09.
    data.append(char(toBcd(date.year() - 2000)));
    data.append(char(toBcd(date.month()))).append(char(toBcd(date.day())));
    return ackReply(opcode, data);
}

QByteArray SoftwareHead::readTime(quint8 opcode, const QByteArray&) {
    const QTime time = headNow().time();
    QByteArray data;
    data.append(char(toBcd(time.hour())));
    data.append(char(toBcd(time.minute()))).append(char(toBcd(time.second())));
    return ackReply(opcode, data);
}

// BCD year since 2000, month, day.
QByteArray SoftwareHead::setDate(quint8 opcode, const QByteArray& params) {
    if (params.size() < 3) return nakReply(opcode);
    // A month such as 0x13 makes the date invalid, and the request is NAKed below without touching
    // the clock.
    const QDate date(2000 + fromBcd(byteAt(params, 0)), fromBcd(byteAt(params, 1)),
                     fromBcd(byteAt(params, 2)));
    if (!date.isValid()) return nakReply(opcode);
    // Only the date changes; the head's current time of day is kept.
    moveClock(QDateTime(date, headNow().time()));
    return ackReply(opcode);
}

// BCD hours, minutes, seconds, year since 2000, month, day, then the weekday (not needed).
QByteArray SoftwareHead::setTime(quint8 opcode, const QByteArray& params) {
    // Six bytes are enough because the weekday is never read.
    if (params.size() < 6) return nakReply(opcode);
    const QTime time(fromBcd(byteAt(params, 0)), fromBcd(byteAt(params, 1)),
                     fromBcd(byteAt(params, 2)));
    const QDate date(2000 + fromBcd(byteAt(params, 3)), fromBcd(byteAt(params, 4)),
                     fromBcd(byteAt(params, 5)));
    if (!time.isValid() || !date.isValid()) return nakReply(opcode);
    moveClock(QDateTime(date, time));
    return ackReply(opcode);
}

// ---- file memory ----

QByteArray SoftwareHead::readMem(quint8 opcode, const QByteArray& params) {
    if (params.size() < 2) return nakReply(opcode);
    const int address = word(params, 0);
    if (address >= MemorySize) return nakReply(opcode);
    // The address check above guarantees exactly one byte here.
    return ackReply(opcode, fileMemory.mid(address, 1));
}

QByteArray SoftwareHead::writeMem(quint8 opcode, const QByteArray& params) {
    if (params.size() < 3) return nakReply(opcode);
    const int address = word(params, 0);
    if (address >= MemorySize) return nakReply(opcode);
    // The value is the third byte; setMemory also writes it through to the memory file.
    setMemory(address, params.mid(2, 1));
    return ackReply(opcode);
}

QByteArray SoftwareHead::readMemBlock(quint8 opcode, const QByteArray& params) {
    if (params.size() < 3) return nakReply(opcode);
    const int address = word(params, 0);
    const int count = byteAt(params, 2);
    // The count is 1…255 and must end inside the memory: address 0x7FF0 with 16 bytes ends exactly
    // at 32768 and is accepted, while 17 bytes is NAKed.
    if (count == 0 || address + count > MemorySize) return nakReply(opcode);
    return ackReply(opcode, fileMemory.mid(address, count));
}

QByteArray SoftwareHead::writeMemBlock(quint8 opcode, const QByteArray& params) {
    if (params.size() < 3) return nakReply(opcode);
    const int address = word(params, 0);
    const int count = byteAt(params, 2);
    // Besides the range, the request must actually carry count bytes after the three-byte header.
    if (count == 0 || params.size() < 3 + count || address + count > MemorySize)
        return nakReply(opcode);
    setMemory(address, params.mid(3, count));
    return ackReply(opcode);
}

void SoftwareHead::setMemory(int address, const QByteArray& bytes) {
    // Out-of-range writes from public callers are dropped silently instead of resizing fileMemory.
    if (address < 0 || address + bytes.size() > MemorySize) return;
    fileMemory.replace(address, bytes.size(), bytes);
    // Only the changed range is written, at the same offset, and flushed each time, so the file
    // matches the memory after every write.
    if (!memoryFile) return;
    memoryFile->seek(address);
    memoryFile->write(bytes);
    memoryFile->flush();
}

void SoftwareHead::blankMemory() {
    // Goes through setMemory so an attached file is blanked as well.
    setMemory(0, QByteArray(MemorySize, '\0'));
}

// Laid out here by hand rather than by the server's own model, so that the server's reading of
// a formatted head is checked against an independent writer.
void SoftwareHead::formatMemory() {
    // 208 sectors × 128 bytes is 26624 (0x6800) bytes, ending below the FAT at 0x7000.
    constexpr int sectorSize = 128;
    constexpr int dataSectors = 208;
    constexpr int fatAddress = 0x7000;
    QByteArray memory(MemorySize, '\0');
    for (int sector = 0; sector < dataSectors; ++sector) {
        // The first two bytes of each sector hold the next sector's number, big-endian: sector 0
        // points to 1 and sector 207 to 208.
        memory[sector * sectorSize] = char((sector + 1) >> 8);
        memory[sector * sectorSize + 1] = char((sector + 1) & 0xFF);
    }
    // Next pointer 0, "TFT2", segment 16, sector 128, 208 sectors, first free 0, version 2,
    // no entries, the closing zero.
    const QByteArray fat = QByteArray::fromHex("0000") + "TFT2" +
                           QByteArray::fromHex("108000D0000000020000") + QByteArray(1, '\0');
    // The FAT record is 2 + 4 + 10 + 1 = 17 bytes, placed in the zeroed image.
    memory.replace(fatAddress, fat.size(), fat);
    // The whole image goes through setMemory at once, so an attached file receives it too.
    setMemory(0, memory);
}

bool SoftwareHead::keepMemoryIn(const QString& path, QString& error) {
    // The file is held in a local first, so on failure any previously attached file stays in use.
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadWrite)) {
        error = QStringLiteral("cannot open %1: %2").arg(path, file->errorString());
        return false;
    }
    // Only a file of exactly 32768 bytes is taken as the memory. Any other size, including a new
    // empty file, is truncated and overwritten with the current memory.
    if (file->size() == MemorySize) {
        fileMemory = file->readAll();
    } else if (!file->resize(0) || file->write(fileMemory) != MemorySize || !file->flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file->errorString());
        return false;
    }
    memoryFile = std::move(file);
    return true;
}

// ---- reset ----

// Source and board settings go back to power-on values; identity, registers, memory and the
// clock survive, as they would in the head's non-volatile store.
QByteArray SoftwareHead::reset(quint8 opcode, const QByteArray&) {
    // The filament number, gain, streams and pumps, RF target, temperatures and the RF test
    // setting are also left untouched.
    emission = false;
    emissionLevel = 0;
    ht = false;
    degas = 0;
    adcChannel = 0;
    dacCodes = {};
    sem = 0;
    // Read through takeResetRequest, which returns true once for this Reset.
    resetRequested = true;
    return ackReply(opcode);
}
