#include "commands/HeadOperations.h"

#include <QHash>

namespace {

// The table is a function-local static, so it is built on the first call and every later call
// returns that same object.
const QHash<int, QString>& names() {
    static const QHash<int, QString> table{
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
    return table;
}

} // namespace

namespace HeadOp {

QString name(int code) {
    return names().value(code, QStringLiteral("???"));
}

bool hasName(int code) {
    return names().contains(code);
}

} // namespace HeadOp
