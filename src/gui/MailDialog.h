#pragma once

#include <QDialog>

struct TMailConfig;
class QLineEdit;
class QPushButton;

// "E-mail details" (TformMail): the four remembered mail settings, bound to TMailConfig by
// their control names, and the password, typed every time. OK needs a From address, a To address
// and an SMTP server. Whatever way it closes, the four settings go back into the record.
class MailDialog : public QDialog {
    Q_OBJECT
public:
    explicit MailDialog(TMailConfig& settings, QWidget* parent = nullptr);

    QString password() const;
    QPushButton& okButton() { return *ok; }

    void done(int result) override;

private:
    void updateOk();

    TMailConfig& settings;
    QLineEdit* passwordEdit;
    QPushButton* ok;
};
