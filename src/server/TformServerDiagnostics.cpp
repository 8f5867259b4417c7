/*
 * Checks a script's line against the limits a client's line must meet. The remaining methods pass
 * the pipeline's gain setting and the queue's dispatch, send and completion events on to the
 * script runner. Only the benchmark query checks that a runner exists.
 */
#include "server/TformServer.h"

#include "diagnostics/ScriptRunner.h"
#include "engine/Pipeline.h"
#include "server/ClientInput.h"
#include "texts/Messages.h"

// A script's line meets the same bounds as a client's line.
QString TformServer::lineRefusal(const QString& line) const {
    // Size is counted in QChars, though the message speaks of bytes. The refusal has the same
    // wording refuseOverLong sends to a client.
    if (line.size() > ClientInput::maxMessage)
        return '!' + Messages::text("strtc_ErrorFollows") +
               QStringLiteral("message longer than %1 bytes ").arg(ClientInput::maxMessage) +
               Messages::text("strtc_Failed");
    if (line.count(QChar(28)) >= maxQueuedCommands)
        return TTarnCommand::errorReply(
            QStringLiteral("a line holds more than %1 commands").arg(maxQueuedCommands));
    // An empty string means the line passes both checks.
    return {};
}

TTurboGainDecimation TformServer::currentTgd() const {
    return pump->gain.tgd;
}

void TformServer::commandDispatched(const TTarnCommand& command) {
    scriptRunner->commandDispatched(command);
}

void TformServer::headRequestSent() {
    scriptRunner->requestSent();
}

void TformServer::commandCompleted(const TTarnCommand& command, const QString& reply) {
    scriptRunner->commandCompleted(command, reply);
}

bool TformServer::benchmarkRunning() const {
    return scriptRunner && scriptRunner->benchmarkRunning();
}
