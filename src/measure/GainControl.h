#pragma once

#include "commands/TurboGainDecimation.h"
#include "measure/AdcRegisters.h"
#include "measure/Autorange.h"
#include "measure/GainAlignment.h"
#include "measure/MeasureContext.h"

#include <QString>
#include <functional>
#include <vector>

class TTarnCommand;

// The amplifier gain, bandwidth and ADC data rate of one instrument, its gain alignment table,
// autorange and the ADC register mirror, with the rules and completions of the commands that
// change them.
class TGainControl {
public:
    // SET AMP_BANDWIDTH never reaches the head; SET TGD does not when nothing would change.
    RuleResult preExecute(TTarnCommand& command, MeasureContext& context);
    // False for commands that are not this class's. A refusal is left in the command's ErrorText.
    bool complete(TTarnCommand& command, QString& answer, MeasureContext& context);
    // "G: 1G x8 2000d 1500V": the status notice sent when autorange changed a gain.
    QString gainNoticeText(int semVoltage) const;

    // Called after a reading step took a value; the step's own AutorangeAllowed and SettleRead
    // replace those fields of the reading. True when the step was set back to run again
    // after a gain change inserted in front of it and the readings were reset: the caller must
    // neither finish nor remove the step, and runs the pump once it has let go of it.
    bool autorange(TTarnCommand& step, const AutorangeReading& reading, int semVoltage,
                   MeasureContext& context);
    AutorangeSetting autorangeSetting(int semVoltage) const;

    // The connection sequence: unknown while connecting; a handshake then starts from 2 Hz and
    // "SET TGD 1 3 2000", and clearing the record again makes sure that SET TGD is sent.
    void connectionStarted();
    void handshakeLinkUp();
    void handshakeQueued();

    // Runs "SET REGISTER 10 ..", "SET REGISTER 14 .." and a settle read right after `after`.
    void restoreCalibrationRegisters(const TTarnCommand& after, MeasureContext& context);

    // The window's "Activate autorange" / "Deactivate autorange".
    void setAutorangeActive(bool active);
    void registerReadFailed(const TTarnCommand& command, const QString& failedText);

    // The register and data-rate pages of the service panel.
    void readRegisters(MeasureContext& context);
    // The value is typed in hexadecimal; raises TarnError when it is not a byte.
    void writeRegister(int reg, const QString& hexValue, MeasureContext& context);
    void autoCalibrate(MeasureContext& context);
    void setDataRate(MeasureContext& context);
    void queueAmplifierGain(int gainIndex, MeasureContext& context);

    GainAlignedValue align(const GainSetting& setting, double raw) const {
        return alignment.alignValue(setting, raw);
    }
    int dspGain() const { return tgd.Gain; }
    QString gainName() const;

    int gainIndex = 0;
    int bandwidth = -1; // Hz; -1 unknown
    TTurboGainDecimation tgd;
    TGainAlignment alignment;
    QString alignmentMemo;
    TAutoRange autoRange;
    TAdcRegisters registers;
    DataRatePanel dataRate;
    int calibrationRegister10 = 180;
    int calibrationRegister14 = 150;

    // What the rest of the instrument does when these change: the readings drop the floor in
    // use (and settle again after a gain change), the window refreshes its fields.
    std::function<void()> gainChanged = [] {};
    std::function<void()> bandwidthChanged = [] {};
    std::function<void()> tgdChanged = [] {};
    std::function<int()> semVoltage = [] { return 0; };
    std::function<void()> resetReadings = [] {};

private:
    RuleResult setTgdRule(TTarnCommand& command, MeasureContext& context);
    void completeAmpGain(TTarnCommand& command, MeasureContext& context);
    void completeTgd(TTarnCommand& command, MeasureContext& context);
    void completeGainAlignment(const TTarnCommand& command);
    void completeGainDspAlignment(TTarnCommand& command);
    QString completeRegisterRead(TTarnCommand& command, int registers);
    void applyAutorange(TTarnCommand& step, const AutorangeDecision& decision,
                        MeasureContext& context);
    void markAutorangeCommand(const TTarnCommand& command);
    bool takeAutorangeMark(const TTarnCommand& command);
    void sendGainNoticeIfAutorange(const TTarnCommand& command, MeasureContext& context);

    std::vector<quint64> autorangeCommands; // ids of the gain changes autorange inserted
};
