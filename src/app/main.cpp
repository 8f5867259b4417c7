#include "app/ProgramStart.h"

// The entry of a build without the windowed front end.
int main(int argc, char** argv) {
    prepareProcess();
    const StartOptions options = readStartOptions(argc, argv);
    if (const auto exitCode = endBeforeStart(options)) return *exitCode;
    return runHeadless(argc, argv, options);
}
