/*
 * Funnels exceptions that escaped an event handler into one process-wide handler.
 * reportEscapedException sorts the active exception by type and hands its text, with the receiver
 * class and event type, to reportUnexpectedError. That function calls the handler set by
 * setUnexpectedErrorHandler, or writes to standard error when no handler is set or the handler
 * throws.
 */
#include "app/TarnApplication.h"

#include "base/TarnError.h"

#include <cstdio>
#include <exception>

namespace {
UnexpectedErrorHandler installedHandler;
} // namespace

void setUnexpectedErrorHandler(UnexpectedErrorHandler handler) {
    installedHandler = std::move(handler);
}

void reportUnexpectedError(const QString& text, const QString& where) {
    if (installedHandler) {
        // The handler's own failure must not leave the event loop either.
        try {
            installedHandler(text, where);
            return;
        } catch (...) {
        }
    }
    std::fprintf(stderr, "Unexpected error: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void reportEscapedException(const char* receiverClass, int eventType) {
    const QString where = QStringLiteral("%1 handling event %2")
                              .arg(QString::fromLatin1(receiverClass))
                              .arg(eventType);
    try {
        // Rethrows the exception the caller's catch block is handling, so this function is only
        // usable inside a catch block.
        throw;
    } catch (const TarnError& error) {
        reportUnexpectedError(error.message(), where);
    } catch (const std::exception& error) {
        reportUnexpectedError(QString::fromLocal8Bit(error.what()), where);
    } catch (...) {
        reportUnexpectedError(QStringLiteral("unknown exception"), where);
    }
}
