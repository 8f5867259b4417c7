#include "ControlChannel.h"
#include "HeadSimulator.h"
#include "SimOptions.h"

#include <QCoreApplication>
#include <QTextStream>

// tarn-headsim: a software head for trying the server without hardware. The first line on
// standard output tells where the head is; every control line gets one answer line after it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tarn-headsim");
    QCoreApplication::setApplicationVersion(TARN_VERSION);

    QString error;
    const std::optional<SimOptions> options = SimOptions::parse(app.arguments(), error);
    if (!options) {
        QTextStream(stderr) << "tarn-headsim: " << error << Qt::endl;
        return 2;
    }
    HeadSimulator simulator(*options);
    const QString where = simulator.start(error);
    if (where.isEmpty()) {
        QTextStream(stderr) << "tarn-headsim: " << error << Qt::endl;
        return 1;
    }
    QTextStream out(stdout);
    out << where << Qt::endl;

    ControlChannel control;
    QObject::connect(&control, &ControlChannel::lineReceived, &simulator,
                     [&simulator, &out](const QString& line) {
                         const QString reply = simulator.control(line);
                         if (!reply.isEmpty()) out << reply << Qt::endl;
                     });
    QObject::connect(&simulator, &HeadSimulator::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    return app.exec();
}
