#pragma once

#include <QString>

// Operation codes of the head, as sent in the third byte of a request.
namespace HeadOp {
constexpr int ReadVersion = 0;
constexpr int ReadADC = 1;
constexpr int WriteRegister = 2;
constexpr int ReadRegister = 3;
constexpr int SetBandwidth = 4;
constexpr int SetGain = 5;
constexpr int ReadEmission = 6;
constexpr int SetADCInput = 7;
constexpr int Write3Registers = 8;
constexpr int ReadFilMonitor = 9;
constexpr int SetEmission = 16;
constexpr int ReadFilament = 17;
constexpr int FilamentTest = 23;
constexpr int ReadInterlock = 25;
constexpr int SetHT = 33;
constexpr int SetDegas = 34;
constexpr int ReadDegas = 35; // the head knows it, the name table does not
constexpr int Read3Registers = 36;
constexpr int SetTGD = 37;
constexpr int SetDac = 64;
constexpr int SetRFFreq = 65;
constexpr int SetRFGain = 66;
constexpr int SetAllDacs = 67;
constexpr int ReadSetDacs = 75;
constexpr int Set12BitDAC = 80;
constexpr int SetRFTemp = 84;
constexpr int ReadID = 96;
constexpr int ReadTemp = 97;
constexpr int SetStreams = 98;
constexpr int SetPumps = 99;
constexpr int SetVacuumPump = 100;
constexpr int SetOutput = 102;
constexpr int SetStreamsPumps = 103;
constexpr int ReadStreamsPumps = 104;
constexpr int ReadRFID = 112;
constexpr int ReadRFTemp = 113;
constexpr int ReadRFSoftVer = 114;
constexpr int Ping = 119;
constexpr int ReadDate = 160;
constexpr int ReadTime = 162;
constexpr int SetTime = 163;
constexpr int SetSerialBusSpeed = 164;
constexpr int ReadMemBlock = 178;
constexpr int WriteMemBlock = 179;
constexpr int GetADCInput = 193;
constexpr int Reset = 255;

// The label of an operation code in logs and displays; "???" for a code without a name.
QString name(int code);
// Whether the code has a name of its own (not "???").
bool hasName(int code);
} // namespace HeadOp
