#pragma once

#include <QCoreApplication>

// An exception that escapes an event handler ends up here instead of ending the program.
class TarnApplication : public QCoreApplication {
public:
    TarnApplication(int& argc, char** argv)
        : QCoreApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

void reportUnexpectedError(const QString& text);
