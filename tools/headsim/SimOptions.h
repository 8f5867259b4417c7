#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>
#include <optional>

// What the command line of tarn-headsim asks for.
struct SimOptions {
    enum class Front { Pty, Tcp, Hal };

    Front front = Front::Pty;
    int protocol = 8;
    QByteArray id = QByteArray::fromHex("0123456789AB");
    std::optional<double> headTemp;
    std::optional<double> rfTemp;
    QHostAddress bind = QHostAddress::LocalHost;
    quint16 tcpPort = 0;
    quint16 relayPort = 5001;
    quint16 textPort = 5000;
    bool verbose = false;
    // The peak table the electrometer follows; empty: virtualscan.csv beside the program, left
    // out without a word when it is not there.
    QString spectrumFile;
    bool flat = false; // readings near mid-scale whatever the DAC codes
    bool unformatted = false; // the file memory starts blank instead of formatted
    QString memoryFile;       // keeps the file memory across runs; empty: in memory only
    double rfCodesPerAmu = 60;
    static constexpr int MaxBaud = 4'000'000;
    int baud = 0; // 0: no line pace, as fast as the pty or the socket goes

    // Empty with the reason in error when the arguments make no sense; help and version are
    // handled by the parser itself (it prints and exits).
    static std::optional<SimOptions> parse(const QStringList& arguments, QString& error);
};
