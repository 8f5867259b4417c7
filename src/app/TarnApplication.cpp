#include "app/TarnApplication.h"

#include "base/TarnError.h"

#include <cstdio>
#include <exception>

void reportUnexpectedError(const QString& text) {
    std::fprintf(stderr, "Unexpected error: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void reportEscapedException() {
    try {
        throw;
    } catch (const TarnError& error) {
        reportUnexpectedError(error.message());
    } catch (const std::exception& error) {
        reportUnexpectedError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        reportUnexpectedError(QStringLiteral("unknown exception"));
    }
}
