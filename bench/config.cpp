// Configuration and number-format costs that the server pays at start, at save and per reply.
#include "config/XmlDocument.h"
#include "formats/NumberFormat.h"
#include "formats/TextFormat.h"

#include <benchmark/benchmark.h>

namespace {
// Builds the test input: each instrument becomes a Server node with a name, a port counted up from
// 2601 and 20 floor Items, so 50 instruments give 1,000 MaxNoise values.
QByteArray configurationWith(int instruments) {
    TxmlDocument document;
    TxmlNode* servers = document.getNode(QStringLiteral("settings/servers"), true);
    for (int i = 0; i < instruments; ++i) {
        TxmlNode* server = servers->addChild(QStringLiteral("Server"));
        server->setChildValue(QStringLiteral("Name"), QStringLiteral("Instrument %1").arg(i));
        server->setChildValue(QStringLiteral("IP_Port"), QString::number(2601 + i));
        TxmlNode* floors = server->addChild(QStringLiteral("floors"));
        for (int f = 0; f < 20; ++f)
            floors->addChild(QStringLiteral("Item"))->setChildFloat("MaxNoise", f * 1.5e-12);
    }
    // The root is renamed after the nodes are added, so the saved bytes carry this root name.
    document.root().name = QStringLiteral("TARN_Server_settings");
    return document.saveToBytes();
}

// The bytes are built once, outside the loop, so only parsing is timed; reading count() keeps the
// loaded document in use.
void LoadConfiguration(benchmark::State& state) {
    const QByteArray bytes = configurationWith(int(state.range(0)));
    for (auto _ : state) {
        TxmlDocument document;
        document.loadFromBytes(bytes);
        benchmark::DoNotOptimize(document.root().count());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(LoadConfiguration)->Arg(1)->Arg(50);

void SaveConfiguration(benchmark::State& state) {
    TxmlDocument document;
    // The document is loaded once, so each round times only saving.
    document.loadFromBytes(configurationWith(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(document.saveToBytes());
}
BENCHMARK(SaveConfiguration)->Arg(1)->Arg(50);

void FormatResultValue(benchmark::State& state) {
    double value = 1.2345678901234567e-10;
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatNumber(QStringLiteral("%0.16e"), value));
        // Scaling the value each round gives every format call a different number to write.
        value *= 1.0000001;
    }
}
BENCHMARK(FormatResultValue);
} // namespace

BENCHMARK_MAIN();
