/*
 * Runs one script against one instrument and then shuts the server down. start() finds the
 * instrument by name, ignoring case, or by port number, reads the file as Latin-1 and hands it to
 * that instrument's script runner. The runner's finished signal leads to finish(), which prints
 * the summary and sets the exit code. A failure before the run prints to standard error and shuts
 * down at once with code 2, or with code 1 when the script holds no commands.
 */
#include "app/HeadlessScript.h"

#include "app/TformMain.h"
#include "diagnostics/ScriptRunner.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"

#include <QFile>
#include <QPointer>
#include <cstdio>

HeadlessScript::HeadlessScript(TformMain& owner, QString scriptFile, QString name, QObject* parent)
    : QObject(parent)
    , main(owner)
    , file(std::move(scriptFile))
    , instrument(std::move(name)) {}

TformServer* HeadlessScript::findInstrument() const {
    TServerForms& servers = main.servers();
    for (int i = 0; i < servers.count(); ++i)
        if (servers.server(i)->settings.Name.compare(instrument, Qt::CaseInsensitive) == 0)
            return servers.server(i);
    bool isPort = false;
    const int port = instrument.toInt(&isPort);
    // A name that matches no instrument, such as "4001", is then tried as a listening port.
    return isPort ? servers.findByPort(port) : nullptr;
}

void HeadlessScript::start() {
    TformServer* server = findInstrument();
    if (!server)
        return fail(QStringLiteral("No instrument named or listening on ") + instrument, 2);
    QFile script(file);
    if (!script.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Cannot read the script ") + file + QStringLiteral(": ") +
                        script.errorString(),
                    2);
    if (script.size() > maxScriptBytes)
        return fail(
            QStringLiteral("The script %1 is larger than %2 bytes").arg(file).arg(maxScriptBytes),
            2);
    // Scripts are 8-bit text, as client lines are.
    const QString text = QString::fromLatin1(script.readAll());
    TScriptRunner& runner = server->scripts();
    // Resets the runner's options to their defaults, whatever an earlier run set.
    runner.options = {};
    connect(
        &runner, &TScriptRunner::finished, this,
        [this, held = QPointer<TScriptRunner>(&runner)](bool complete) {
            finish(complete, held ? held->errorCount() : 0);
        },
        Qt::QueuedConnection);
    if (!runner.run(text)) fail(QStringLiteral("The script holds no commands"), 1);
}

void HeadlessScript::finish(bool complete, int errors) {
    std::fprintf(stdout, "%s\n",
                 qPrintable(QStringLiteral("Script %1, %2 errors")
                                .arg(complete ? QStringLiteral("finished")
                                              : QStringLiteral("stopped before its end"))
                                .arg(errors)));
    std::fflush(stdout);
    code = complete && errors == 0 ? 0 : 1;
    // A signal that ended the run has its own shutdown going.
    if (!main.isShutdownPending()) main.shutdown(TformMain::ShutdownTrigger::Tray);
}

void HeadlessScript::fail(const QString& text, int exitCode) {
    std::fprintf(stderr, "tarnserver: %s\n", qPrintable(text));
    code = exitCode;
    main.shutdown(TformMain::ShutdownTrigger::SessionEnd);
}
