/*
 * Prints the main object's log lines, notices, wakes and closing to standard output, one escaped
 * line each, and quits the event loop when the core closes.
 */
#include "app/HeadlessFrontEnd.h"

#include "app/TformMain.h"
#include "formats/ControlEscape.h"
#include "server/TformServer.h"

#include <QCoreApplication>
#include <cstdio>

namespace {
void print(const QString& line) {
    // Control characters are escaped so instrument text cannot break lines; the flush keeps output
    // in order when stdout is piped.
    std::fprintf(stdout, "%s\n", escapeControls(line).toLocal8Bit().constData());
    std::fflush(stdout);
}
} // namespace

HeadlessFrontEnd::HeadlessFrontEnd(TformMain& main, QObject* parent)
    : QObject(parent) {
    connect(&main, &TformMain::instrumentLogLine, this,
            [](TformServer* server, const QString& line, int kind) {
                print(QStringLiteral("[%1] %2%3")
                          .arg(server->settings.Name,
                               kind == 1 ? QStringLiteral("ERROR ") : QString(), line));
            });
    connect(&main, &TformMain::notice, this, [](const QString& line) { print(line); });
    connect(&main, &TformMain::woken, this, [](const QString& argument) {
        print(argument.isEmpty() ? QStringLiteral("Woken by a second start")
                                 : QStringLiteral("Woken by a second start (%1)").arg(argument));
    });
    connect(&main, &TformMain::closeRequested, this, [] {
        print(QStringLiteral("Tarn Server closed"));
        QCoreApplication::quit();
    });
}
