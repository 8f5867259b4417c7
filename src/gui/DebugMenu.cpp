/*
 * Builds the service-mode Debug menu from a fixed table of record field names and captions.
 * switches() keeps that table in a static vector built on first use. The constructor turns each
 * pair into a checkable action named "mi" plus the field. Every toggle of any entry emits the
 * single argument-less switched signal, so whoever listens must re-read all entries rather than
 * learn which one changed.
 */
#include "gui/DebugMenu.h"

const std::vector<DebugMenu::Switch>& DebugMenu::switches() {
    // The order here is the order shown in the menu. Each field string must match a field name of
    // the record exactly, since the action's object name is made from it.
    static const std::vector<Switch> all = {
        {"LogRawCommands", "Log raw commands"},
        {"UseReadAndSet", "Use Read-And-Set"},
        {"SameMassSettle", "Same Mass Auto-Settling"},
        {"SevereAutoSettling", "Severe Auto Settling"},
        {"IgnoreBandwidth", "Ignore Sample Rate Commands"},
        {"TableSettling", "Table Auto Settling"},
        {"QuickVirtual", "Quick Virtual"},
        {"RemoveZeroSpikes", "Remove Zero Spikes"},
        {"HighMassCompensation", "High Mass Compensation"},
        {"IgnoreRF", "Ignore RF"},
        {"EmissionAlwaysON", "Emission Always ON"},
        {"DirectRFDAC", "Direct RF DAC"},
        {"IgnoreDC", "Ignore DC"},
        {"SpikeCompensation", "Spike compensation"},
        {"Handshake", "Handshake"},
        {"UseRFTest", "Use RF Test"},
        {"LogReadingsinTable", "Log Readings in Table"},
        {"LogReadingsOnChart", "Log Readings on Chart"},
        {"LogReadingsInBenchmarks", "Log Readings In Benchmarks"},
        {"MaskLowFaraday", "Mask Low Mass Faraday Readings < Noise"},
        {"RepeatRFToUserDac", "Send RF DAC Values to User DAC"},
        {"SendResponses", "Send Responses"},
        {"AppendMass", "Append Mass to SetAllDacs"},
        {"InvertedFaradayReadings", "Inverted Faraday Readings"},
        {"DCAlignment", "DC Alignment, If Sent"},
        {"AutoResetCalRegisters", "Auto Reset Cal Registers"},
        {"NoiseCompensation", "Noise Compensation"},
        {"RememberAllDebugSettings", "Remember All Debug Settings"},
        {"InvertUserChannel1", "Invert User Channel #1"},
        {"InvertUserChannel2", "Invert User Channel #2"},
        {"InvertUserChannel3", "Invert User Channel #3"},
    };
    return all;
}

DebugMenu::DebugMenu(QWidget* parent)
    : QMenu(QStringLiteral("&Debug"), parent) {
    setObjectName(QStringLiteral("mnDebug"));
    for (const Switch& entry : switches()) {
        // Both strings are read as Latin-1 into QString; the caption becomes the visible text and
        // the field only the object name.
        QAction* action = addAction(QString::fromLatin1(entry.caption));
        action->setObjectName(QStringLiteral("mi") + QString::fromLatin1(entry.field));
        action->setCheckable(true);
        // toggled fires on clicks and also on any setChecked that changes the state. Code that
        // fills the checks from the record therefore also emits switched.
        connect(action, &QAction::toggled, this, &DebugMenu::switched);
    }
}
