// --help and --version of both programs answer and exit without starting anything, and the
// manual pages describe every option the programs list.
#include "app/StartOptions.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

// finished is false when the program ran past fifteen seconds. output holds standard output and
// standard error merged, in the order written.
struct ProgramRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// HOME and the instance folder point into scratch folders, so a start that did more than
// print would leave a data folder or a lock behind.
ProgramRun runProgram(const QString& program, const QStringList& arguments,
                      const TempDataDir& home) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    // Without XDG_DATA_HOME, the data location falls back under HOME's .local/share, which is
    // where the test looks for leftovers.
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.insert(QStringLiteral("TARN_INSTANCE_DIR"), home.file(QStringLiteral("instance")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProgramRun run;
    run.finished = process.waitForFinished(15000);
    // A program that hangs is killed so it doesn't outlive the test. Its exit code is then
    // whatever QProcess reports after the kill.
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitCode();
    // Read after the exit, so the buffer holds all merged output.
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

QString manualPage(const QString& name) {
    // The page is found relative to the source data folder given by the build. An unreadable page
    // gives an empty string, which the caller asserts against.
    QFile file(QStringLiteral(TARN_SOURCE_DATA "/../man/") + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Options in the roff source are written with escaped hyphens.
QString unescaped(QString roff) {
    return roff.replace(QStringLiteral("\\-"), QStringLiteral("-"));
}

} // namespace

// Parsing alone, with nothing started. --help still wins when --headless comes first, and a bare
// "help" is no option. Every case must parse without errors.
TEST(CommandLineHelp, HelpAndVersionAreParsed) {
    struct Case {
        QStringList arguments;
        bool help;
        bool version;
    };
    const Case cases[] = {
        {{"--help"}, true, false},
        {{"-h"}, true, false},
        {{"--headless", "--help"}, true, false},
        {{"--version"}, false, true},
        {{"--headless"}, false, false},
        {{"help"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const StartOptions options = parseStartOptions(c.arguments);
        EXPECT_EQ(options.help, c.help);
        EXPECT_EQ(options.version, c.version);
        EXPECT_TRUE(options.errors.isEmpty());
    }
}

// Each run must exit with code 0 and print text matching the pattern. It must leave neither a data
// folder under HOME nor any entry in the instance folder.
TEST(CommandLineHelp, ProgramsPrintAndExitWithoutStarting) {
    struct Case {
        QString program;
        QStringList arguments;
        QString expected; // a pattern
    };
    // Both programs carry the project's version, four numbers.
    const QString version = QStringLiteral(R"(\d+\.\d+\.\d+\.\d+\n)");
    const Case cases[] = {
        {TARN_SERVER_BINARY, {"--help"}, "Usage: tarnserver"},
        {TARN_SERVER_BINARY, {"-h"}, "--data-dir DIR"},
        {TARN_SERVER_BINARY, {"--headless", "--help"}, "Usage: tarnserver"},
        {TARN_SERVER_BINARY, {"--version"}, "^tarnserver " + version},
        {TARN_HEADSIM_BINARY, {"--help"}, "--spectrum"},
        {TARN_HEADSIM_BINARY, {"--version"}, "^tarn-headsim " + version},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.program + ' ' + c.arguments.join(' ')).toStdString());
        // A fresh home for each case, so one case's leftovers can't hide in or fail another.
        const TempDataDir home;
        const ProgramRun run = runProgram(c.program, c.arguments, home);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.output.contains(QRegularExpression(c.expected)))
            << run.output.toStdString();
        EXPECT_FALSE(QFile::exists(home.file(QStringLiteral(".local/share/Quorvane"))));
        EXPECT_TRUE(QDir(home.file(QStringLiteral("instance")))
                        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                        .isEmpty());
    }
}

TEST(CommandLineHelp, ManualPagesDescribeEveryListedOption) {
    // Matches option names with one or two hyphens. The lookbehind skips hyphens inside words, so
    // "tarn-headsim" gives no "-headsim", and "--data-dir" is matched whole, not again as "-dir".
    const QRegularExpression option(QStringLiteral("(?<![\\w-])--?[a-z][a-z-]*"));
    struct Case {
        QString page;
        QString listing;
    };
    const TempDataDir home;
    // The server's listing comes from usageText directly; the simulator's comes from running it
    // with --help.
    const Case cases[] = {
        {QStringLiteral("tarnserver.1"), usageText()},
        {QStringLiteral("tarn-headsim.1"),
         runProgram(TARN_HEADSIM_BINARY, {QStringLiteral("--help")}, home).output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page.toStdString());
        const QString page = unescaped(manualPage(c.page));
        ASSERT_FALSE(page.isEmpty());
        // Every option named in the listing must appear literally in the page once the roff
        // hyphens are unescaped.
        for (const auto& match : option.globalMatch(c.listing)) {
            const QString name = match.captured();
            if (name == QLatin1String("--help-all")) continue; // Qt's own, not ours to document
            EXPECT_TRUE(page.contains(name)) << name.toStdString();
        }
    }
}
