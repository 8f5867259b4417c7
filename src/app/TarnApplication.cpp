#include "app/TarnApplication.h"

#include "base/TarnError.h"

#include <cstdio>

void reportUnexpectedError(const QString& text) {
    std::fprintf(stderr, "Unexpected error: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool TarnApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const TarnError& error) {
        reportUnexpectedError(error.message());
    } catch (const std::exception& error) {
        reportUnexpectedError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        reportUnexpectedError(QStringLiteral("unknown exception"));
    }
    return false;
}
