#pragma once

#include <QString>
#include <QStringList>
#include <array>

class DiagnosticsHost;

// The single commands the instrument window's service panel queues from its controls. Each
// function gives the texts; send() queues them and runs the pump.
namespace ServicePanel {
QString semVoltage(int volts);                        // the SEM buttons 0 .. 2500
QString dac2Percent(int percent);                     // "Set DAC2", 0 .. 100
QString dacs(int dac1, int dac2, int dac3, int dac4); // DACs "Set", 0 .. 65535 each
// "Set 50% DC+-" and "Set 100% DC+-": the DAC1 and DAC2 code of that share of full scale.
int dcShareCode(int percent);
QStringList lens(const QString& focus, const QString& electronEnergy, const QString& sourceVoltage);
QString busSpeed(int speed); // 0, 1, 2
QString rfFrequency(double megahertz);
// Bit 0 is box 1 ... bit 3 box 4.
QString streamsPumps(const std::array<bool, 4>& streams, const std::array<bool, 4>& pumps);
QString readStreamsPumps();

// Queues the texts (as window commands when windowCommand: their answers go to the log), runs
// the pump and notes the operator's action.
void send(DiagnosticsHost& host, const QStringList& texts, bool windowCommand);
} // namespace ServicePanel
