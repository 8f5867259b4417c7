#pragma once

#include <QString>
#include <stdexcept>

// Failures inside the core carry the system's own message text, which callers show or log as is.
class TarnError : public std::runtime_error {
public:
    explicit TarnError(const QString& message)
        : std::runtime_error(message.toStdString())
        , text(message) {}
    const QString& message() const { return text; }

private:
    QString text;
};
