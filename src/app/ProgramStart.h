#pragma once

#include "app/StartOptions.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class TformMain;

// The steps of a start that both front ends share. The program's entry picks the application
// object (windows or none) and hands in the front end that shows the main object.

// Settings of the process that must come before anything else runs.
void prepareProcess();
StartOptions readStartOptions(int argc, char** argv);
// Help, version and unreadable options end the start before any lock or folder is touched:
// the exit code then.
std::optional<int> endBeforeStart(const StartOptions& options);
// A display that answers, no --headless and no script to run.
bool wantsDesktop(const StartOptions& options);

using FrontEndFactory =
    std::function<std::unique_ptr<QObject>(TformMain& main, const StartOptions& options)>;
// Runs the server on the application object that already exists, until it closes.
int runServer(const StartOptions& options, const FrontEndFactory& makeFrontEnd);
// The whole headless start, on an application object of its own.
int runHeadless(int argc, char** argv, const StartOptions& options);
