#pragma once

#include <QCoreApplication>

void reportUnexpectedError(const QString& text);
// Called inside a catch block: reports the exception being handled.
void reportEscapedException();

// An exception that escapes an event handler ends up here instead of ending the program. The
// windowed front end puts the same guard on its own application class.
template <class QtApplication> class GuardedApplication : public QtApplication {
public:
    GuardedApplication(int& argc, char** argv)
        : QtApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QtApplication::notify(receiver, event);
        } catch (...) {
            reportEscapedException();
        }
        return false;
    }
};

using TarnApplication = GuardedApplication<QCoreApplication>;
