#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <random>

// A head in software: takes request payloads (address, 0x00, operation code, parameters) and
// gives reply payloads (0xFF, the operation code echoed, 0x00, ACK or NAK, data). It keeps the
// state a real head would report back; the transport and the faults are other classes' work.
//
// File memory: 32 KiB of byte-addressed memory, addresses 16-bit big-endian on the wire.
// ReadMemBlock/WriteMemBlock carry address, byte count and (for writes) the bytes, so a
// sector n, segment s of 16 bytes is at n * 128 + s * 16. ReadMem/WriteMem move one byte.
// Anything reaching past the end of the memory is refused with NAK. A new head's memory holds an
// empty file system as the server formats it; it can be kept in a file across runs.
class SoftwareHead {
public:
    static constexpr quint8 Ack = 0x06;
    static constexpr quint8 Nak = 0x15;
    static constexpr quint8 ExtendedReply = 0xFF;
    static constexpr int MemorySize = 32 * 1024;
    static constexpr quint32 MidScale = 8388608;
    static constexpr quint32 FullScale = 16777215;
    // The ADC input that carries the RF board's efficiency signal instead of the electrometer.
    static constexpr int RfTestInput = 1;
    static constexpr int SemBoard = 2;
    static constexpr int SemChannel = 3;

    // DAC codes as the last SetAllDacs/ReadSetDacs/SetDac left them (DAC1, DAC2, DAC3, RF).
    struct DacCodes {
        quint16 dac1 = 0;
        quint16 dac2 = 0;
        quint16 dac3 = 32768;
        quint16 rf = 0;
    };
    // Gives the 24-bit electrometer value for the DAC codes in force and the ADC input.
    using ReadingSource = std::function<quint32(const DacCodes&, int adcInput)>;

    explicit SoftwareHead(int protocolLevel = 8);

    // The reply payload; empty when the request is too short to carry an operation code.
    QByteArray answer(const QByteArray& request);
    // True once after a Reset was answered: the transport announces the reset a moment later.
    bool takeResetRequest();

    static QByteArray ackReply(quint8 opcode, const QByteArray& data = {});
    static QByteArray nakReply(quint8 opcode);

    void setProtocolLevel(int level) { protocol = level; }
    QString versionText() const;
    void setId(const QByteArray& sixBytes) { id = sixBytes; }
    QByteArray headId() const { return id; }
    void setRfId(const QByteArray& sixBytes) { rfId = sixBytes; }
    void setHeadTemperature(double celsius) { headTemp = celsius; }
    double headTemperature() const { return headTemp; }
    void setRfTemperature(double celsius) { rfTemp = celsius; }
    double rfTemperature() const { return rfTemp; }
    bool emissionOn() const { return emission; }
    int filament() const { return filamentNumber; }
    bool htOn() const { return ht; }
    int adcInput() const { return adcChannel; }
    DacCodes dacs() const { return dacCodes; }
    // Amplifier gain range as SetGain chose it: 0 = 100G ... 3 = 100M.
    int gainIndex() const { return gain; }
    // The SEM supply's 12-bit code; any code but 0 means the SEM is on.
    int semCode() const { return sem; }
    bool semOn() const { return sem != 0; }
    // Whether the RF test input shows a working RF generator (a reading well inside the range)
    // or a dead one (0, which a Faraday reading turns into full scale).
    void setRfTestPassing(bool passing) { rfTestPasses = passing; }
    bool rfTestPassing() const { return rfTestPasses; }
    quint8 reg(int address) const { return registers[address & 0xFF]; }
    QByteArray memory(int address, int count) const { return fileMemory.mid(address, count); }
    void setMemory(int address, const QByteArray& bytes);
    // All zeros: a head whose file system was never formatted.
    void blankMemory();
    // The empty file system of a format: the free chain through the 208 data sectors and an
    // empty "TFT2" FAT at 0x7000.
    void formatMemory();
    // Keeps the memory in this file from now on: a file of the memory's size is read, anything
    // else is replaced by the memory as it is. False with the reason in error when it fails.
    bool keepMemoryIn(const QString& path, QString& error);
    // Gives the electrometer readings (every ADC input but the RF test input); without one they
    // sit near mid-scale. SoftwareHeadSpectrum makes one that follows a peak table.
    void setReadingSource(ReadingSource source) { readingSource = std::move(source); }
    // The head's clock reads this function plus whatever offset SetTime/SetDate set.
    void setClock(std::function<QDateTime()> now) { clock = std::move(now); }

private:
    using Handler = QByteArray (SoftwareHead::*)(quint8 opcode, const QByteArray& params);
    Handler handlerFor(quint8 opcode) const;

    QByteArray readVersion(quint8 opcode, const QByteArray& params);
    QByteArray readId(quint8 opcode, const QByteArray& params);
    QByteArray readTemp(quint8 opcode, const QByteArray& params);
    QByteArray readRfTemp(quint8 opcode, const QByteArray& params);
    QByteArray setRfTemp(quint8 opcode, const QByteArray& params);
    QByteArray readRfId(quint8 opcode, const QByteArray& params);
    QByteArray readRfSoftVer(quint8 opcode, const QByteArray& params);
    QByteArray setEmission(quint8 opcode, const QByteArray& params);
    QByteArray readEmission(quint8 opcode, const QByteArray& params);
    QByteArray readFilament(quint8 opcode, const QByteArray& params);
    QByteArray readFilMonitor(quint8 opcode, const QByteArray& params);
    QByteArray filamentTest(quint8 opcode, const QByteArray& params);
    QByteArray readInterlock(quint8 opcode, const QByteArray& params);
    QByteArray setHt(quint8 opcode, const QByteArray& params);
    QByteArray setDegas(quint8 opcode, const QByteArray& params);
    QByteArray readDegas(quint8 opcode, const QByteArray& params);
    QByteArray writeRegister(quint8 opcode, const QByteArray& params);
    QByteArray readRegister(quint8 opcode, const QByteArray& params);
    QByteArray write3Registers(quint8 opcode, const QByteArray& params);
    QByteArray read3Registers(quint8 opcode, const QByteArray& params);
    QByteArray readAdc(quint8 opcode, const QByteArray& params);
    QByteArray readSetDacs(quint8 opcode, const QByteArray& params);
    QByteArray setAllDacs(quint8 opcode, const QByteArray& params);
    QByteArray setDac(quint8 opcode, const QByteArray& params);
    QByteArray setGain(quint8 opcode, const QByteArray& params);
    QByteArray set12BitDac(quint8 opcode, const QByteArray& params);
    QByteArray setAdcInput(quint8 opcode, const QByteArray& params);
    QByteArray getAdcInput(quint8 opcode, const QByteArray& params);
    QByteArray setStreams(quint8 opcode, const QByteArray& params);
    QByteArray setPumps(quint8 opcode, const QByteArray& params);
    QByteArray setStreamsPumps(quint8 opcode, const QByteArray& params);
    QByteArray readStreamsPumps(quint8 opcode, const QByteArray& params);
    QByteArray readDate(quint8 opcode, const QByteArray& params);
    QByteArray readTime(quint8 opcode, const QByteArray& params);
    QByteArray setDate(quint8 opcode, const QByteArray& params);
    QByteArray setTime(quint8 opcode, const QByteArray& params);
    QByteArray readMem(quint8 opcode, const QByteArray& params);
    QByteArray writeMem(quint8 opcode, const QByteArray& params);
    QByteArray readMemBlock(quint8 opcode, const QByteArray& params);
    QByteArray writeMemBlock(quint8 opcode, const QByteArray& params);
    QByteArray reset(quint8 opcode, const QByteArray& params);

    quint32 electrometer();
    quint32 midScaleWithNoise();
    quint32 rfTestReading();
    QDateTime headNow() const;
    void moveClock(const QDateTime& wanted);
    bool applyDacPayload(const QByteArray& params);

    int protocol;
    QByteArray id = QByteArray::fromHex("0123456789AB");
    QByteArray rfId = QByteArray::fromHex("102030405060");
    double headTemp = 40.0;
    double rfTemp = 45.0;
    int rfTarget = 45;
    bool emission = false;
    int filamentNumber = 1;
    int emissionLevel = 0;
    bool ht = false;
    int degas = 0;
    int adcChannel = 0;
    quint8 streams = 0;
    quint8 pumps = 0;
    quint8 streamsPumpsExtra = 0;
    DacCodes dacCodes;
    int gain = 1;
    int sem = 0;
    bool rfTestPasses = true;
    std::array<quint8, 256> registers{};
    QByteArray fileMemory = QByteArray(MemorySize, '\0');
    std::unique_ptr<QFile> memoryFile;
    qint64 clockOffsetSeconds = 0;
    bool resetRequested = false;
    std::minstd_rand noise{20240611};
    ReadingSource readingSource;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
};
