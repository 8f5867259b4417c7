#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The numbers are those of the main window's Language menu.
enum class Language { English = 1, Swedish = 2, Spanish = 3 };

// Tells windows to refresh their texts after the active language changed.
class MessagesNotifier : public QObject {
    Q_OBJECT
signals:
    void languageChanged();
};

// The process-wide message table: every fixed text the program shows, logs or sends is looked up
// by its full key ("strtc_ServerListening") in the active language. A language without its own
// text for a key gives the English text; an unknown key gives the key itself, so that a missing
// entry shows up in the output instead of vanishing.
class Messages {
public:
    static QString text(const char* key);
    static QString text(const QString& key);
    static QString text(const QString& key, Language language);
    // Whether the language has a text of its own for the key (no fallback to English).
    static bool hasOwnText(const QString& key, Language language);
    static bool isKnown(const QString& key);
    static QStringList keys(); // in table order

    static Language language();
    static void setLanguage(Language language); // signals only when the language changes
    static MessagesNotifier& notifier();
};
