#include "base/Operator.h"
#include "server/TformServer.h"
#include "texts/Messages.h"

#include <gtest/gtest.h>

namespace {
// The operator's floor cannot read the message table; the engine names the question whose Yes
// leaves an emitting head safe, in whatever language is active when it is asked.
TEST(UnattendedAnswer, EmissionQuestionIsAnsweredYesInEveryLanguage) {
    TformServer instrument;
    for (const Language language : {Language::English, Language::Swedish, Language::Spanish}) {
        Messages::setLanguage(language);
        const QString question = Messages::text("strtc_ConfirmEmissionOff");
        EXPECT_EQ(HeadlessOperator::unattendedAnswer(question, Operator::Buttons::YesNo),
                  Operator::Answer::Yes)
            << question.toStdString();
        EXPECT_EQ(HeadlessOperator::unattendedAnswer(question + '?', Operator::Buttons::YesNo),
                  Operator::Answer::No);
    }
    Messages::setLanguage(Language::English);
    EXPECT_EQ(HeadlessOperator::unattendedAnswer(QStringLiteral("Purge old logs?"),
                                                 Operator::Buttons::OkCancel),
              Operator::Answer::Cancel);
}
} // namespace
