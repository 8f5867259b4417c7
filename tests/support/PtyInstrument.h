#pragma once

#include "headsim/SoftwareHead.h"
#include "server/TformServer.h"
#include "support/PtyHead.h"
#include "support/TempDataDir.h"

#include <QString>
#include <memory>

// An instrument on a serial port whose far end is a software head on a real pty, with the
// helpers tests need to drive it.
class PtyInstrument {
public:
    PtyInstrument();
    ~PtyInstrument();

    TformServer& server() { return *instrument; }
    // Answers every request as the software head would; tests replace head.respond for faults.
    void answerNormally();
    // Every answer due within a second, so that time-outs come quickly.
    void useQuickTimeouts();
    bool idle(int timeoutMs = 20000);
    void connectWithHandshake();
    void run(const QString& command);
    bool logged(const QString& text, bool errorsOnly = false);
    int sent(int opcode) const;

    // A test clock that moves on a little while the rig waits, so that settling windows and short
    // pauses end as they would in real time.
    class ManualClock* clock = nullptr;

    TempDataDir data;
    PtyHead head;
    SoftwareHead softHead;

private:
    std::unique_ptr<TformServer> instrument;
};
