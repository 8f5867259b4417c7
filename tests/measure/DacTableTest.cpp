// Calibration tables: reading, dropped rows, fitted coefficients, rows added up to 300 amu and
// the bound on the table's size.
#include "measure/DacTable.h"
#include "base/TarnError.h"
#include "formats/TextFormat.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Builds count rows of mass, rf and dc. Masses rise by one from firstMass and rf and dc rise by
// one each, so only the size of the text can make it invalid.
QString rowsText(int count, int firstMass) {
    QStringList rows;
    for (int i = 0; i < count; ++i)
        rows << formatText(QStringLiteral("%d %d %d"),
                           {qint64(firstMass) + i, qint64(1000 + i), qint64(500 + i)});
    return rows.join(QLatin1Char('\n'));
}

TEST(DacTableTest, FitsBothColumnsAndExtendsPastTheLastRow) {
    DacCoefficients c;
    const TDacTable table = ParseDacTable(QStringLiteral("10 1000 300\t20 2000 500\r\n30 3000 800"),
                                          DacTableRange::High, c);
    EXPECT_DOUBLE_EQ(c.MassMult, 100);
    EXPECT_NEAR(c.MassOffset, 0, 1e-9);
    EXPECT_DOUBLE_EQ(c.DCMult, 25);
    EXPECT_NEAR(c.DCOffset, 100.0 / 3, 1e-9);
    EXPECT_EQ(c.LowMassMult, 2500); // the other range is left alone
    // Three rows, one four steps past the last two, then 20-amu rows from 90 to 310 amu.
    ASSERT_EQ(table.count(), 16);
    // Row 3 extends the last two rows linearly: mass 30 + 4 x 10, rf 3000 + 4 x 1000, dc 800 + 4 x
    // 300.
    EXPECT_DOUBLE_EQ(table.rows[3].mass, 70);
    EXPECT_DOUBLE_EQ(table.rows[3].rf, 7000);
    EXPECT_DOUBLE_EQ(table.rows[3].dc, 2000);
    // The added 20-amu rows use the fitted coefficients and end at 310, the first step at or past
    // 300, where rf is 100 x 310 = 31000.
    EXPECT_DOUBLE_EQ(table.rows[4].mass, 90);
    EXPECT_DOUBLE_EQ(table.rows.back().mass, 310);
    EXPECT_DOUBLE_EQ(table.rows.back().rf, 31000);
    EXPECT_NEAR(table.rows.back().dc, 25 * 310 + 100.0 / 3, 1e-9);
}

TEST(DacTableTest, LowTableFitsTheLowCoefficients) {
    DacCoefficients c;
    // The rows (0,0,2000) and (500,30000,30000) give an rf slope of 30000 / 500 = 60 and a dc
    // slope of 28000 / 500 = 56 with offset 2000.
    ParseDacTable(QStringLiteral("0 0 2000 500 30000 30000"), DacTableRange::Low, c);
    EXPECT_DOUBLE_EQ(c.LowMassMult, 60);
    EXPECT_DOUBLE_EQ(c.LowMassOffset, 0);
    EXPECT_DOUBLE_EQ(c.LowDCMult, 56);
    EXPECT_DOUBLE_EQ(c.LowDCOffset, 2000);
    // The high-range coefficients keep their default of 300 when a low table is parsed.
    EXPECT_EQ(c.MassMult, 300);
}

TEST(DacTableTest, RowsOfFallingRfAreDropped) {
    DacCoefficients c;
    const TDacTable table = ParseDacTable(
        QStringLiteral("10 1000 300 20 900 400 30 3000 800 40 2999 1"), DacTableRange::High, c);
    ASSERT_GE(table.count(), 2);
    EXPECT_DOUBLE_EQ(table.rows[0].mass, 10);
    EXPECT_DOUBLE_EQ(table.rows[1].mass, 30);
    // Two rows left: no row four steps out, the coefficient rows start at 50 amu.
    EXPECT_DOUBLE_EQ(table.rows[2].mass, 50);
    // The fit uses only the kept rows: rf 1000 and 3000 at 10 and 30 amu give 100.
    EXPECT_DOUBLE_EQ(c.MassMult, 100);
}

TEST(DacTableTest, EmptyTextGivesAnEmptyTable) {
    DacCoefficients c;
    // Whitespace alone gives no rows and leaves the coefficients at their default of 300.
    EXPECT_EQ(ParseDacTable(QStringLiteral(" \r\n"), DacTableRange::High, c).count(), 0);
    EXPECT_EQ(c.MassMult, 300);
}

struct RefusedCase {
    const char* name;
    QString text;
};

class DacTableRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

// A refused text throws TarnError before any coefficient is written, so the preset 123 survives.
TEST_P(DacTableRefusalTest, IsRefusedAndLeavesTheCoefficients) {
    DacCoefficients c;
    c.MassMult = 123;
    EXPECT_THROW(ParseDacTable(GetParam().text, DacTableRange::High, c), TarnError);
    EXPECT_EQ(c.MassMult, 123);
}

// The bound of forty rows counts the added ones. Forty given rows plus the one four steps out make
// 41. Thirty rows from 50 amu end at 79, add 83, then 20-amu rows from 103 to 303, 42 in all.
INSTANTIATE_TEST_SUITE_P(
    Texts, DacTableRefusalTest,
    ::testing::Values(RefusedCase{"Garbage", QStringLiteral("10 1000 abc 20 2000 500")},
                      RefusedCase{"Comma", QStringLiteral("10 1000,5 300 20 2000 500")},
                      RefusedCase{"PartialRow", QStringLiteral("10 1000 300 20 2000")},
                      RefusedCase{"SameMasses", QStringLiteral("10 1000 300 10 2000 500")},
                      RefusedCase{"FortyOneRows", rowsText(41, 300)},
                      RefusedCase{"FortyWithTheRowAdded", rowsText(40, 300)},
                      RefusedCase{"ExtensionPastForty", rowsText(30, 50)},
                      RefusedCase{"FarBelowZero", QStringLiteral("-1e9 0 0 -999999999 1 1")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DacTableTest, FortyRowsWithTheAddedOnesAreAllowed) {
    DacCoefficients c;
    // 39 rows and the one four steps past them.
    EXPECT_EQ(ParseDacTable(rowsText(39, 300), DacTableRange::High, c).count(), 40);
}

TEST(DacTableTest, FitOfAFlatLine) {
    // Constant values give a slope of 0 and an intercept of 7, while a single point gives no fit.
    const std::optional<LineFit> fit = fitLine({1, 2, 3, 4}, {7, 7, 7, 7});
    ASSERT_TRUE(fit);
    EXPECT_DOUBLE_EQ(fit->slope, 0);
    EXPECT_DOUBLE_EQ(fit->intercept, 7);
    EXPECT_FALSE(fitLine({5}, {1}));
}

} // namespace
