#include "app/TarnApplication.h"

#include "base/TarnError.h"

#include <cstdio>

namespace {
UnexpectedErrorHandler installedHandler;

QString describeHandling(const char* className, int eventType) {
    return QStringLiteral("%1 handling event %2")
        .arg(QString::fromLatin1(className))
        .arg(eventType);
}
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

bool TarnApplication::notify(QObject* receiver, QEvent* event) {
    // Taken before: a handler may delete its receiver before it throws.
    const char* className = receiver ? receiver->metaObject()->className() : "nothing";
    const int eventType = event ? int(event->type()) : 0;
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const TarnError& error) {
        reportUnexpectedError(error.message(), describeHandling(className, eventType));
    } catch (const std::exception& error) {
        reportUnexpectedError(QString::fromLocal8Bit(error.what()),
                              describeHandling(className, eventType));
    } catch (...) {
        reportUnexpectedError(QStringLiteral("unknown exception"),
                              describeHandling(className, eventType));
    }
    return false;
}
