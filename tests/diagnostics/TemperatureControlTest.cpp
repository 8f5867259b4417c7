// The external voltmeter and the heater: the PID forms, the moving average, the heater's DAC
// commands, and a real SCPI voltmeter of the test on 127.0.0.1 that answers well, late, with
// garbage or not at all.
#include "diagnostics/TemperatureControl.h"
#include "DrivenHost.h"
#include "base/Clock.h"
#include "base/Folders.h"
#include "base/TarnError.h"
#include "commands/TarnCommands.h"
#include "diagnostics/GpibSocket.h"
#include "diagnostics/HeaterPid.h"
#include "formats/DateTimeFormat.h"
#include "log/InstrumentLog.h"
#include "server/TformServer.h"
#include "support/ClientConnection.h"
#include "support/Ports.h"
#include "support/RecordingOperator.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace {
// A voltmeter behind its LAN adapter: answers "*IDN?" and ":FETCH?" (CR-ended), "MEAS:V..."
// (ended by "DNG#", in two pieces), takes everything else silently.
class ScpiVoltmeter : public QObject {
public:
    enum class Fault { None, Garbage, Late, Silent };

    ScpiVoltmeter() {
        listener.listen(QHostAddress::LocalHost, 0);
        connect(&listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = listener.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(*socket); });
            }
        });
    }
    quint16 port() const { return listener.serverPort(); }

    QString reading = QStringLiteral("+1.00000000E+00");
    Fault fault = Fault::None;
    int lateMs = 0;
    QStringList received;

private:
    void serve(QTcpSocket& socket) {
        pending += socket.readAll();
        for (qsizetype cr; (cr = pending.indexOf('\r')) >= 0;) {
            const QString line = QString::fromLatin1(pending.left(cr));
            pending.remove(0, cr + 1);
            received << line;
            answer(socket, line);
        }
    }
    void answer(QTcpSocket& socket, const QString& line) {
        QByteArray reply;
        if (line == QLatin1String("*IDN?")) reply = "TEST,DVM-1,0,1.0\r";
        if (line == QLatin1String(":FETCH?") || line == QLatin1String(":READ?"))
            reply = reading.toLatin1() + '\r';
        if (line.startsWith(QLatin1String("MEAS:V"))) {
            socket.write(reading.toLatin1() + "\r");
            reply = " DNG#";
        }
        if (reply.isEmpty() || fault == Fault::Silent) return;
        if (fault == Fault::Garbage && line != QLatin1String("*IDN?")) reply = "\x01zz!?\xff\r";
        if (fault == Fault::Late) {
            QPointer<QTcpSocket> later(&socket);
            QTimer::singleShot(lateMs, this, [later, reply] {
                if (later) later->write(reply);
            });
            return;
        }
        socket.write(reply);
    }

    QTcpServer listener;
    QByteArray pending;
};

TEST(HeaterPidTest, PartExamples) {
    const double t0 = 46000;
    const auto at = [&](double seconds) { return t0 + seconds * kSecondInDays; };
    const struct Case {
        const char* name;
        double firstMeasured;
        double measured;
        double seconds; // from the first step
        bool integralActive;
        double integral;
        int integerIntegral;
        double stepSeconds;
        double filtered;
        double integerPercentage;
    } cases[] = {
        // e = 0.5, E = 4000 - round(658 * 6) = 52: the integral starts on the first step.
        {"close to target", 39.5, 39.5, 1, true, 0.5, 52, 1, 125 * 0.5 + 2 * 0.5, 66.0},
        // Ten degrees off: no integral yet.
        {"far from target", 30, 30, 1, false, 0, 0, 1, 125 * 10.0, 100.0},
        // A stalled timer counts at most 3 s.
        {"stalled timer", 39.5, 39.5, 20, true, 1.5, 156, 3, 125 * 0.5 + 2 * 1.5, 68.0},
        // The error falls from 10 to 1.5 in one second (E from 1000 to 148): the integral starts,
        // the derivative is -8.5 and both outputs go to their lower limits.
        {"approaching", 30, 38.5, 1, true, 1.5, 148, 1, 125 * 1.5 + 2 * 1.5 + 2000 * -8.5, -100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THeaterPid pid;
        const PidGains gains;
        EXPECT_FALSE(pid.step({at(0), 40, c.firstMeasured, 2, 0, false}, gains).has_value());
        const std::optional<PidOutput> out =
            pid.step({at(c.seconds), 40, c.measured, 2, 0, false}, gains);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(pid.isIntegralActive(), c.integralActive);
        EXPECT_NEAR(pid.floatingIntegral(), c.integral, 1e-6);
        EXPECT_EQ(pid.integerIntegral(), c.integerIntegral);
        EXPECT_NEAR(pid.lastStepSeconds(), c.stepSeconds, 1e-6);
        // The step is timed in days, good to about a microsecond.
        EXPECT_NEAR(out->filtered, c.filtered, 0.01);
        EXPECT_NEAR(out->integerPercentage, c.integerPercentage, 1e-9);
        EXPECT_NEAR(out->workingPercentage, std::clamp(c.filtered, 0.0, 100.0), 0.01);
    }
}

TEST(HeaterPidTest, FarFromTargetTheIntegralWaitsUntilTheErrorIsSmall) {
    THeaterPid pid;
    const double t0 = 46000;
    pid.step({t0, 40, 30, 2, 0, false}, {});
    for (int s = 1; s <= 3; ++s)
        pid.step({t0 + s * kSecondInDays, 40, 30 + s * 2.0, 2, 0, false}, {});
    EXPECT_FALSE(pid.isIntegralActive()); // error 4 after three steps
    pid.step({t0 + 4 * kSecondInDays, 40, 38.5, 2, 0, false}, {});
    EXPECT_TRUE(pid.isIntegralActive());
    pid.step({t0 + 5 * kSecondInDays, 40, 30, 2, 0, false}, {});
    EXPECT_TRUE(pid.isIntegralActive()); // once started it stays
}

// An integer output above 10000 (here 100 * 118) is held there: 100 %; the integer form drives
// the heater. A time step of 0 ms is an error.
TEST(HeaterPidTest, IntegerOutputIsLimited) {
    THeaterPid pid;
    const double t0 = 46000;
    PidGains gains;
    gains.P = 100;
    gains.I = 0;
    gains.D = 0;
    pid.step({t0, 40, 38.8, 2, 0, true}, gains); // E = 4000 - 647 * 6 = 118
    const auto out = pid.step({t0 + kSecondInDays, 40, 38.8, 2, 5, true}, gains);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(pid.integerOutput(), 10000);
    EXPECT_DOUBLE_EQ(out->integerPercentage, 100.0);
    EXPECT_DOUBLE_EQ(out->workingPercentage, 100.0);
    EXPECT_THROW(pid.step({t0 + kSecondInDays, 40, 38.8, 2, 0, true}, gains), TarnError);
}

class TemperatureControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folders::init(data.path(), data.path());
        tools.logPath = data.file("temperature.log");
        tools.settings.host = QStringLiteral("127.0.0.1");
        tools.settings.port = voltmeter.port();
        tools.settings.delayMs = 0;
        tools.voltmeter().answerTimeoutMs = 300;
        tools.voltmeter().connectTimeoutMs = 2000;
    }
    bool tickDone() {
        return QTest::qWaitFor([&] { return !tools.isTickRunning(); }, 10000);
    }

    RecordingOperator console;
    TempDataDir data;
    ScpiVoltmeter voltmeter;
    DrivenHost host;
    TTemperatureControl tools{host};
};

// 1.0 V after 20 degrees with a moving average of two: (20 + 25) / 2.
TEST_F(TemperatureControlTest, MovingAverage) {
    EXPECT_TRUE(tools.takeMeasurement(QStringLiteral("0.95")));
    EXPECT_TRUE(tools.takeMeasurement(QStringLiteral("+1.0E+00 VDC")));
    EXPECT_DOUBLE_EQ(tools.measuredTemperature(), 22.5);
    EXPECT_TRUE(tools.takeMeasurement(QStringLiteral("1.0")));
    EXPECT_DOUBLE_EQ(tools.measuredTemperature(), 25);
    EXPECT_NEAR(tools.lowest(), 20, 1e-9);
    EXPECT_DOUBLE_EQ(tools.highest(), 25);
    EXPECT_FALSE(tools.takeMeasurement(QStringLiteral("VDC 1.0")));
    EXPECT_EQ(tools.readings().size(), 2u);
    const struct {
        const char* text;
        std::optional<double> number;
    } numbers[] = {{"-0.5abc", -0.5},  {" .25", 0.25},      {"1e-3\r", 0.001},
                   {"", std::nullopt}, {"+", std::nullopt}, {"\x01\xff", std::nullopt}};
    for (const auto& n : numbers)
        EXPECT_EQ(TTemperatureControl::leadingNumber(QString::fromLatin1(n.text)), n.number)
            << n.text;
}

TEST_F(TemperatureControlTest, HeaterDutyCommands) {
    EXPECT_EQ(TTemperatureControl::dutyCode(20), 51);
    EXPECT_EQ(TTemperatureControl::dutyCode(100), 255);
    tools.setMonitorTemperature(true);
    tools.setUseHeaterControl(true);
    EXPECT_TRUE(tools.isTimerActive());
    tools.tick();
    ASSERT_TRUE(tickDone());
    tools.settings.workingPercentage = 100;
    tools.tick(); // no new reading within the reading interval: the heater step at once
    EXPECT_EQ(host.queued(), (QStringList{"SET DAC 4 60000", "SET DAC 5 51", "SET DAC 5 255"}));
    tools.shutdown();
    EXPECT_FALSE(tools.isTimerActive());
}

TEST_F(TemperatureControlTest, InternalHeaterSendsItsSettingsOnceAndReadsWhenIdle) {
    tools.setInternalActive(true);
    tools.tick();
    EXPECT_EQ(host.queued(), QStringList{"set rf_temp 45 125 2 2000 100"});
    host.queue.clear();
    tools.tick();
    EXPECT_EQ(host.queued(), QStringList{"read rf_temp"});
    tools.internalSettingsChanged();
    tools.settings.monitorOnly = true;
    host.queue.clear();
    tools.tick();
    EXPECT_TRUE(host.queued().isEmpty()); // monitor only, and read less than a second ago
}

// The first tick opens the connection (identity first), selects DC volts and reads; each
// measurement goes into the temperature log.
TEST_F(TemperatureControlTest, ReadsTheVoltmeter) {
    tools.setMonitorTemperature(true);
    tools.tick();
    ASSERT_TRUE(tickDone());
    EXPECT_EQ(tools.voltmeter().identity(), QStringLiteral("TEST,DVM-1,0,1.0"));
    EXPECT_EQ(voltmeter.received,
              (QStringList{"*IDN?", "sens:func 'volt:dc'", ":READ?", ":FETCH?"}));
    EXPECT_DOUBLE_EQ(tools.measuredTemperature(), 25);
    EXPECT_TRUE(host.errors.isEmpty()) << host.errors.join('\n').toStdString();
    const QString log = QString::fromLatin1(data.read("temperature.log"));
    EXPECT_TRUE(log.startsWith("Started monitoring temperature\r\n"));
    EXPECT_TRUE(
        log.contains(QRegularExpression("\\d+/\\d+/\\d{4} [\\d:]+ [AP]M\t\t25\\.00\t20\\.00\r\n")))
        << log.toStdString();
}

TEST_F(TemperatureControlTest, MeasurementQueriesWaitForTheirTerminator) {
    QSignalSpy answered(&tools.voltmeter(), &TGPIBSocket::logLine);
    QString answer;
    tools.settings.port = voltmeter.port();
    tools.addressChanged();
    tools.voltmeter().query(QStringLiteral("MEAS:VOLT:DC?"),
                            [&](bool, const QString& text) { answer = text; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answer.isEmpty(); }, 5000));
    EXPECT_EQ(answer, QStringLiteral("+1.00000000E+00\r DNG#"));
}

// Garbage, a late answer and no answer: the measurement of that tick is skipped, the fault is
// logged, and the next tick goes on.
TEST_F(TemperatureControlTest, FaultyVoltmeter) {
    const struct {
        ScpiVoltmeter::Fault fault;
        const char* logged;
        int sends; // of ":FETCH?"
    } cases[] = {
        {ScpiVoltmeter::Fault::Silent, "Voltmeter: no answer to :FETCH?", 3},
        {ScpiVoltmeter::Fault::Garbage, "Voltmeter: answer without a number: \\x01zz!?", 1},
        {ScpiVoltmeter::Fault::Late, "Voltmeter: no answer to :FETCH?", 3},
    };
    tools.voltmeter().answerTimeoutMs = 200;
    tools.settings.readingIntervalSeconds = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        tools.addressChanged();
        tools.setMonitorTemperature(true);
        host.errors.clear();
        voltmeter.received.clear();
        voltmeter.fault = c.fault;
        voltmeter.lateMs = 2000; // after every attempt of this tick
        const int before = int(tools.readings().size());
        tools.tick();
        ASSERT_TRUE(tickDone());
        EXPECT_EQ(int(tools.readings().size()), before);
        EXPECT_EQ(voltmeter.received.count(":FETCH?"), c.sends);
        ASSERT_FALSE(host.errors.isEmpty());
        EXPECT_TRUE(host.errors.last().startsWith(QString::fromLatin1(c.logged)))
            << host.errors.last().toStdString();
    }
    // A late answer that finally comes is not taken for the next query.
    voltmeter.fault = ScpiVoltmeter::Fault::None;
    QTest::qWait(2500);
    tools.tick();
    ASSERT_TRUE(tickDone());
    EXPECT_DOUBLE_EQ(tools.measuredTemperature(), 25);
}

// While the voltmeter keeps silent, the instrument serves its client as ever.
TEST(SilentVoltmeterTest, ClientServiceGoesOn) {
    TempDataDir data;
    Folders::init(data.path(), data.path());
    QDir().mkpath(Folders::logFolder());
    ScpiVoltmeter voltmeter;
    voltmeter.fault = ScpiVoltmeter::Fault::Silent;
    TformServer server;
    server.settings.ConnectionType = 2;
    server.settings.IP_Port = freePort();
    server.debug.QuickVirtual = true;
    server.startServer();
    ASSERT_TRUE(server.isListening());
    TTemperatureControl& tools = server.temperatureTools();
    tools.logPath = data.file("temperature.log");
    tools.settings.host = QStringLiteral("127.0.0.1");
    tools.settings.port = voltmeter.port();
    tools.voltmeter().answerTimeoutMs = 2000;
    tools.setMonitorTemperature(true);
    tools.tick();
    ASSERT_TRUE(tools.isTickRunning());

    const auto client = connectClient(quint16(server.settings.IP_Port));
    EXPECT_EQ(exchange(*client, "READ ID\r\n"), QByteArray("VIRTUAL\r\n"));
    EXPECT_TRUE(tools.isTickRunning()); // still waiting for the voltmeter
    server.shutdownServer();
    EXPECT_FALSE(tools.isTimerActive());
}
} // namespace
