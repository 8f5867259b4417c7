#pragma once

#include <QString>
#include <QtGlobal>
#include <array>

// The server's copy of the head ADC's sixteen registers, as READ REGISTER and READ 3REGISTERS
// last found them, with what the register grid shows of each.
class TAdcRegisters {
public:
    static constexpr int count = 16;

    static QString name(int reg); // "5: Com Byte 2 (AAA GGG 00)"; empty outside 0..15
    // The panel's "Read" skips the unused registers 3, 11 and 15.
    static bool isReadable(int reg);
    // Two hexadecimal digits, three spaces and the binary digits, split where the register's
    // fields end: "24   001  001  00" for register 5.
    static QString valueText(int reg, quint8 value);

    quint8 value(int reg) const;
    // Registers outside 0..15 are not kept.
    void store(int reg, quint8 value);
    void markFailed(int reg, const QString& failedText);

    QString shownText(int reg) const;    // the grid's first column
    QString previousText(int reg) const; // the grid's second column
    bool previousDiffers(int reg) const; // light red rather than light green
    // "Calc TDG": the turbo, gain and decimation the command registers hold.
    QString tgdText() const;

private:
    static bool inRange(int reg) { return reg >= 0 && reg < count; }

    std::array<quint8, count> values{};
    std::array<QString, count> shown;
    std::array<QString, count> previous;
};

// The "Data rate" page: turbo and gain boxes (items 1, 2, 4, 8, 16) and a decimation 19..8000.
struct DataRatePanel {
    int turboIndex = 4;
    int gainIndex = 0;
    int decimation = 1000;

    // Changing the turbo box moves the gain box so that the two indexes add up to 4.
    void setTurboIndex(int index);
    void setGainIndex(int index);
    void setDecimation(int value);
    QString sampleRateText() const; // "%0.2fHz"
    QString commandText() const;    // "SET TGD t g d"
};
