// Text as a DAC table, as a DAC alignment ("low table===high table") and as a DC alignment,
// then masses through the tables that were read.
#include "FuzzSupport.h"
#include "measure/MassDac.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Compares byte for byte rather than field by field, so a refused parse must leave every byte of
// the coefficients as it found them.
bool sameCoefficients(const DacCoefficients& a, const DacCoefficients& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void parseTable(const QString& text, DacTableRange range) {
    DacCoefficients coefficients;
    const DacCoefficients before = coefficients;
    TDacTable table;
    // A refused table must not touch the coefficients: the parser may write them only once the
    // whole text has been accepted.
    if (!refusedOrDone([&] { table = ParseDacTable(text, range, coefficients); })) {
        FUZZ_EXPECT(sameCoefficients(coefficients, before));
        return;
    }
    FUZZ_EXPECT(table.count() <= TDacTable::MaxRows);
    // Zero, a fraction, values far past any row and a negative mass make the lookups run outside
    // the table as well as inside it.
    for (const double mass : {0.0, 0.5, 1.0, 28.0, 299.0, 1e6, -5.0})
        tableDacs(mass, table);
    // The coefficients are used whether or not the parse filled them in.
    serverDacs(28, coefficients);
}

void loadAlignment(const QString& text) {
    TMassDacEngine engine;
    const bool loaded = engine.loadDacAlignment(text);
    // A failed load must leave an error text behind, and a successful one must leave none.
    FUZZ_EXPECT(loaded == engine.lastAlignmentError().isEmpty());
    // A loaded alignment gives back its text exactly as it was given.
    if (loaded) FUZZ_EXPECT(engine.alignmentText() == text);
    FUZZ_EXPECT(engine.lowTable().count() <= TDacTable::MaxRows);
    FUZZ_EXPECT(engine.highTable().count() <= TDacTable::MaxRows);
    for (const double mass : {0.5, 2.0, 28.0, 150.0, 400.0})
        engine.calcDacs(mass);
    // Server mode is set only after the table lookups, so calcDacs runs once more in that mode.
    engine.setDacMode(DacMode::Server);
    engine.calcDacs(28);
}

void parseDc(const QString& text) {
    DcAlignment alignment;
    parseDcAlignment(text, alignment);
    // The request is fixed, so only the parsed alignment varies between inputs.
    const DacRequest request{1000, 1000, 1.5, 28, 1680, 32768};
    buildDacPayload(request, DacOptions{}, alignment);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fromLatin1 maps each byte to one character, so every input becomes a text of the same
    // length.
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
    parseTable(text, DacTableRange::Low);
    parseTable(text, DacTableRange::High);
    loadAlignment(text);
    parseDc(text);
    return 0;
}
