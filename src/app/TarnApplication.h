#pragma once

#include <QCoreApplication>

// An exception that escapes an event handler ends up here instead of ending the program.
class TarnApplication : public QCoreApplication {
public:
    TarnApplication(int& argc, char** argv)
        : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

#include <functional>

// Sends an error that escaped every handler to the installed handler (the bug reports), or to
// standard error while none is installed. `where` tells what was being handled.
void reportUnexpectedError(const QString& text, const QString& where = QString());
using UnexpectedErrorHandler = std::function<void(const QString& text, const QString& where)>;
void setUnexpectedErrorHandler(UnexpectedErrorHandler handler);
