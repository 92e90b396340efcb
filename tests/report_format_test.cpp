// The report's number formats: both roundings, carries, exponents, and the fixed texts around them.
#include <gtest/gtest.h>

#include "console/report_format.h"

namespace magic_series {
namespace {

// One value and the exact text it must give; `why` goes into the failure message, to tell which
// row failed.
struct FormatCase {
    double value;
    const char* expected;
    const char* why;
};

TEST(FormatScientific, TwoStepRoundingAndThreeDigitExponents)
{
    // Rounding goes first to 17 significant digits, then to 15, and a tie goes away from zero. The
    // two steps can differ from one: 1.000000000000144995... cut straight to 14 decimals would end
    // in 14, but its 17 digits are 1.0000000000001450, which end in 15. The hexadecimal literal
    // fixes the double bit for bit.
    const FormatCase cases[] = {
        {0.0, "0.00000000000000E+000", "zero"},
        {2.0, "2.00000000000000E+000", "exponent zero"},
        {86.0, "8.60000000000000E+001", "trailing zeros"},
        {0x1.e6cb39f1f5613p+114,
         "3.94934092700823E+034",
         "order 22's count 3.949340927008224964...e34: 17 digits end in 50, so it rounds up"},
        {1.000000000000145, "1.00000000000015E+000", "exactly 1.000000000000144995...: 17 digits end in 50"},
        {1.25e-7, "1.25000000000000E-007", "exactly 1.2499999999999999434...e-7: up through the 9s"},
        {1.9999999999999996, "2.00000000000000E+000", "carry through fourteen 9s"},
        {9.999999999999998, "1.00000000000000E+001", "carry out of the first digit raises the exponent"},
        {1e-300, "1.00000000000000E-300", "three-digit negative exponent"},
        {1.7976931348623157e308, "1.79769313486232E+308", "largest double"},
        {4.9406564584124654e-324, "4.94065645841247E-324", "smallest subnormal, 751 exact digits"},
        {-2.5, "-2.50000000000000E+000", "sign"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(formatScientific(c.value), c.expected) << c.why;
    }
}

TEST(FormatFixed, ThreeDecimalsWithTheSameTwoStepRounding)
{
    // The 17 digits count from the first nonzero digit, so large values have few decimals left:
    // 1000000000000000.25 keeps one, .25 becomes .3, and zeros fill the rest. Rounding 0.0115 in
    // one step would give 0.011.
    const FormatCase cases[] = {
        {0.0, "0.000", "zero"},
        {137.4567891, "137.457", "an everyday time figure"},
        {12.5, "12.500", "padding zeros"},
        {0.0004, "0.000", "rounds down to zero"},
        {0.0006, "0.001", "first kept digit made by the carry"},
        {0.0115, "0.012", "exactly 0.011499999999999999980...: 17 digits end in 5000"},
        {999.9996, "1000.000", "carry through 9s into a new integer digit"},
        {1000000000000000.25, "1000000000000000.300", "a tie at the 18th digit goes away from zero"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(formatFixed(c.value, 3), c.expected) << c.why;
    }
}

TEST(ReportLines, OrderRightAlignedInTwoColumnsAndTimeInMilliseconds)
{
    // Whole lines are compared, so the spaces before the newlines count too. The time is passed in
    // milliseconds already and is only rounded, 140.1234 to 140.123.
    EXPECT_EQ(orderLine(4, 86.0), " Order  4:  8.60000000000000E+001 \n");
    EXPECT_EQ(orderLine(25, 0x1.9bec956bd4771p+136), " Order 25:  1.40170526450794E+041 \n");
    EXPECT_EQ(timeLine(140.1234), "\n Time: 140.123 ms \n");
}

}  // namespace
}  // namespace magic_series
