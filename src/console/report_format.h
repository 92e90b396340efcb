// The texts of the report and the decimal rounding its numbers are printed with.
#pragma once

#include <string>

namespace magic_series {

inline constexpr const char* reportHeading = " Number of magic series for squares \n\n";
inline constexpr const char* pressEnterPrompt = "\n Press Enter !  ";

// Decimal digits d1 d2 d3 ... of a magnitude, d1 standing at 10^exponent. No digits means zero.
struct DecimalDigits {
    std::string digits;
    int exponent = 0;
};

// Where the second rounding cuts the digits: after a number of significant digits (scientific form),
// or after a number of places behind the decimal point (fixed form).
enum class CutAfter { significantDigits, decimals };

// The report's rounding of a finite double's magnitude, in two steps: its exact value is first rounded
// half away from zero to 17 significant digits; that digit string is then cut as `cut` and `count` say,
// and its last kept digit raised by one, carrying through 9s, when the first dropped digit is 5 or more.
// A carry out of the first digit raises the exponent.
DecimalDigits roundTwoSteps(double value, CutAfter cut, int count);

// "d.ddddddddddddddE+xxx": 15 significant digits and a signed three-digit exponent.
std::string formatScientific(double value);

// Fixed notation with `decimals` places behind the point.
std::string formatFixed(double value, int decimals);

// " Order  j:  <count> \n", the order right-aligned in two columns.
std::string orderLine(int j, double count);

// "\n Time: <milliseconds, three decimals> ms \n"
std::string timeLine(double milliseconds);

}  // namespace magic_series
