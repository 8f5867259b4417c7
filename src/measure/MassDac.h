#pragma once

#include "measure/AutoCenter.h"
#include "measure/DacTable.h"
#include "measure/MeasureContext.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>

class TTarnCommand;

// How a mass becomes RF and DC codes.
enum class DacMode : quint8 { Table = 0, Server = 1, Instrument = 2, None = 3 };
DacMode dacModeFromWord(const QString& word);

struct DacPair {
    quint16 rf = 0;
    quint16 dc = 0;
    bool operator==(const DacPair&) const = default;
};

// A DAC code from a computed value: nearest integer (halves to even), held to 0..65535.
quint16 dacCode(double value);

// The mass rule of INSTRUMENT and NONE modes.
DacPair instrumentDacs(double mass);
// The mass rule of SERVER mode.
DacPair serverDacs(double mass, const DacCoefficients& c);
// The mass rule of TABLE mode on a table of at least two rows; `calcText` receives the
// interpolation shown as "calc_RF".
DacPair tableDacs(double mass, const TDacTable& table, QString* calcText = nullptr);

// How the DC code of rod pair 1 follows that of rod pair 0.
struct DcAlignment {
    double m0 = 1, o0 = 0, m1 = 1, o1 = 0; // two-line form
    double d = 1, e = 0;                   // direct form
    bool isIdentity() const { return m0 == 1 && d == 1; }
};
// "dc0to1 D E" or "M0 O0 M1 O1". Starts from the identity; a number that cannot be read ends
// the parse with false and leaves the values read before it in force.
bool parseDcAlignment(const QString& text, DcAlignment& alignment);

// What goes into one SetAllDacs / ReadSetDacs payload.
struct DacRequest {
    double b1 = 0;   // DAC1 base code
    double b2 = 0;   // DAC2 base code
    double bias = 0; // volts
    double mass = 0; // amu
    double rf = 0;
    quint16 dac3 = 32768;
};
struct DacOptions {
    bool ignoreRf = false;
    bool ignoreDc = false;
    bool dcAlignment = true;
    bool rfOnly = false;
    bool appendMass = false;
};
struct DacPayload {
    quint16 dac1 = 0, dac2 = 0, dac3 = 0, rf = 0;
    QByteArray bytes;       // DAC1, DAC2, DAC3, RF high byte first, then the mass code if asked
    QString alignmentError; // set when the DC alignment could not be applied and was reset
};
// Applies the debug switches, DC alignment, pole bias and RF-only rule. A DC alignment that
// fails arithmetically is reset to the identity in `alignment`.
DacPayload buildDacPayload(const DacRequest& request, const DacOptions& options,
                           DcAlignment& alignment);

// The RF code, DAC1 code and mass of a payload.
struct DacState {
    int rf = 0;
    int dac1 = 0;
    double mass = -1;
};

// The mass-to-DAC state of one instrument and the rules of the mass commands: SET MASS,
// READ ADC_SET_MASS, SET DACS, READ ADC_SET_DACS, READ DACS, SET DAC, SET DACMODE,
// SET DAC_ALIGNMENT, SET DC_ALIGNMENT, SET ECU_RESOLUTION, SET RF_ONLY, SET RF_GAIN, and the
// autocentre scan with its cache of centres.
class TMassDacEngine {
public:
    static const QString DefaultAlignment;

    // SET MASS, READ ADC_SET_MASS, SET DACS and READ ADC_SET_DACS build their DAC payload here.
    // NotMine for every other command.
    RuleResult preExecute(TTarnCommand& command, MeasureContext& context);
    // True when the command was this class's and `answer` is settled. SET RF_GAIN,
    // READ ADC_SET_MASS and READ ADC_SET_DACS only update the state here and give false: their
    // answers belong to the pipeline and the readings.
    bool complete(TTarnCommand& command, QString& answer, MeasureContext& context);

    DacPair calcDacs(double mass);
    // Both masses above 0 and mapping to the same codes: a SET MASS between them changes nothing.
    bool sameDacCodes(double massA, double massB);
    // Loads "low table===high table"; false with lastAlignmentError() when a table is refused.
    bool loadDacAlignment(const QString& text);
    bool setDcAlignment(const QString& text) { return parseDcAlignment(text, dc); }
    // MassMult MassOffset LowMassMult LowMassOffset LowMassChangeover DCMult DCOffset PoleBias.
    void setEcuResolution(const std::array<double, 8>& p, std::optional<quint16> dac3Value);
    void setDacMode(DacMode value);
    void connectionStarted() { current = -1; }

    double currentMass() const { return current; }
    double massSetTime() const { return setTime; } // days
    double lastMassStep() const { return massStep; }
    qint64 requestedMassX100() const { return massX100; }
    const DacState& appliedDacs() const { return applied; }
    const DacState& pendingDacs() const { return pending; }
    double appliedMass() const { return applied.mass; }
    bool rfGainLow() const { return rfLow; }
    double lowMassChangeover() const { return coefficients.LowMassChangeover; }
    DacMode dacMode() const { return mode; }
    const TDacTable& lowTable() const { return low; }
    const TDacTable& highTable() const { return high; }
    const DcAlignment& dcAlignment() const { return dc; }
    bool rfOnly() const { return rfOnlyOn; }
    quint16 dac3() const { return dac3Value; }
    // The window's DAC1..DAC4 texts; READ DACS answers them joined by spaces.
    QStringList dacTexts() const;
    QString massText() const; // "%0.4f" of the current mass
    QString alignmentText() const { return loadedAlignment; }
    QString lastAlignmentError() const { return alignmentError; }

    // Autocentre, driven by the readings.
    bool cachedCentreUsed() const { return cacheUsed; }
    bool autocenterActive() const { return scan.active; }
    const AutocenterScan& autocenter() const { return scan; }
    const TAutoCenteredMasses& centres() const { return cache; }
    // The first ADC reading of a READ ELECTROMETER ... AUTOCENTER.
    void startAutocenter();
    // A complete averaged reading of a read step that is not a settle read. When the result asks
    // for a probe, "set mass" and one more read step are already queued after `step`; the caller
    // then adds a table row and resets the readings buffer.
    AutocenterScan::Step autocenterStep(double average, TTarnCommand& step,
                                        MeasureContext& context);
    // The READ ELECTROMETER ... AUTOCENTER completed: the value (raw, for the caller to convert
    // to units) and mass of the reply; stores the centre unless it came from the cache.
    struct Centre {
        double value = 0;
        double mass = 0;
    };
    Centre finishAutocenter(double currentAverage, double now);
    static QString autocenterLogHeading();
    QString autocenterLogLine(double now, double ecuTemperature, double ecuTemperatureTime) const;

    DacCoefficients coefficients;
    bool ignoreEcuResolution = false; // the window's "Ignore zorbel's factors"

    // Hooks the instrument connects: the "Latest SET" grid, the persisted alignment text, and
    // the readings' "clear last average and settle once" after an RF range change.
    std::function<void(const QString& name, const QString& value)> latestSet;
    std::function<void(const QString& text)> alignmentStored;
    std::function<void()> resetSettling;

private:
    RuleResult executeSetMass(TTarnCommand& command, MeasureContext& context);
    double massFromCache(TTarnCommand& command, MeasureContext& context);
    bool switchesRfRange(TTarnCommand& command, double mass, DacPair codes,
                         MeasureContext& context);
    RuleResult explicitDacs(TTarnCommand& command, MeasureContext& context);
    void buildPayload(TTarnCommand& command, const DacRequest& request, MeasureContext& context);
    const TDacTable& tableFor(double mass);
    bool completeSetting(TTarnCommand& command, QString& answer, MeasureContext& context);
    void massReached(double mass, MeasureContext& context);
    void noteSet(const QString& name, const QString& value) const;
    bool ecuResolution(const TTarnCommand& command, QString& answer);

    DacMode mode = DacMode::Table;
    TDacTable low;
    TDacTable high;
    DcAlignment dc;
    quint16 dac3Value = 32768;
    bool rfLow = false;
    bool rfOnlyOn = false;
    bool resetSettlingOnNextMass = false;
    double current = -1;
    double setTime = 0;
    double massStep = 0;
    qint64 massX100 = 0;
    DacState pending;
    DacState applied;
    quint16 codes[4] = {0, 0, 0, 0}; // DAC1..DAC4 as last built
    QString loadedAlignment;
    QString alignmentError;
    quint64 rangeSwitchedFor = 0; // the SET MASS whose RF range switch was queued
    quint64 userDacFor = 0;       // the command whose RF copy to the user DAC was queued
    TAutoCenteredMasses cache;
    AutocenterScan scan;
    bool cacheUsed = false;
};
