#pragma once

#include <QCoreApplication>
#include <functional>

// Sends an error that escaped every handler to the installed handler (the bug reports), or to
// standard error while none is installed. `where` tells what was being handled.
void reportUnexpectedError(const QString& text, const QString& where = QString());
using UnexpectedErrorHandler = std::function<void(const QString& text, const QString& where)>;
void setUnexpectedErrorHandler(UnexpectedErrorHandler handler);

// Called inside a catch block: reports the exception being handled, with what was handled.
void reportEscapedException(const char* receiverClass, int eventType);

// An exception that escapes an event handler ends up here instead of ending the program. The
// windowed front end puts the same guard on its own application class.
template <class QtApplication> class GuardedApplication : public QtApplication {
public:
    GuardedApplication(int& argc, char** argv)
        : QtApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override {
        // Taken before: a handler may delete its receiver before it throws.
        const char* receiverClass = receiver ? receiver->metaObject()->className() : "nothing";
        const int eventType = event ? int(event->type()) : 0;
        try {
            return QtApplication::notify(receiver, event);
        } catch (...) {
            reportEscapedException(receiverClass, eventType);
        }
        return false;
    }
};

using TarnApplication = GuardedApplication<QCoreApplication>;
