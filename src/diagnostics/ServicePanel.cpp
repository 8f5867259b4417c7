/*
 * Builds the command texts behind the instrument window's service panel controls and queues them
 * on a diagnostics host. Each builder formats its arguments into a command line through
 * formatText. send() appends those lines to the host's command queue and, for window commands,
 * flags them for the log. It then records an operator action and runs the queue.
 */
#include "diagnostics/ServicePanel.h"

#include "commands/TarnCommands.h"
#include "diagnostics/DiagnosticsHost.h"
#include "formats/TextFormat.h"

#include <algorithm>

namespace {
// Packs four check boxes into a bit mask, with box i setting bit i. For example, {true, false,
// true, false} gives 1 + 4 = 5.
int mask(const std::array<bool, 4>& boxes) {
    int bits = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i]) bits |= 1 << i;
    return bits;
}
} // namespace

namespace ServicePanel {
QString semVoltage(int volts) {
    return formatText(QStringLiteral("SET SEM_VOLTAGE %d"), {qint64(volts)});
}

QString dac2Percent(int percent) {
    return formatText(QStringLiteral("SET DAC 2 %d%%"), {qint64(percent)});
}

QString dacs(int dac1, int dac2, int dac3, int dac4) {
    return formatText(QStringLiteral("SET DACS %d %d %d %d"),
                      {qint64(dac1), qint64(dac2), qint64(dac3), qint64(dac4)});
}

// The fields hold 16-bit DAC codes, so the share is taken of 65535 rather than of the ADC's
// 24-bit full scale.
int dcShareCode(int percent) {
    // Adding 50 before the integer division rounds to the nearest code, and the clamp keeps the
    // result within 0 .. 65535. For example, 50 gives (3276750 + 50) / 100 = 32768, and 150 gives
    // 98303, which clamps to 65535.
    return int(std::clamp<qint64>((65535LL * percent + 50) / 100, 0, 65535));
}

QStringList lens(const QString& focus, const QString& electronEnergy,
                 const QString& sourceVoltage) {
    return {QStringLiteral("SET FOCUS ") + focus, QStringLiteral("SET EENERGY ") + electronEnergy,
            QStringLiteral("SET SOURCE_VOLTAGE ") + sourceVoltage};
}

QString busSpeed(int speed) {
    return formatText(QStringLiteral("SET SERIAL_BUS_SPEED %d"), {qint64(speed)});
}

QString rfFrequency(double megahertz) {
    return formatText(QStringLiteral("SET RF_FREQ %0.4f"), {megahertz});
}

QString streamsPumps(const std::array<bool, 4>& streams, const std::array<bool, 4>& pumps) {
    return formatText(QStringLiteral("SET STREAMS_PUMPS %d %d"),
                      {qint64(mask(streams)), qint64(mask(pumps))});
}

QString readStreamsPumps() {
    return QStringLiteral("READ STREAMS_PUMPS");
}

void send(DiagnosticsHost& host, const QStringList& texts, bool windowCommand) {
    TTarnCommands& queue = host.commandQueue();
    for (const QString& text : texts) {
        // addInternal may append more than one command for a text. Every entry from the count
        // taken before the add onward is flagged ShowInLog when windowCommand is set.
        const int before = queue.count();
        queue.addInternal(text);
        for (int i = before; windowCommand && i < queue.count(); ++i)
            queue.commandAt(i)->ShowInLog = true;
    }
    host.noteManualAction();
    host.executeQueue();
}
} // namespace ServicePanel
