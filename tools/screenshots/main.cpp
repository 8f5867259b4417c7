// Renders the main window with three instruments, a virtual instrument's window after a scan
// and the operator's dialogs into PNG files, on the offscreen platform.
//   tarn-screenshots [OUTPUT_FOLDER]     (default: "screenshots" beside the program)
#include "app/TformMain.h"
#include "base/Folders.h"
#include "gui/BugReportDialog.h"
#include "gui/ComPortChooser.h"
#include "gui/InstrumentListView.h"
#include "gui/InstrumentWindow.h"
#include "gui/LogCleanupDialog.h"
#include "gui/MailDialog.h"
#include "gui/MainWindow.h"
#include "gui/QuestionDialog.h"
#include "server/TServerForms.h"
#include "server/TformServer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

namespace {
// Set once in main before any save; every picture goes into this folder.
QString outputFolder;
int failures = 0; // pictures not written, a scan that did not finish

// A few rounds of event processing, so pending layout and paint work is done before a widget is
// grabbed.
void settle() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// Shows the widget, grabs it as drawn and saves it as name.png, printing the outcome. A failed
// save is counted for the exit code.
void save(QWidget& widget, const QString& name) {
    widget.show();
    settle();
    const QString path = QDir(outputFolder).filePath(name + QStringLiteral(".png"));
    const bool saved = widget.grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    if (!saved) ++failures;
}

// Listens on port 0 so the system picks a free port, then returns it. The probe closes when it
// goes out of scope, which leaves the port free for the configured instrument.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The first server's port is virtualPort, the port runScan connects to; this program never
// contacts the other two entries.
QByteArray configuration(quint16 virtualPort) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<TARN_Server_settings><settings><servers>"
           "<Server><Name>Virtual demo</Name><IP_Port>" +
           QByteArray::number(virtualPort) +
           "</IP_Port><ConnectionType>2</ConnectionType><Debug_Settings><Version>1</Version>"
           "<QuickVirtual>true</QuickVirtual><RememberAllDebugSettings>true"
           "</RememberAllDebugSettings></Debug_Settings></Server>"
           "<Server><Name>Bench head</Name><Serial>0123456789AB</Serial><COM_Port>/dev/ttyUSB0"
           "</COM_Port><IP_Port>1</IP_Port><ConnectionType>0</ConnectionType></Server>"
           "<Server><Name>Bridge in lab 3</Name><Serial>00A1B2C3D4E5</Serial><InstrumentHost>"
           "192.0.2.10</InstrumentHost><InstrumentPort>10001</InstrumentPort><IP_Port>1</IP_Port>"
           "<ConnectionType>1</ConnectionType></Server>"
           "</servers></settings></TARN_Server_settings>";
}

// A client that runs a short scan, so that the logs and the TCP log have something to show.
std::unique_ptr<QTcpSocket> runScan(quint16 port) {
    // The client is returned even when it never connects. The caller keeps it until main returns,
    // so a connected session stays open while the windows are captured.
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, port);
    if (!client->waitForConnected(5000)) return client;
    // Four commands, each ended by CRLF, go out in one write.
    client->write("READ ID\r\nSET MASS 28\r\nREAD ELECTROMETER\r\nASCAN 10 20 1\r\n");
    QByteArray received;
    const QDeadlineTimer deadline(20000);
    // The server runs in this same process, so events must be processed here for it to answer. The
    // loop waits in 20 ms slices until the text Finished arrives or 20 seconds pass.
    while (!received.contains("Finished") && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        received += client->readAll();
    }
    const bool finished = received.contains("Finished");
    std::printf("scan %s\n", finished ? "finished" : "did not finish");
    if (!finished) ++failures;
    return client;
}

// Each dialog is built on the stack, saved, and destroyed when the function returns.
void renderDialogs() {
    QuestionDialog wrongInstrument(
        QStringLiteral("The encountered serial number (00A1B2C3D4E5) is configured under a "
                       "different instrument name (Bridge in lab 3), would you like to switch to "
                       "that configuration?"),
        Operator::Buttons::YesNo, 10);
    save(wrongInstrument, QStringLiteral("dialog-countdown-question"));
    QuestionDialog remove(
        QStringLiteral("Are you sure you want to remove this instrument configuration?"),
        Operator::Buttons::YesNo, 0);
    save(remove, QStringLiteral("dialog-remove-question"));
    QuestionDialog emission(QStringLiteral("Emission is ON, would you like to turn it off?"),
                            Operator::Buttons::YesNo, 0);
    save(emission, QStringLiteral("dialog-emission-question"));

    // Twelve made-up log names in the log folder, one per day, for the cleanup dialog to list.
    QStringList logs;
    for (int day = 1; day <= 12; ++day)
        logs << Folders::logFolder() + QStringLiteral("Virtual demo-2026-11-%1.tslog")
                                           .arg(day, 2, 10, QLatin1Char('0'));
    LogCleanupDialog cleanup(
        QStringLiteral(
            "Maintenance operation: the following temporary files will be deleted, if you accept."),
        logs, 15);
    save(cleanup, QStringLiteral("dialog-log-cleanup"));

    TMailConfig mail{QStringLiteral("lab@example.org"), QStringLiteral("operator@example.org"),
                     QStringLiteral("smtp.example.org"), QStringLiteral("lab")};
    MailDialog mailDialog(mail);
    save(mailDialog, QStringLiteral("dialog-mail-address"));

    BugReportReview review;
    review.text = QStringLiteral(
        "Bug report: TarnServer 1.0.0.1\nException: Unable to locate virtualscan.csv\n"
        "Instrument 0: Virtual demo, VIRTUAL, last command READ ELECTROMETER\n");
    review.allowReport = true;
    BugReportDialog bugReport(review);
    save(bugReport, QStringLiteral("dialog-bug-report"));

    // The real ports of this computer, or a few examples where it has none.
    QStringList ports = ComPortChooser::availablePorts();
    if (ports.isEmpty())
        ports = {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0"),
                 QStringLiteral("/dev/ttyACM0")};
    // Preselects the second port; QStringList::value gives an empty string when there is only one.
    ComPortChooser chooser(ports, ports.value(1));
    save(chooser, QStringLiteral("dialog-com-port-chooser"));

    QMessageBox note(
        QMessageBox::Information, QStringLiteral("TarnServer"),
        QStringLiteral("Please note that the server for new instruments is disabled by "
                       "default. Once the instrument is completely configured, use "
                       "the menu options to enable the server."),
        QMessageBox::Ok);
    save(note, QStringLiteral("dialog-add-new-note"));
}
} // namespace

int main(int argc, char** argv) {
    // Offscreen is used only when the caller has not chosen a platform, so the pictures can also
    // be made on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TarnServer"));
    QApplication::setQuitOnLastWindowClosed(false);
    // The first argument, if given, is the output folder; mkpath creates it with any missing
    // parents.
    outputFolder = argc > 1 ? QString::fromLocal8Bit(argv[1])
                            : QApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(outputFolder);
    // The temporary folder is removed when main returns, so the configuration written below lives
    // only for this run.
    QTemporaryDir data;
    Folders::init(QApplication::applicationDirPath(), data.path());
    const quint16 port = freePort();
    QFile file(Folders::configFile());
    // runScan connects to this port after create(), so the file must be on disk first; if it
    // cannot be written, the program ends with code 1.
    if (!file.open(QIODevice::WriteOnly) || file.write(configuration(port)) < 0) return 1;
    file.close();

    TformMain mainObject;
    MainWindow window(mainObject);
    mainObject.create();
    const auto client = runScan(port);
    window.refreshStatus();
    // The first row is made current so the picture shows a selected instrument.
    window.instrumentList().setCurrentItem(window.instrumentList().topLevelItem(0));
    save(window, QStringLiteral("main-window"));

    TformServer* virtualInstrument = mainObject.servers().server(0);
    window.showInstrumentWindow(virtualInstrument);
    InstrumentWindow* instrumentWindow = window.instrumentWindow(virtualInstrument);
    // A fixed size, so the three pages come out alike on every run.
    instrumentWindow->resize(900, 620);
    instrumentWindow->showPage(InstrumentWindow::Page::Log);
    save(*instrumentWindow, QStringLiteral("instrument-log"));
    instrumentWindow->showPage(InstrumentWindow::Page::Status);
    save(*instrumentWindow, QStringLiteral("instrument-status"));
    instrumentWindow->showPage(InstrumentWindow::Page::Settings);
    save(*instrumentWindow, QStringLiteral("instrument-settings"));
    renderDialogs();
    return failures == 0 ? 0 : 1;
}
