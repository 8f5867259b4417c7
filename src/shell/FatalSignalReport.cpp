/*
 * Installs handlers for fatal signals that write a report file and a line on standard error, then
 * raise the signal again with its default action. Everything the handler uses is prepared
 * beforehand in static buffers. install copies the report path and the first header, runs
 * backtrace once and registers an alternate stack. setHeader later swaps in a new header through
 * two buffers and an atomic index, so the handler never reads a half-written one.
 */
#include "shell/FatalSignalReport.h"

#include <QByteArray>
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A longer report path is cut to 4095 bytes by copyInto. A header is cut the same way at 16383.
constexpr std::size_t pathSize = 4096;
constexpr std::size_t headerSize = 16384;
// Only the innermost 128 frames of a deeper stack are written.
constexpr int maxFrames = 128;
constexpr std::array fatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// A stack overflow leaves no stack to run the handler on.
constexpr std::size_t alternateStackSize = 64 * 1024;

// Static storage, filled before any signal arrives, so the handler needs no allocation.
char reportPath[pathSize] = {};
// Two headers: the event loop fills the one the handler does not read, then switches.
char headers[2][headerSize] = {};
std::atomic<int> currentHeader{0};
// Set on the first entry and never cleared. A signal raised while the report is being written
// skips straight to the default action.
volatile std::sig_atomic_t handling = 0;
char alternateStack[alternateStackSize];

void copyInto(char* target, std::size_t size, const QByteArray& text) {
    // One byte is kept for the terminator. A 5000-byte path into 4096 bytes keeps its first 4095
    // bytes.
    const std::size_t length = std::min(size - 1, std::size_t(text.size()));
    std::memcpy(target, text.constData(), length);
    target[length] = '\0';
}

void writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        // An error or a zero-byte write stops writing, and the rest of the text is dropped.
        if (written <= 0) return;
        text += written;
        length -= std::size_t(written);
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

void writeNumber(int fd, int number) {
    // The digits fill the buffer from its end backwards, so 11 is written from the second-to-last
    // byte on. The do-while writes "0" for zero.
    char digits[16];
    int at = sizeof digits;
    do {
        digits[--at] = char('0' + number % 10);
        number /= 10;
    } while (number > 0 && at > 0);
    writeAll(fd, digits + at, sizeof digits - std::size_t(at));
}

const char* signalName(int number) {
    switch (number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    }
    return "signal";
}

void writeReport(int fd, int number) {
    // The index is loaded once, so the whole header comes from one buffer.
    writeText(fd, headers[currentHeader.load()]);
    writeText(fd, "Fatal signal: ");
    writeText(fd, signalName(number));
    writeText(fd, " (");
    writeNumber(fd, number);
    writeText(fd, ")\r\nBacktrace:\r\n");
    void* frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    backtrace_symbols_fd(frames, count, fd);
}

void onFatalSignal(int number) {
    if (!handling) {
        handling = 1;
        // O_TRUNC replaces any older report. When the file cannot be opened, the standard-error
        // line below is still written and names the path.
        const int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeReport(fd, number);
            ::close(fd);
        }
        writeText(STDERR_FILENO, "Fatal signal ");
        writeText(STDERR_FILENO, signalName(number));
        writeText(STDERR_FILENO, ": bug report written to ");
        writeText(STDERR_FILENO, reportPath);
        writeText(STDERR_FILENO, "\n");
    }
    // The default action ends the process as the signal would have without us.
    struct sigaction fallback = {};
    // The handler is reset to the default before raising, so the raised signal ends the process
    // instead of entering this handler again.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    ::raise(number);
}
} // namespace

namespace FatalSignalReport {

void setHeader(const QString& header) {
    // The handler reads headers[currentHeader]. Filling the other buffer before storing the index
    // means it sees the complete old header or the complete new one.
    const int next = 1 - currentHeader.load();
    copyInto(headers[next], headerSize, header.toUtf8());
    currentHeader.store(next);
}

void install(const QString& reportFile, const QString& header) {
    // Converted to the local 8-bit encoding because open() takes the path as bytes.
    copyInto(reportPath, pathSize, reportFile.toLocal8Bit());
    setHeader(header);
    // The first backtrace loads what it needs; in the handler that would not be safe.
    void* frame = nullptr;
    // The first backtrace call may load what it needs. Doing that here keeps it out of the
    // handler.
    backtrace(&frame, 1);

    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    // Registers the static alternate stack for this thread, so a handler marked SA_ONSTACK can run
    // even when the stack has overflowed.
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK runs the handler on the alternate stack. SA_NODEFER lets the same signal arrive
    // again while the handler runs, and the handling flag then skips the report.
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    for (const int number : fatalSignals)
        sigaction(number, &action, nullptr);
}

} // namespace FatalSignalReport
