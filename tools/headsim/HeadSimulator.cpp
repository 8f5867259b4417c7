/*
 * Builds one software head from the parsed options, puts one front before it and carries out
 * operator control lines. start loads the spectrum, optionally ties the file memory to a file,
 * then opens the pty, the TCP server, or the hal pair of text console and binary relay; every
 * front shares the same head and fault set. control splits a line and either changes the head or
 * the faults, resets, closes connections or asks to quit, returning ok or an error text.
 */
#include "HeadSimulator.h"

#include "HalConsole.h"
#include "base/TarnError.h"
#include "formats/HexForm.h"
#include "headsim/SoftwareHeadPty.h"
#include "headsim/SoftwareHeadServer.h"
#include "headsim/SoftwareHeadSession.h"
#include "headsim/SoftwareHeadSignal.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

namespace {

// Sent for help and appended to most error answers.
const QString Help = QStringLiteral(
    "drop N | delay MS | corrupt N | nak N | fe [N] | noise [N] | reset | close | temp C | "
    "rftemp C | rftest pass|fail | massspec on|off | protocol N | quit");

QString ok() {
    return QStringLiteral("ok");
}

QString failure(const QString& why) {
    return QStringLiteral("error: ") + why;
}

} // namespace

HeadSimulator::HeadSimulator(const SimOptions& options, QObject* parent)
    : QObject(parent)
    , options(options)
    , head(options.protocol) {
    head.setId(options.id);
    // Temperatures are set only when given; otherwise the head keeps its own.
    if (options.headTemp) head.setHeadTemperature(*options.headTemp);
    if (options.rfTemp) head.setRfTemperature(*options.rfTemp);
    if (options.unformatted) head.blankMemory();
}

QString HeadSimulator::start(QString& error) {
    if (!loadSpectrum(error)) return {};
    // The spectrum is loaded first, then the memory. If either fails, no front is opened and an
    // empty text is returned with error set.
    if (!options.memoryFile.isEmpty() && !head.keepMemoryIn(options.memoryFile, error)) return {};
    switch (options.front) {
    case SimOptions::Front::Pty:
        return startPty(error);
    case SimOptions::Front::Tcp:
        return startTcp(error);
    case SimOptions::Front::Hal:
        return startHal(error);
    }
    return {};
}

bool HeadSimulator::loadSpectrum(QString& error) {
    // Returning true without installing anything leaves the head without a spectrum: with --flat,
    // or when no file was named and virtualscan.csv is not beside the program. A named file that
    // cannot be read is an error instead.
    if (options.flat) return true;
    const bool chosen = !options.spectrumFile.isEmpty();
    const QString path =
        chosen ? options.spectrumFile : QCoreApplication::applicationDirPath() + "/virtualscan.csv";
    if (!chosen && !QFileInfo::exists(path)) return true;
    try {
        VirtualPeakTable peaks;
        peaks.loadIfEmpty(path);
        SoftwareHeadSpectrum::Settings settings;
        settings.rfCodesPerAmu = options.rfCodesPerAmu;
        SoftwareHeadSpectrum::install(head, std::move(peaks), settings);
    } catch (const TarnError& e) {
        error = QStringLiteral("cannot read the spectrum: ") + e.message();
        return false;
    }
    return true;
}

QString HeadSimulator::startPty(QString& error) {
    pty = new SoftwareHeadPty(head, faults, this);
    if (!pty->isOpen()) {
        error = "no pty: " + pty->errorText();
        return {};
    }
    pty->session().setBaud(options.baud);
    // The pty has one session for its whole life, so it is watched once here; the TCP fronts watch
    // each session as it starts.
    watch(pty->session());
    return "device: " + pty->devicePath();
}

QString HeadSimulator::startTcp(QString& error) {
    binary = new SoftwareHeadServer(head, faults, this);
    binary->setBaud(options.baud);
    if (!binary->listen(options.bind, options.tcpPort)) {
        error = "cannot listen: " + binary->errorText();
        return {};
    }
    connect(binary, &SoftwareHeadServer::sessionStarted, this,
            [this](SoftwareHeadSession* session) { watch(*session); });
    return QString("tcp: %1:%2").arg(options.bind.toString()).arg(binary->port());
}

QString HeadSimulator::startHal(QString& error) {
    console = new HalConsole(this);
    if (!console->listen(options.bind, options.textPort)) {
        error = "cannot listen on the text port: " + console->errorText();
        return {};
    }
    binary = new SoftwareHeadServer(head, faults, this);
    binary->setBaud(options.baud);
    // The relay asks this on demand, so a massspec control line takes effect for the relay port
    // without restarting anything.
    binary->setPowered([this] { return console->massSpecOn(); });
    if (!binary->listen(options.bind, options.relayPort)) {
        error = "cannot listen on the relay port: " + binary->errorText();
        return {};
    }
    connect(binary, &SoftwareHeadServer::sessionStarted, this,
            [this](SoftwareHeadSession* session) { watch(*session); });
    return QString("hal: %1 relay %2 text %3")
        .arg(options.bind.toString())
        .arg(binary->port())
        .arg(console->port());
}

void HeadSimulator::watch(SoftwareHeadSession& session) {
    // Without --verbose nothing is connected and sessions are not traced.
    if (!options.verbose) return;
    connect(&session, &SoftwareHeadSession::requestHandled, this,
            [](const QByteArray& request, const QByteArray& reply) {
                QTextStream(stderr)
                    << "<- " << hexForm(request) << "\n-> "
                    << (reply.isEmpty() ? QString("(no answer)") : hexForm(reply)) << Qt::endl;
            });
}

void HeadSimulator::forEachSession(const std::function<void(SoftwareHeadSession&)>& action) {
    // In the pty front binary is null, and in the TCP fronts pty is null, so only the open front's
    // sessions are reached.
    if (pty) action(pty->session());
    if (binary) binary->forEachSession(action);
}

QString HeadSimulator::control(const QString& line) {
    const QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return {};
    const QString word = words[0].toLower();
    // value is empty when the line has only one word.
    const QString value = words.value(1);
    if (word == "quit" || word == "exit") {
        emit quitRequested();
        return ok();
    }
    if (word == "help") return Help;
    // help, reset and close ignore any words after them, unlike the settings below, which take at
    // most one value.
    if (word == "reset") return announceReset();
    if (word == "close") return closeConnections();
    if (words.size() > 2) return failure("too many words; " + Help);
    return setValue(word, value);
}

QString HeadSimulator::setValue(const QString& word, const QString& value) {
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    const bool counted = word == "fe" || word == "noise";
    // fe and noise alone mean one, so "fe" equals "fe 1"; every other word needs its value.
    if (value.isEmpty() && counted) return countedFault(word, 1);
    if (word == "rftest") {
        if (value.toLower() != "pass" && value.toLower() != "fail")
            return failure("rftest pass|fail");
        head.setRfTestPassing(value.toLower() == "pass");
        return ok();
    }
    if (word == "massspec") {
        if (!console) return failure("massspec needs --hal");
        if (value.toLower() != "on" && value.toLower() != "off") return failure("massspec on|off");
        console->setMassSpec(value.toLower() == "on");
        return ok();
    }
    // Every other word reaches this point, including unknown ones: "foo" with no value answers
    // that foo needs a number, while "foo 3" goes on to countedFault and answers unknown command.
    if (!isNumber) return failure(QString("%1 needs a number; %2").arg(word, Help));
    if (word == "temp")
        head.setHeadTemperature(number);
    else if (word == "rftemp")
        head.setRfTemperature(number);
    else if (word == "protocol")
        head.setProtocolLevel(int(number));
    else
        return countedFault(word, int(number));
    return ok();
}

QString HeadSimulator::countedFault(const QString& word, int count) {
    // A negative count is refused before the word is checked, so "delay -5" and an unknown "foo
    // -1" both get this answer.
    if (count < 0) return failure("a count cannot be negative");
    if (word == "drop")
        faults.dropNext(count);
    else if (word == "delay")
        faults.setDelayMs(count);
    else if (word == "corrupt")
        faults.corruptNext(count);
    else if (word == "nak")
        faults.nakNext(count);
    else if (word == "fe")
        faults.incompleteNext(count);
    else if (word == "noise")
        faults.noiseBeforeNext(count);
    else
        return failure("unknown command; " + Help);
    return ok();
}

// A reset the head does by itself: the source goes off and the link hears "RESET".
QString HeadSimulator::announceReset() {
    // The head's reply to this request is not used here.
    head.answer(QByteArray::fromHex("0100FF"));
    head.takeResetRequest();
    forEachSession([](SoftwareHeadSession& session) { session.announceReset(); });
    return ok();
}

QString HeadSimulator::closeConnections() {
    // The pty front has no connections to drop, so close is refused there.
    if (!binary) return failure("close needs a TCP connection (--tcp or --hal)");
    binary->closeConnections();
    return ok();
}
