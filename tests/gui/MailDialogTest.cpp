// "Mail IP Address": the mail settings dialog and its way into the core.
#include "DesktopFixture.h"

#include "config/ConfigRecords.h"
#include "gui/MailDialog.h"
#include "shell/AddressMail.h"
#include "support/Ports.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {
// Finds a line edit by object name; the result is nullptr if none exists, and the test would then
// crash.
QLineEdit* edit(QWidget& dialog, const char* name) {
    return dialog.findChild<QLineEdit*>(QLatin1String(name));
}
} // namespace

// OK needs sender, recipient and mail server filled; what was typed stays in the settings even on
// Cancel, except the password.
TEST(MailDialogTest, OkNeedsSenderRecipientAndServerAndTheSettingsStayWhateverTheEnd) {
    TMailConfig settings;
    settings.FromAddress = QStringLiteral("lab@example.org");
    {
        // The inner scope destroys the dialog before the settings are checked.
        MailDialog dialog(settings);
        EXPECT_EQ(edit(dialog, "eFromAddress")->text(), QStringLiteral("lab@example.org"));
        // With only the sender filled, OK stays disabled.
        EXPECT_FALSE(dialog.okButton().isEnabled());
        edit(dialog, "eToAddress")->setText(QStringLiteral("me@example.org"));
        EXPECT_FALSE(dialog.okButton().isEnabled());
        edit(dialog, "eSMTP_Host")->setText(QStringLiteral("127.0.0.1"));
        EXPECT_TRUE(dialog.okButton().isEnabled()); // user name and password may stay empty
        edit(dialog, "eFromAddress")->clear();
        // Clearing any required field, here the sender, disables OK again.
        EXPECT_FALSE(dialog.okButton().isEnabled());
        edit(dialog, "eFromAddress")->setText(QStringLiteral("lab2@example.org"));
        edit(dialog, "ePassword")->setText(QStringLiteral("secret"));
        // The password is typed with hidden echo.
        EXPECT_EQ(edit(dialog, "ePassword")->echoMode(), QLineEdit::Password);
        dialog.reject();
    }
    // Cancel keeps what was typed; the password is never kept.
    EXPECT_EQ(settings.FromAddress, QStringLiteral("lab2@example.org"));
    EXPECT_EQ(settings.ToAddress, QStringLiteral("me@example.org"));
    EXPECT_EQ(settings.SMTP_Host, QStringLiteral("127.0.0.1"));
    // A new dialog over the same settings shows the kept fields with an empty password, and OK is
    // already enabled because the three required fields are filled.
    MailDialog again(settings);
    EXPECT_TRUE(edit(again, "ePassword")->text().isEmpty());
    EXPECT_TRUE(again.okButton().isEnabled());
}

// Runs the Tools menu command against a desktop whose mail server cannot be reached and checks
// that the send ends without success.
TEST(MailDialogTest, OkFromTheToolsMenuSendsThroughTheCore) {
    DesktopFixture desktop;
    desktop.start(configurationWith({}));
    // Sender, recipient and host are set; the fourth field is left empty.
    desktop.main->mailConfig = {QStringLiteral("lab@example.org"), QStringLiteral("me@example.org"),
                                QStringLiteral("127.0.0.1"), QString()};
    // Nothing listens there: the mail fails, silently.
    desktop.main->networkSettings.SMTP_Port = freePort();
    QSignalSpy finished(&desktop.main->addressMail(), &AddressMail::finished);
    // Clicks OK on the next modal dialog, so the menu command goes on to send without a user.
    onModalDialog([](QWidget* dialog) { static_cast<MailDialog*>(dialog)->okButton().click(); });
    desktop.find<QAction>("miMailIPAddress")->trigger();
    // Waits up to 10 s for the result; its first argument is false for a send that did not
    // succeed.
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(finished.first().first().toBool());
}
