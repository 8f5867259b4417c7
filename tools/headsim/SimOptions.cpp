/*
 * Turns the command line into SimOptions or an error text. parse sets up QCommandLineParser with
 * the options below, handles help and version, and checks the bind address. Then readPorts and
 * readHead fill in and check the rest, stopping at the first bad value; a nullopt return always
 * comes with error set.
 */
#include "SimOptions.h"

#include <QCommandLineParser>

namespace {

// toUInt rejects signs and other text, and the bound keeps the value within quint16: "65536" and
// "-1" both give nullopt. 0 passes and lets the listener take any port.
std::optional<quint16> portValue(const QString& text) {
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535) return std::nullopt;
    return quint16(value);
}

std::optional<double> numberValue(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// An option with a fourth value has that value as its default, so parser.value returns it when the
// option is absent; the others return an empty text.
QList<QCommandLineOption> optionList() {
    return {
        {"protocol", "Protocol level in the version text (default 8).", "N", "8"},
        {"id", "Head ID as twelve hexadecimal digits (default 0123456789AB).", "HEX12"},
        {"temp", "Head temperature in degrees C (default 40).", "C"},
        {"rf-temp", "RF board temperature in degrees C (default 45).", "C"},
        {"tcp", "Serve binary frames on this TCP port instead of a pty (0: any).", "PORT"},
        {"hal", "Act as a hal> adapter: binary relay port and CR-ended text port."},
        {"relay-port", "Binary relay port of the hal> adapter (default 5001).", "PORT", "5001"},
        {"text-port", "Text port of the hal> adapter (default 5000).", "PORT", "5000"},
        {"bind", "Address to listen on (default 127.0.0.1).", "ADDRESS", "127.0.0.1"},
        {"verbose", "Write every request and answer to standard error."},
        {"baud",
         "Keep to the pace of an N-baud 8N1 line: requests are taken once their bytes would "
         "have arrived, answers leave at the line's rate (default: as fast as possible).",
         "N"},
        {"spectrum",
         "Peak table (mass,amperes lines) the electrometer follows "
         "(default: virtualscan.csv beside the program).",
         "FILE"},
        {"flat", "Electrometer readings near mid-scale whatever the DAC codes."},
        {"unformatted", "Start with a blank file memory instead of an empty file system."},
        {"memory",
         "Keep the 32 KiB file memory in this file: read at start when it is there, written "
         "with every change.",
         "FILE"},
        {"rf-per-amu", "RF DAC codes per amu when reading the spectrum (default 60).", "CODES",
         "60"},
    };
}

bool readPorts(const QCommandLineParser& parser, SimOptions& options, QString& error) {
    // Both hal ports are read and checked whatever the front, from their defaults 5001 and 5000
    // when not given.
    const auto relay = portValue(parser.value("relay-port"));
    const auto text = portValue(parser.value("text-port"));
    if (!relay || !text) {
        error = "a port must be a number from 0 to 65535";
        return false;
    }
    options.relayPort = *relay;
    options.textPort = *text;
    if (parser.isSet("tcp")) {
        const auto tcp = portValue(parser.value("tcp"));
        if (!tcp) {
            error = "--tcp needs a port from 0 to 65535";
            return false;
        }
        options.tcpPort = *tcp;
        options.front = SimOptions::Front::Tcp;
    }
    // This is checked after --tcp, so --hal wins when both are given, though a bad --tcp value
    // still fails first.
    if (parser.isSet("hal")) options.front = SimOptions::Front::Hal;
    return true;
}

bool readHead(const QCommandLineParser& parser, SimOptions& options, QString& error) {
    bool ok = false;
    options.protocol = parser.value("protocol").toInt(&ok);
    if (!ok || options.protocol < 0) {
        error = "--protocol needs a whole number";
        return false;
    }
    if (parser.isSet("id")) {
        const QString hex = parser.value("id");
        // fromHex skips anything that is not a hexadecimal digit, so twelve characters can decode
        // to fewer than six bytes. Re-encoding the bytes and comparing them with the text, case
        // ignored, rejects any text that did not decode digit for digit.
        options.id = QByteArray::fromHex(hex.toLatin1());
        if (hex.size() != 12 || options.id.size() != 6 ||
            options.id.toHex().toUpper() != hex.toUpper()) {
            error = "--id needs twelve hexadecimal digits";
            return false;
        }
    }
    // A bad temperature is stored here as nullopt and reported only at the end, after the other
    // head values have passed.
    if (parser.isSet("temp")) options.headTemp = numberValue(parser.value("temp"));
    if (parser.isSet("rf-temp")) options.rfTemp = numberValue(parser.value("rf-temp"));
    options.spectrumFile = parser.value("spectrum");
    options.flat = parser.isSet("flat");
    options.unformatted = parser.isSet("unformatted");
    options.memoryFile = parser.value("memory");
    // The default "60" makes this pass when the option is absent; zero and negative values are
    // refused.
    const auto perAmu = numberValue(parser.value("rf-per-amu"));
    if (!perAmu || *perAmu <= 0) {
        error = "--rf-per-amu needs a number above 0";
        return false;
    }
    options.rfCodesPerAmu = *perAmu;
    // Without --baud, baud stays as SimOptions sets it.
    if (parser.isSet("baud")) {
        bool whole = false;
        options.baud = parser.value("baud").toInt(&whole);
        if (!whole || options.baud < 1 || options.baud > SimOptions::MaxBaud) {
            error =
                QStringLiteral("--baud needs a whole number from 1 to %1").arg(SimOptions::MaxBaud);
            return false;
        }
    }
    if ((parser.isSet("temp") && !options.headTemp) ||
        (parser.isSet("rf-temp") && !options.rfTemp)) {
        error = "a temperature must be a number";
        return false;
    }
    return true;
}

} // namespace

std::optional<SimOptions> SimOptions::parse(const QStringList& arguments, QString& error) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A software head speaking the binary head protocol on a pty, a TCP port or as a hal> "
        "adapter. Standard input takes control lines; type \"help\" for the list.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(optionList());
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return std::nullopt;
    }
    // showHelp and showVersion end the process, so neither returns here.
    if (parser.isSet("help")) parser.showHelp(0);
    if (parser.isSet("version")) parser.showVersion();
    SimOptions options;
    options.verbose = parser.isSet("verbose");
    // Text that is not an IP address, such as a host name, gives a null address and is refused.
    options.bind = QHostAddress(parser.value("bind"));
    if (options.bind.isNull()) {
        error = "--bind needs an IP address";
        return std::nullopt;
    }
    if (!readPorts(parser, options, error) || !readHead(parser, options, error))
        return std::nullopt;
    return options;
}
