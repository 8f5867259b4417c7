#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// What the bug report dialog shows and what the person there decides. The choices come in as
// remembered and go out as chosen.
struct BugReportReview {
    QString text;
    bool hasScreenshot = false;
    bool allowReport = false;
    bool allowScreenshot = false;
    QString comment;
    bool shutdown = false; // "Shutdown Program" instead of "Continue"
};

// Every question and message meant for the person at the console goes through this interface.
// The GUI answers with dialogs; the headless front end answers at once as a countdown would.
class Operator {
public:
    enum class Buttons { Ok, OkCancel, YesNo };
    enum class Answer { Ok, Cancel, Yes, No };
    // Where a question concerns one instrument, its log gets the question and the answer too.
    using LogSink = std::function<void(const QString&)>;

    virtual ~Operator() = default;
    // countdownSeconds > 0: the question answers itself (No or Cancel) when the time runs out.
    virtual Answer ask(const QString& text, Buttons buttons, int countdownSeconds = 0,
                       const LogSink& log = {}) = 0;
    virtual void showMessage(const QString& text, const LogSink& log = {}) = 0;
    // An empty result means the choice was cancelled.
    virtual QString chooseFile(const QString& caption, const QString& filter, bool forSaving) = 0;
    // The log purge's question: Ok deletes the listed files; the countdown answers Cancel.
    // Without a dialog of its own it is an Ok/Cancel question that lists the files.
    virtual Answer confirmLogCleanup(const QString& text, const QStringList& files,
                                     int countdownSeconds);

    // "Question: ... Answer: ...", as a log keeps it.
    static QString describe(const QString& question, Answer answer);

    // The bug report dialog. Without a person its countdown runs out: Continue with the
    // remembered choices and no comment.
    virtual void reviewBugReport(BugReportReview& review);

    static constexpr int bugReportCountdownSeconds = 20;

    static Operator& current();
    // The caller keeps ownership; nullptr goes back to the headless operator.
    static void install(Operator* op);
};

// Nobody is at the console: each question gets the answer its countdown would give, except that
// an emitting head is always switched off.
class HeadlessOperator : public Operator {
public:
    Answer ask(const QString& text, Buttons buttons, int countdownSeconds,
               const LogSink& log) override;
    void showMessage(const QString& text, const LogSink& log) override;
    QString chooseFile(const QString& caption, const QString& filter, bool forSaving) override;

    static Answer unattendedAnswer(const QString& text, Buttons buttons);
    // Picks the Yes/No questions whose Yes leaves a head safe. The texts are looked up in the
    // active language, above this floor, so the part that asks them names them here.
    using SafeYes = std::function<bool(const QString& text)>;
    static void answerYesWhen(SafeYes rule);
};
