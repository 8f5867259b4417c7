/*
 * Lays out the mail settings as named line edits and fills them from TMailConfig through
 * RecordBinding. OK stays enabled only while the first three edits hold text. done collects the
 * edits back into the record before closing, so the record is written on OK, on Cancel or on any
 * other close.
 */
#include "gui/MailDialog.h"

#include "config/ConfigRecords.h"
#include "gui/RecordBinding.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace {
QLineEdit* namedEdit(const char* name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumWidth(260);
    return edit;
}
} // namespace

MailDialog::MailDialog(TMailConfig& settings, QWidget* parent)
    : QDialog(parent)
    , settings(settings) {
    setObjectName(QStringLiteral("formMail"));
    setWindowTitle(QStringLiteral("E-mail details"));
    auto* form = new QFormLayout(this);
    // Captions and control names in form order. RecordBinding and updateOk match on these names,
    // so they must stay as they are.
    const struct {
        const char* caption;
        const char* name;
    } rows[] = {{"From address", "eFromAddress"},
                {"To address", "eToAddress"},
                {"SMTP server address", "eSMTP_Host"},
                {"SMTP username", "eSMTP_Username"},
                {"SMTP password", "ePassword"}};
    QList<QLineEdit*> edits;
    for (const auto& row : rows) {
        edits << namedEdit(row.name, this);
        form->addRow(QLatin1String(row.caption), edits.last());
    }
    // The last row is the password, hidden as it is typed.
    passwordEdit = edits.last();
    passwordEdit->setEchoMode(QLineEdit::Password);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);

    RecordBinding::display(settings.fields(), *this);
    // Only From, To and SMTP server re-check OK; the username and password may stay empty.
    for (QLineEdit* required : edits.mid(0, 3))
        connect(required, &QLineEdit::textChanged, this, &MailDialog::updateOk);
    updateOk();
}

QString MailDialog::password() const {
    return passwordEdit->text();
}

void MailDialog::updateOk() {
    bool complete = true;
    for (const char* name : {"eFromAddress", "eToAddress", "eSMTP_Host"})
        complete = complete && !findChild<QLineEdit*>(QLatin1String(name))->text().isEmpty();
    ok->setEnabled(complete);
}

void MailDialog::done(int result) {
    RecordBinding::collect(settings.fields(), *this);
    QDialog::done(result);
}
